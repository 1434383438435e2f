// Report descriptors through both walkers: the node lister's usage pairs and
// the channel's input-report parser.
#include <cstddef>
#include <cstdint>
#include <span>

#include "async_hid/backend/hidraw/descriptor.hpp"
#include "hidpp/channel/descriptor.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  (void)quillfen::async_hid::backend::hidraw::descriptor::usage_pairs(bytes);
  namespace channel = quillfen::hidpp::channel;
  if (auto desc = channel::descriptor::parse(bytes)) {
    (void)channel::descriptor::report_support_from_descriptor(*desc);
  } else {
    (void)desc.error().debug(true);
  }
  return 0;
}

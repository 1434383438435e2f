// Route keys and device keys: an accepted text reads back the same after
// formatting; a split direct key puts its own text back together.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/hid/route.hpp"

namespace route = quillfen::core::hid::route;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto key = route::parse_route_key(text)) {
    const auto again = route::parse_route_key(*key);
    if (!again || *again != *key) std::abort();
  }
  (void)route::is_route_id(text);
  (void)route::is_hex4(text);
  if (const auto split = route::split_direct_key(std::string(text))) {
    if (split->key != text || split->prefix + ":" + split->tail != text) std::abort();
    if (!route::parse_route_key(split->tail)) std::abort();
  }
  return 0;
}

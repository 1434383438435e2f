// Any bytes as the text of config.toml, through every step of the load.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quillfen::core::config::parse_and_migrate("/fuzz/config.toml", text);
  return 0;
}

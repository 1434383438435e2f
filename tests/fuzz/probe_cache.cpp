// The probe cache file: any bytes either load or are refused, and a loaded
// snapshot saves and loads back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hid/probe_cache.hpp"

namespace probe_cache = quillfen::hid::probe_cache;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto loaded = probe_cache::from_json(bytes);
  if (!loaded) return 0;
  const auto saved = probe_cache::to_json(*loaded);
  if (!saved) std::abort();  // every loaded text is valid UTF-8
  const auto again = probe_cache::from_json(*saved);
  if (!again || *again != *loaded) std::abort();
  return 0;
}

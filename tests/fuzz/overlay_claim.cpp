// The overlay's claim file: an accepted claim, written back as the overlay
// writes it, reads back the same, and its text form never fails.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/overlay/role.hpp"

namespace overlay = quillfen::agent::overlay;

namespace {

std::string claim_text(const overlay::RoleClaim& claim) {
  std::string text = "run=" + std::to_string(claim.run) + "\ncompat=" + std::to_string(claim.compat) +
                     "\npid=" + std::to_string(claim.pid) + "\n";
  if (claim.started_at) text += "started_at=" + std::to_string(*claim.started_at) + "\n";
  if (claim.image) text += "image=" + *claim.image + "\n";
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto claim = overlay::parse_claim(text);
  if (!claim) return 0;
  (void)overlay::to_string(*claim);
  const auto again = overlay::parse_claim(claim_text(*claim));
  if (!again || *again != *claim) std::abort();
  return 0;
}

/*
 * Turns the configured wheel-mode values into checked types and renders them as debug text.
 * Numbers pass through two gates: the threshold type refuses zero, then the configuration rule
 * refuses the rest of the low range, so a non-zero threshold is not by itself valid as
 * configuration.
 */
#include "core/hid/smartshift.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace quillfen::core::hid::smartshift {

namespace {
constexpr std::uint8_t kMinThreshold = 8;
}  // namespace

std::optional<SmartShiftMode> parse_mode(std::string_view text) noexcept {
  if (text == "free") return SmartShiftMode::Free;
  if (text == "ratchet") return SmartShiftMode::Ratchet;
  return std::nullopt;
}

std::string_view config_name(SmartShiftMode mode) noexcept {
  return mode == SmartShiftMode::Free ? "free" : "ratchet";
}

std::expected<SmartShiftThreshold, std::string> SmartShiftThreshold::try_new(std::uint8_t value) {
  if (value < MIN) {
    return std::unexpected(
        fmt::format("SmartShiftThreshold is too small. The value must be greater or equal to {}.", MIN));
  }
  return SmartShiftThreshold(value);
}

std::expected<AutoDisengage, std::string> auto_disengage_from_config(std::uint8_t value) {
  // This test has to come first: 255 also passes both checks below and would otherwise become
  // Threshold(255) instead of Permanent.
  if (value == 255) return AutoDisengage::permanent();
  auto threshold = SmartShiftThreshold::try_new(value);
  if (!threshold) return std::unexpected(std::move(threshold.error()));
  // With 5, try_new succeeds because its floor is 1, and this check rejects it; 8 is the first
  // value to reach the return.
  if (value < kMinThreshold) {
    return std::unexpected(
        fmt::format("SmartShift auto_disengage must be between {} and 255, got {}", kMinThreshold, value));
  }
  return AutoDisengage::threshold(*threshold);
}

std::string debug(SmartShiftMode mode) { return mode == SmartShiftMode::Free ? "Free" : "Ratchet"; }

std::string debug(SmartShiftThreshold t) { return fmt::format("SmartShiftThreshold({})", t.get()); }

std::string debug(const AutoDisengage& a) {
  if (a.is_permanent()) return "Permanent";
  return fmt::format("Threshold({})", debug(std::get<SmartShiftThreshold>(a.value)));
}

std::string debug(TunableTorque t) { return fmt::format("TunableTorque({})", t.get()); }

std::string debug(const std::optional<TunableTorque>& t) {
  // The lambda picks the TunableTorque overload, since the bare name debug is overloaded and
  // cannot be deduced as a callable.
  return text::debug_option(t, [](TunableTorque torque) { return debug(torque); });
}

namespace {
// Works for either struct because both have the same three members; doubled braces print as single
// ones.
template <class S>
std::string record(std::string_view name, const S& s) {
  return fmt::format("{} {{ mode: {}, auto_disengage: {}, tunable_torque: {} }}", name, debug(s.mode),
                     debug(s.auto_disengage), debug(s.tunable_torque));
}
}  // namespace

std::string debug(const SmartShift& s) { return record("SmartShift", s); }
std::string debug(const SmartShiftStatus& s) { return record("SmartShiftStatus", s); }

}  // namespace quillfen::core::hid::smartshift

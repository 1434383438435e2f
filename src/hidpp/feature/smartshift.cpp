/*
 * Reads and writes the wheel status over a FeatureHandle, translating between SmartShiftStatus and
 * the parameter bytes for mode, auto-disengage and torque. The caller must pass the variant that
 * matches the handle's feature: function 1 reads on the enhanced feature but writes on the basic
 * one. Both directions share the same mode and disengage encoding, so a change to one byte helper
 * needs its counterpart changed too.
 */
#include "hidpp/feature/smartshift.hpp"

#include <optional>

namespace quillfen::hidpp::feature::smartshift {

namespace ss = core::hid::smartshift;

namespace {

// Reserved on the wire, so it is tested before a byte is tried as a threshold.
constexpr std::uint8_t kPermanent = 0xFF;

std::uint8_t mode_byte(ss::SmartShiftMode m) { return m == ss::SmartShiftMode::Free ? 1 : 2; }

// Strict: only 1 and 2 are modes.
std::optional<ss::SmartShiftMode> mode_from_byte(std::uint8_t b) {
  // Unlike wheel_mode_from_byte, which reads 0 or 3 as ratchet, this gives nothing for them, and
  // the callers turn that into an error.
  if (b == 1) return ss::SmartShiftMode::Free;
  if (b == 2) return ss::SmartShiftMode::Ratchet;
  return std::nullopt;
}

// Whatever is not a threshold goes out as 0xFF, the inverse of the branch in get_status.
std::uint8_t disengage_byte(const ss::AutoDisengage& a) {
  if (const auto* t = std::get_if<ss::SmartShiftThreshold>(&a.value)) return t->get();
  return kPermanent;
}

}  // namespace

asio::awaitable<std::expected<ss::SmartShiftStatus, Error>> get_status(FeatureHandle handle, Variant variant) {
  const bool enhanced = variant == Variant::Enhanced;
  auto reply = co_await handle.call(enhanced ? 1 : 0, {0x00, 0x00, 0x00});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto mode = mode_from_byte(reply->param(0));
  if (!mode) co_return std::unexpected(Error::unsupported_response());
  ss::SmartShiftStatus status;
  status.mode = *mode;
  const std::uint8_t disengage = reply->param(1);
  if (disengage == kPermanent) {
    status.auto_disengage = ss::AutoDisengage::permanent();
  } else {
    auto threshold = ss::SmartShiftThreshold::try_new(disengage);
    if (!threshold) co_return std::unexpected(Error::unsupported_response());
    status.auto_disengage = ss::AutoDisengage::threshold(*threshold);
  }
  // On the basic feature p2 is ignored and the torque keeps its default.
  if (enhanced) status.tunable_torque = ss::TunableTorque::from_u8(reply->param(2));
  co_return status;
}

asio::awaitable<std::expected<void, Error>> set_status(FeatureHandle handle, Variant variant,
                                                       ss::SmartShiftStatus status) {
  const std::uint8_t mode = mode_byte(status.mode);
  const std::uint8_t disengage = disengage_byte(status.auto_disengage);
  if (variant == Variant::Basic) {
    auto reply = co_await handle.call(1, {mode, disengage, 0x00});
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::expected<void, Error>{};
  }
  // An absent torque is sent as 0, so the request has the same three-byte shape either way.
  const std::uint8_t torque = status.tunable_torque ? status.tunable_torque->get() : 0x00;
  auto reply = co_await handle.call(2, {mode, disengage, torque});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (!mode_from_byte(reply->param(0))) co_return std::unexpected(Error::unsupported_response());
  co_return std::expected<void, Error>{};
}

}  // namespace quillfen::hidpp::feature::smartshift

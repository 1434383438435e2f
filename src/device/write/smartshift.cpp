/*
 * Reads, writes and toggles the SmartShift setting through whichever of two features the device
 * has. Each operation resolves the feature first, and the resulting SmartShiftFeature supplies the
 * handle, codec variant and feature id for the reads and writes that follow. apply_status skips a
 * write that would change nothing, and toggles write back the status they have just read with only
 * the mode changed. is_transient decides whether apply_status and toggle_mode_with_retry make
 * their single second attempt.
 */
#include "device/write/smartshift.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

#include "device/write/lookup.hpp"
#include "hidpp/feature/smartshift.hpp"
#include "log/log.hpp"
#include "rt/sleep.hpp"

namespace quillfen::device::write::smartshift {

using core::hid::smartshift::SmartShiftMode;
using core::hid::smartshift::SmartShiftStatus;

namespace ss = core::hid::smartshift;
namespace codec = hidpp::feature::smartshift;
using hidpp::feature::FeatureId;

namespace {

// The variant and the handle must come from the same SmartShiftFeature, or the codec would use one
// feature's message layout on the other's index.
codec::Variant variant_of(const SmartShiftFeature& feature) {
  return feature.enhanced() ? codec::Variant::Enhanced : codec::Variant::Basic;
}

asio::awaitable<void> pause(std::chrono::milliseconds length = kRetryPause) { return rt::sleep_for(length); }

// Carries the target mode out along with the error, so that a second attempt can aim at the same
// mode instead of flipping again.
struct ToggleFailure {
  DeviceError error;
  std::optional<SmartShiftMode> target;  // set once the write was attempted
};

// Any mode other than Free flips to Free.
SmartShiftMode flipped(SmartShiftMode m) {
  return m == SmartShiftMode::Free ? SmartShiftMode::Ratchet : SmartShiftMode::Free;
}

// Reads, then writes `target` (or the flip of the read mode when none) with
// auto-disengage and torque as read; no write when the device already
// reports `target`.
asio::awaitable<std::expected<SmartShiftMode, ToggleFailure>> toggle_towards(hidpp::device::Device& device,
                                                                             std::optional<SmartShiftMode> target) {
  auto feature = co_await resolve_feature(device);
  // Nothing has been written yet, so the caller's target goes back unchanged: none on a first
  // attempt, which leaves a retry free to flip whatever mode it reads.
  if (!feature) co_return std::unexpected(ToggleFailure{std::move(feature.error()), target});
  auto status = co_await read_status(device, *feature);
  if (!status) co_return std::unexpected(ToggleFailure{std::move(status.error()), target});
  // The first attempt's write took effect: nothing left to write.
  if (target && status->mode == *target) co_return *target;
  const auto next = target.value_or(flipped(status->mode));
  // Starts from the full status as read, because the write sends all of it and a fresh object
  // would lose the current auto-disengage and torque.
  auto wanted = *status;
  wanted.mode = next;
  auto written = co_await write_status(device, *feature, wanted);
  // The write may have reached the device despite the error, so the failure names next as the mode
  // to aim for.
  if (!written) co_return std::unexpected(ToggleFailure{std::move(written.error()), next});
  QF_DEBUG(kTarget, "wrote SmartShift mode", {{"index", device.device_index()}, {"next", ss::debug(next)}});
  co_return next;
}

}  // namespace

// The reference points into the shared handle object, so it is valid only while this feature or
// another owner keeps that object alive.
const hidpp::feature::FeatureHandle& SmartShiftFeature::handle() const {
  if (const auto* e = std::get_if<Enhanced>(&value)) return e->handle->handle;
  return std::get<Basic>(value).handle->handle;
}

asio::awaitable<std::expected<SmartShiftFeature, DeviceError>> resolve_feature(hidpp::device::Device& device) {
  auto enhanced = co_await lookup_feature<EnhancedHandle>(device, FeatureId::SmartShiftWheelEnhanced);
  if (enhanced) co_return SmartShiftFeature{SmartShiftFeature::Enhanced{std::move(*enhanced)}};
  // Only a definite absence of the enhanced feature leads to the basic one. Any other failure says
  // nothing about what the device has, so it is returned. When both are absent, the error names
  // the basic feature.
  if (!is_unsupported(enhanced.error(), FeatureId::SmartShiftWheelEnhanced))
    co_return std::unexpected(std::move(enhanced.error()));
  auto basic = co_await lookup_feature<BasicHandle>(device, FeatureId::SmartShiftWheel);
  if (!basic) co_return std::unexpected(std::move(basic.error()));
  co_return SmartShiftFeature{SmartShiftFeature::Basic{std::move(*basic)}};
}

asio::awaitable<std::expected<SmartShiftStatus, DeviceError>> read_status(hidpp::device::Device& /*device*/,
                                                                          const SmartShiftFeature& feature) {
  auto status = co_await codec::get_status(feature.handle(), variant_of(feature));
  if (!status) co_return std::unexpected(map_hidpp_error(status.error(), DeviceOperation::ReadSmartShift, feature.id()));
  co_return *status;
}

asio::awaitable<std::expected<void, DeviceError>> write_status(hidpp::device::Device& /*device*/,
                                                               const SmartShiftFeature& feature,
                                                               const SmartShiftStatus& status) {
  auto written = co_await codec::set_status(feature.handle(), variant_of(feature), status);
  if (!written)
    co_return std::unexpected(map_hidpp_error(written.error(), DeviceOperation::WriteSmartShift, feature.id()));
  co_return std::expected<void, DeviceError>{};
}

// Not symmetric: a wanted status without torque accepts any torque read, whereas a wanted torque
// must be equal. With mode and auto-disengage equal, a read torque of 30 matches a wanted none,
// but a wanted 30 does not match a read none.
bool matches(const SmartShiftStatus& read, const SmartShiftStatus& wanted) noexcept {
  if (read.mode != wanted.mode || !(read.auto_disengage == wanted.auto_disengage)) return false;
  return !wanted.tunable_torque || read.tunable_torque == wanted.tunable_torque;
}

// Makes at most two writes. Only a failed first write is retried; a failure to resolve the feature
// is returned at once, and the second write's error is final whatever its kind.
asio::awaitable<std::expected<void, DeviceError>> apply_status(hidpp::device::Device& device,
                                                               const SmartShiftStatus& wanted,
                                                               std::chrono::milliseconds retry_pause) {
  const auto index = device.device_index();
  auto feature = co_await resolve_feature(device);
  if (!feature) co_return std::unexpected(std::move(feature.error()));
  // A failed read is no reason not to write.
  if (auto current = co_await read_status(device, *feature); current && matches(*current, wanted)) {
    QF_DEBUG(kTarget, "SmartShift already matches config; skipping write",
             {{"index", index}, {"status", ss::debug(wanted)}});
    co_return std::expected<void, DeviceError>{};
  }
  auto written = co_await write_status(device, *feature, wanted);
  if (!written) {
    if (!is_transient(written.error())) co_return written;
    QF_DEBUG(kTarget, "SmartShift write hit a transient error; retrying once",
             {{"index", index}, {"error", written.error().debug()}});
    co_await pause(retry_pause);
    // Looks the feature up again instead of reusing the first handle, so the second write goes to
    // the index resolved after the pause.
    auto again = co_await resolve_feature(device);
    if (!again) co_return std::unexpected(std::move(again.error()));
    written = co_await write_status(device, *again, wanted);
    if (!written) co_return written;
  }
  QF_DEBUG(kTarget, "wrote SmartShift config", {{"index", index}, {"status", ss::debug(wanted)}});
  co_return std::expected<void, DeviceError>{};
}

asio::awaitable<std::expected<SmartShiftMode, DeviceError>> toggle_mode(hidpp::device::Device& device) {
  auto done = co_await toggle_towards(device, std::nullopt);
  if (!done) co_return std::unexpected(std::move(done.error().error));
  co_return *done;
}

// Suppose the mode is Ratchet and the first attempt writes Free but gets an unreadable answer. The
// retry aims at Free: if it reads Free it returns without writing, and if it still reads Ratchet
// it writes Free. Without the carried target, the first case would flip back to Ratchet.
asio::awaitable<std::expected<SmartShiftMode, DeviceError>> toggle_mode_with_retry(hidpp::device::Device& device) {
  auto first = co_await toggle_towards(device, std::nullopt);
  if (first) co_return *first;
  if (!is_transient(first.error().error)) co_return std::unexpected(std::move(first.error().error));
  QF_DEBUG(kTarget, "SmartShift toggle hit a transient error; retrying once",
           {{"index", device.device_index()}, {"error", first.error().error.debug()}});
  co_await pause();
  // A write that took effect but answered badly must not be flipped back:
  // the retry aims at the first attempt's target.
  auto second = co_await toggle_towards(device, first.error().target);
  if (!second) co_return std::unexpected(std::move(second.error().error));
  co_return *second;
}

// Channel failures, an unreachable device and a missing feature are not transient. InvalidArgument
// does count, so a value the device keeps refusing costs one extra attempt before its error is
// returned.
bool is_transient(const DeviceError& error) noexcept {
  if (error.is<DeviceError::UnsupportedResponse>()) return true;
  const auto* f = error.get_if<DeviceError::HidppFeature>();
  if (f == nullptr) return false;
  using hidpp::v20::ErrorCode;
  return f->kind == ErrorCode::InvalidArgument || f->kind == ErrorCode::HwError || f->kind == ErrorCode::Busy;
}

}  // namespace quillfen::device::write::smartshift

/*
 * Reads and changes the scroll wheel's mode as three settings packed in one flag byte. A write
 * opens the device, looks the feature up, reads the current mode, merges the wanted fields into
 * it, writes only on a difference and reads the mode back to confirm it. Errors from the wheel
 * requests are mapped to a DeviceError naming the operation and the feature. No state is shared
 * between calls: each one looks the feature up again and drops its handle at the end.
 */
#include "device/write/hires_wheel.hpp"

#include <fmt/format.h>

#include "device/write/lookup.hpp"
#include "log/log.hpp"

namespace quillfen::device::write::hires_wheel {

using hidpp::feature::hires_wheel::WheelResolution;

namespace hw = hidpp::feature::hires_wheel;
using hidpp::feature::FeatureId;

// 0x06 gives High, inverted, Native; 0x01 gives Low, not inverted, Diverted.
ScrollWheelMode ScrollWheelMode::from_flags(std::uint8_t flags) noexcept {
  return ScrollWheelMode{(flags & 0x02) != 0 ? WheelResolution::High : WheelResolution::Low, (flags & 0x04) != 0,
                         (flags & 0x01) != 0 ? WheelTarget::Diverted : WheelTarget::Native};
}

// The inverse of from_flags for bits 0 to 2: Diverted and inverted at Low gives 1 + 0 + 4 = 0x05.
// Higher bits the device reported are not kept in the struct, so a write sends them as 0.
std::uint8_t ScrollWheelMode::flags() const noexcept {
  return static_cast<std::uint8_t>((target == WheelTarget::Diverted ? 1 : 0) +
                                   2 * (resolution == WheelResolution::High ? 1 : 0) + 4 * (inverted ? 1 : 0));
}

std::string debug(const ScrollWheelMode& mode) {
  return fmt::format("ScrollWheelMode {{ resolution: {}, inverted: {}, target: {} }}", hw::to_string(mode.resolution),
                     mode.inverted, mode.target == WheelTarget::Native ? "Native" : "Diverted");
}

// `events` is built from the member `handle`, as `h` has been moved from by then. This relies on
// `handle` being declared before `events`.
HiResWheelHandle::HiResWheelHandle(hidpp::feature::FeatureHandle h)
    : handle(std::move(h)),
      events(hw::observe_hires_wheel(handle.channel, handle.device_index, handle.feature_index)) {}

ScrollWheelMode desired_mode(const ScrollWheelMode& current, const WantedWheelMode& wanted) noexcept {
  ScrollWheelMode d;
  d.resolution = wanted.resolution.value_or(current.resolution);
  d.inverted = wanted.inverted.value_or(current.inverted);
  // A diverted wheel stays diverted only when nothing but "not inverted" is
  // asked; every other change hands the wheel back to the native path.
  const bool keep_target = !wanted.resolution && !wanted.inverted.value_or(false);
  // Asking for a resolution drops the diversion even if the resolution is the one already set:
  // Diverted at Low with Low wanted becomes Native, flags 0x01 to 0x00, and is written.
  d.target = keep_target ? current.target : WheelTarget::Native;
  return d;
}

namespace {

// Takes the handle by reference, so the caller's feature must outlive the await; both callers keep
// it in a local.
asio::awaitable<std::expected<ScrollWheelMode, DeviceError>> read_flags(const hidpp::feature::FeatureHandle& h) {
  auto flags = co_await hw::get_wheel_mode(h);
  if (!flags) {
    co_return std::unexpected(map_hidpp_error(flags.error(), DeviceOperation::ReadWheelMode, FeatureId::HiResWheel));
  }
  co_return ScrollWheelMode::from_flags(*flags);
}

}  // namespace

asio::awaitable<std::expected<ScrollWheelMode, DeviceError>> write_mode_verified(
    std::shared_ptr<hidpp::channel::HidppChannel> channel, WantedWheelMode wanted, FeatureFound found) {
  auto device = co_await open_device(std::move(channel), wanted.index);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto feature = co_await lookup_feature<HiResWheelHandle>(*device, FeatureId::HiResWheel);
  if (!feature) co_return std::unexpected(std::move(feature.error()));
  const auto& h = (*feature)->handle;
  // The callback defaults to an empty function, and calling that would throw.
  if (found) found(h.feature_index);

  if (wanted.check_capability) {
    auto capability = co_await hw::get_wheel_capability(h);
    if (!capability) {
      co_return std::unexpected(
          map_hidpp_error(capability.error(), DeviceOperation::ReadWheelMode, FeatureId::HiResWheel));
    }
    if (!capability->capability_bit3) co_return std::unexpected(feature_unsupported(FeatureId::HiResWheel));
  }

  auto current = co_await read_flags(h);
  if (!current) co_return current;
  const auto desired = desired_mode(*current, wanted);
  if (desired == *current) {
    QF_DEBUG(kTarget, "wheel mode already set; skipping", {{"index", wanted.index}, {"desired", debug(desired)}});
    co_return *current;
  }
  auto written = co_await hw::set_wheel_mode(h, desired.flags());
  if (!written)
    co_return std::unexpected(map_hidpp_error(written.error(), DeviceOperation::WriteWheelMode, FeatureId::HiResWheel));

  auto read_back = co_await read_flags(h);
  if (!read_back) co_return read_back;
  // An accepted write is not enough: a device that reports another mode afterwards gives an error,
  // and nothing is retried or put back.
  if (*read_back != desired) {
    co_return std::unexpected(unsupported_response(DeviceOperation::WriteWheelMode, FeatureId::HiResWheel));
  }
  QF_DEBUG(kTarget, "wheel mode written and verified", {{"index", wanted.index}, {"read_back", debug(*read_back)}});
  co_return *read_back;
}

asio::awaitable<std::expected<ScrollWheelMode, DeviceError>> read_mode(hidpp::device::Device& device) {
  auto feature = co_await lookup_feature<HiResWheelHandle>(device, FeatureId::HiResWheel);
  if (!feature) co_return std::unexpected(std::move(feature.error()));
  co_return co_await read_flags((*feature)->handle);
}

}  // namespace quillfen::device::write::hires_wheel

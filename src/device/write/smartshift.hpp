// SmartShift through SmartShiftWheelEnhanced (0x2111) or, on devices
// without it, SmartShiftWheel (0x2110).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include "core/hid/smartshift.hpp"
#include "device/error.hpp"
#include "hidpp/device.hpp"

namespace quillfen::device::write::smartshift {

inline constexpr std::string_view kTarget = "quillfen_device::write::smartshift";

// Each kind has its own wrapper type with an explicit constructor, so a bare FeatureHandle never
// turns into one silently and a basic handle cannot be passed where an enhanced one is expected.
struct EnhancedHandle {
  hidpp::feature::FeatureHandle handle;
  explicit EnhancedHandle(hidpp::feature::FeatureHandle h) : handle(std::move(h)) {}
};
struct BasicHandle {
  hidpp::feature::FeatureHandle handle;
  explicit BasicHandle(hidpp::feature::FeatureHandle h) : handle(std::move(h)) {}
};

// Copies of this are cheap and share one wrapped handle, which lives until the last copy is gone.
struct SmartShiftFeature {
  struct Enhanced {
    std::shared_ptr<EnhancedHandle> handle;
  };
  struct Basic {
    std::shared_ptr<BasicHandle> handle;
  };
  // The order of the alternatives matters: `enhanced()` tests for index 0, so swapping them would
  // make `id()` name the wrong feature.
  std::variant<Enhanced, Basic> value;

  bool enhanced() const noexcept { return value.index() == 0; }
  // Worked out from the held alternative alone; the handle itself is not touched.
  hidpp::feature::FeatureId id() const noexcept {
    return enhanced() ? hidpp::feature::FeatureId::SmartShiftWheelEnhanced : hidpp::feature::FeatureId::SmartShiftWheel;
  }
  const hidpp::feature::FeatureHandle& handle() const;
};

// Yields the feature value that `read_status` and `write_status` take. These coroutines take their
// arguments by reference and do not copy them into their frames, so the device, feature and status
// must stay alive until the await has finished.
asio::awaitable<std::expected<SmartShiftFeature, DeviceError>> resolve_feature(hidpp::device::Device& device);
asio::awaitable<std::expected<core::hid::smartshift::SmartShiftStatus, DeviceError>> read_status(
    hidpp::device::Device& device, const SmartShiftFeature& feature);
asio::awaitable<std::expected<void, DeviceError>> write_status(hidpp::device::Device& device,
                                                               const SmartShiftFeature& feature,
                                                               const core::hid::smartshift::SmartShiftStatus& status);
inline constexpr std::chrono::milliseconds kRetryPause{50};

// Skips the write when the device already matches; one retry after
// `retry_pause` on a transient error.
asio::awaitable<std::expected<void, DeviceError>> apply_status(hidpp::device::Device& device,
                                                               const core::hid::smartshift::SmartShiftStatus& wanted,
                                                               std::chrono::milliseconds retry_pause = kRetryPause);
asio::awaitable<std::expected<core::hid::smartshift::SmartShiftMode, DeviceError>> toggle_mode(
    hidpp::device::Device& device);
// Unlike `apply_status`, this takes no pause argument, so a caller cannot shorten the wait.
asio::awaitable<std::expected<core::hid::smartshift::SmartShiftMode, DeviceError>> toggle_mode_with_retry(
    hidpp::device::Device& device);

bool is_transient(const DeviceError& error) noexcept;

// Equality as the apply sees it: a wanted status without torque ignores
// the device's torque.
bool matches(const core::hid::smartshift::SmartShiftStatus& read,
             const core::hid::smartshift::SmartShiftStatus& wanted) noexcept;

}  // namespace quillfen::device::write::smartshift

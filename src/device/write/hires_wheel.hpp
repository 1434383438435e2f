// The HiResWheel (0x2121) mode: target, resolution and inversion, written
// and read back.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "device/error.hpp"
#include "hidpp/device.hpp"
#include "hidpp/feature/hires_wheel.hpp"

namespace quillfen::device::write::hires_wheel {

inline constexpr std::string_view kTarget = "quillfen_device::write::hires_wheel";

enum class WheelTarget : std::uint8_t { Native, Diverted };

struct ScrollWheelMode {
  hidpp::feature::hires_wheel::WheelResolution resolution = hidpp::feature::hires_wheel::WheelResolution::Low;
  bool inverted = false;
  WheelTarget target = WheelTarget::Native;

  // Bit 0 diverted, bit 1 high resolution, bit 2 inverted; other bits
  // ignored.
  static ScrollWheelMode from_flags(std::uint8_t flags) noexcept;
  std::uint8_t flags() const noexcept;
  friend bool operator==(const ScrollWheelMode&, const ScrollWheelMode&) = default;
};

// `ScrollWheelMode { resolution: High, inverted: false, target: Native }`.
std::string debug(const ScrollWheelMode& mode);

// What a caller wants of the wheel; absent fields keep the device's value.
struct WantedWheelMode {
  std::uint8_t index = 0;
  std::optional<hidpp::feature::hires_wheel::WheelResolution> resolution;
  std::optional<bool> inverted;
  bool check_capability = false;
};

// Holds the feature's notification subscription while it lives.
struct HiResWheelHandle {
  hidpp::feature::FeatureHandle handle;
  hidpp::feature::hires_wheel::HiResWheelObservation events;
  explicit HiResWheelHandle(hidpp::feature::FeatureHandle h);
};

// The mode to write for `wanted` on a wheel now in `current`.
ScrollWheelMode desired_mode(const ScrollWheelMode& current, const WantedWheelMode& wanted) noexcept;

// Called with the device's HiResWheel feature index as soon as it is known,
// before the mode is read or written.
using FeatureFound = std::function<void(std::uint8_t feature_index)>;

// The mode in effect after the write (read back), or the current one when
// nothing needed writing.
asio::awaitable<std::expected<ScrollWheelMode, DeviceError>> write_mode_verified(
    std::shared_ptr<hidpp::channel::HidppChannel> channel, WantedWheelMode wanted, FeatureFound found = {});

asio::awaitable<std::expected<ScrollWheelMode, DeviceError>> read_mode(hidpp::device::Device& device);

}  // namespace quillfen::device::write::hires_wheel

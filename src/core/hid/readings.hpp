// Values the setting reads answer with: the DPI now and offered, the hi-res
// wheel mode, the keyboard backlight and the Fn-lock state. Plain values, so
// the IPC wire carries them without the device layer.
#pragma once

#include <cstdint>
#include <vector>

#include "core/hid/wheel.hpp"

namespace quillfen::core::hid::readings {

struct DpiReading {
  std::uint16_t current = 0;
  std::vector<std::uint16_t> supported;  // ascending, no duplicates
  bool operator==(const DpiReading&) const = default;
};

enum class WheelTarget : std::uint8_t { Native = 0, Diverted = 1 };
inline constexpr std::uint8_t kWheelTargetCount = 2;
static_assert(static_cast<std::uint8_t>(WheelTarget::Diverted) + 1 == kWheelTargetCount);

struct ScrollWheelMode {
  wheel::WheelResolution resolution = wheel::WheelResolution::Low;
  bool inverted = false;
  WheelTarget target = WheelTarget::Native;
  bool operator==(const ScrollWheelMode&) const = default;
};

struct BacklightState {
  bool enabled = false;
  std::uint8_t mode = 0;    // the device's mode code, 0..=3
  std::uint8_t status = 0;  // the device's status code, 0..=5
  std::uint8_t level = 0;
  std::uint8_t level_count = 0;
  bool operator==(const BacklightState&) const = default;
};

struct FnLockState {
  bool on = false;
  bool on_by_default = false;
  bool operator==(const FnLockState&) const = default;
};

}  // namespace quillfen::core::hid::readings

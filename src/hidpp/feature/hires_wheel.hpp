// HiResWheel (0x2121): the wheel capability, the wheel mode byte read and
// written, the wheel-mode change the background wheel writer applies (with
// its debug text), and the feature's notifications.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/hid/wheel.hpp"
#include "hidpp/channel/observation/subscription.hpp"
#include "hidpp/feature.hpp"
#include "hidpp/debug_form.hpp"

namespace quillfen::hidpp::feature::hires_wheel {

struct WheelCapability {
  bool capability_bit3 = false;  // bit 3 of p1: the wheel writer requires it
  bool capability_bit2 = false;  // bit 2 of p1
  std::uint8_t value0 = 0;
  std::uint8_t value2 = 0;
  std::uint8_t value3 = 0;
  friend bool operator==(const WheelCapability&, const WheelCapability&) = default;
};

// The feature's functions.
inline constexpr std::uint8_t kGetWheelCapability = 0;
inline constexpr std::uint8_t kGetWheelMode = 1;
inline constexpr std::uint8_t kSetWheelMode = 2;

asio::awaitable<std::expected<WheelCapability, Error>> get_wheel_capability(FeatureHandle handle);

// The wheel mode byte, p0 of function 1 and of function 2's request: bit 0
// diverted, bit 1 high resolution, bit 2 inverted.
asio::awaitable<std::expected<std::uint8_t, Error>> get_wheel_mode(FeatureHandle handle);
// Any reply is success.
asio::awaitable<std::expected<void, Error>> set_wheel_mode(FeatureHandle handle, std::uint8_t flags);

// The resolution lives in core, beside the wheel reading that carries it too.
using core::hid::wheel::kWheelResolutionCount;
using core::hid::wheel::to_string;
using core::hid::wheel::WheelResolution;

struct WheelModeChange {
  struct Resolution {
    WheelResolution resolution = WheelResolution::Low;
    friend bool operator==(const Resolution&, const Resolution&) = default;
  };
  struct Inversion {
    bool inverted = false;
    friend bool operator==(const Inversion&, const Inversion&) = default;
  };
  struct ResolutionAndInversion {
    WheelResolution resolution = WheelResolution::Low;
    bool inverted = false;
    friend bool operator==(const ResolutionAndInversion&, const ResolutionAndInversion&) = default;
  };
  std::variant<Resolution, Inversion, ResolutionAndInversion> value;
  friend bool operator==(const WheelModeChange&, const WheelModeChange&) = default;
};

// `Resolution(High)`, `Inversion(false)`,
// `ResolutionAndInversion { resolution: Low, inverted: true }`; the alternate
// form puts one field per line.
std::string debug(const WheelModeChange& change, bool alternate = false);

// Notifications.
struct HiResWheelEvent {
  struct WheelMovement {  // function 0
    std::uint8_t resolution = 0;  // bit 4 of p0
    std::uint8_t periods = 0;     // p0 & 0x0F
    std::uint16_t delta = 0;
    friend bool operator==(const WheelMovement&, const WheelMovement&) = default;
  };
  struct RatchetSwitch {  // function 1
    std::uint8_t state = 0;  // p0 & 0x01
    friend bool operator==(const RatchetSwitch&, const RatchetSwitch&) = default;
  };
  std::variant<WheelMovement, RatchetSwitch> value;
  friend bool operator==(const HiResWheelEvent&, const HiResWheelEvent&) = default;
};

std::optional<HiResWheelEvent> decode_event(const HidppMessage& report);

using HiResWheelObservation = channel::observation::Observation<HiResWheelEvent>;
HiResWheelObservation observe_hires_wheel(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                          std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::hires_wheel

template <>
struct fmt::formatter<quillfen::hidpp::feature::hires_wheel::WheelModeChange> : quillfen::hidpp::DebugFormatter<quillfen::hidpp::feature::hires_wheel::WheelModeChange> {};

// What a device is, as its device table records it under `identity`: name,
// model information, kind, capability flags and light capabilities.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/toml/toml.hpp"

namespace quillfen::core::config {

// Values run from 0 to 13 without a gap because name() uses them directly as indexes into
// device_kind_names. Unknown is 12 rather than the last value, so it can't serve as an end marker.
// A new kind needs the next free number, a name at the same position and a higher
// kDeviceKindCount.
enum class DeviceKind : std::uint8_t {
  Mouse = 0,
  Keyboard = 1,
  Numpad = 2,
  Presenter = 3,
  Remote = 4,
  Trackball = 5,
  Touchpad = 6,
  Tablet = 7,
  Gamepad = 8,
  Joystick = 9,
  Headset = 10,
  Camera = 11,
  Unknown = 12,
  Light = 13,
};
inline constexpr std::uint8_t kDeviceKindCount = 14;
// Ties the count to the highest kind: Light is 13, and 13 + 1 gives 14. A kind placed after Light
// has to take its place in this check.
static_assert(static_cast<std::uint8_t>(DeviceKind::Light) + 1 == kDeviceKindCount);
// Order must follow DeviceKind. A surplus name fails to compile, but a missing one would leave an
// empty name at the end of the array.
inline constexpr std::array<std::string_view, kDeviceKindCount> device_kind_names{
    "mouse",  "keyboard", "numpad",   "presenter", "remote", "trackball", "touchpad",
    "tablet", "gamepad",  "joystick", "headset",   "camera", "unknown",   "light"};
// The index isn't range-checked, so k must be one of the declared kinds. Light, for instance,
// reads element 13, "light".
constexpr std::string_view name(DeviceKind k) noexcept { return device_kind_names[static_cast<std::size_t>(k)]; }

struct Capabilities {
  bool buttons = false;
  bool pointer = false;
  bool lighting = false;
  bool scroll_inversion = false;
  bool hires_wheel = false;
  bool thumbwheel = false;
  bool haptic_feedback = false;
  bool haptic_panel = false;
  bool dpi_gestures = false;
  bool fn_lock = false;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

struct DeviceTransports {
  bool usb = false;
  bool equad = false;
  bool btle = false;
  bool bluetooth = false;
  friend bool operator==(const DeviceTransports&, const DeviceTransports&) = default;
};

struct DeviceModelInfo {
  std::uint8_t entity_count = 0;
  std::optional<std::string> serial_number;
  // Starts as four zero bytes and isn't optional, so by itself it can't tell an unset id from one
  // that is zero.
  std::array<std::uint8_t, 4> unit_id{};
  DeviceTransports transports;
  std::array<std::uint16_t, 3> model_ids{};
  std::uint8_t extended_model_id = 0;
  friend bool operator==(const DeviceModelInfo&, const DeviceModelInfo&) = default;
};

enum class LightUnit : std::uint8_t { Percent = 0, Lumens = 1, Kelvin = 2 };
inline constexpr std::uint8_t kLightUnitCount = 3;
// Kelvin is 2, so the count must be 3; light_unit_names is sized by it and follows the enum order.
static_assert(static_cast<std::uint8_t>(LightUnit::Kelvin) + 1 == kLightUnitCount);
inline constexpr std::array<std::string_view, kLightUnitCount> light_unit_names{"percent", "lumens", "kelvin"};

// A range as written, before its checks.
struct RawLightValueRange {
  std::uint16_t min = 0;
  std::uint16_t max = 0;
  // The default of 0 breaks the step rule of LightValueRange, so a raw range needs its step filled
  // in before it can pass.
  std::uint16_t step = 0;
  LightUnit unit = LightUnit::Percent;
  friend bool operator==(const RawLightValueRange&, const RawLightValueRange&) = default;
};

struct LightRangeError {
  // The kinds mirror the rules of LightValueRange. With min 10, max 25 and step 10 the span is 15,
  // which is no multiple of 10, so that range is Misaligned.
  enum class Kind : std::uint8_t { MinAboveMax = 0, ZeroStep = 1, Misaligned = 2, PercentAbove100 = 3 };
  Kind kind = Kind::ZeroStep;
  std::uint16_t min = 0;  // unused by ZeroStep
  std::uint16_t max = 0;
  std::uint16_t step = 0;  // Misaligned only
  friend bool operator==(const LightRangeError&, const LightRangeError&) = default;

  std::string to_string() const;
};

// min <= max, step >= 1, max - min a multiple of step, percent ranges <= 100.
class LightValueRange {
 public:
  // The way to get a range from raw numbers; a refused one comes back as the error, not as an
  // adjusted range. For example, 2700 to 6500 in steps of 100 spans 3800, which is 38 whole steps.
  static std::expected<LightValueRange, LightRangeError> from_raw(RawLightValueRange raw);

  std::uint16_t min() const noexcept { return raw_.min; }
  std::uint16_t max() const noexcept { return raw_.max; }
  std::uint16_t step() const noexcept { return raw_.step; }
  LightUnit unit() const noexcept { return raw_.unit; }
  friend bool operator==(const LightValueRange&, const LightValueRange&) = default;

 private:
  // Stores the numbers unchecked, which is why it is private: the rules hold only as long as
  // callers go through from_raw.
  explicit LightValueRange(RawLightValueRange raw) noexcept : raw_(raw) {}
  RawLightValueRange raw_;
};

struct LightCapabilities {
  bool power = false;
  // LightValueRange has no default constructor, so the optional also lets this struct be
  // default-made before a range is known.
  std::optional<LightValueRange> brightness;
  std::optional<LightValueRange> temperature;
  bool color = false;
  bool zones = false;
  friend bool operator==(const LightCapabilities&, const LightCapabilities&) = default;
};

struct DeviceIdentity {
  std::string display_name;
  std::optional<DeviceModelInfo> model_info;
  std::optional<std::string> codename;
  // Starts as Unknown explicitly, since a zeroed kind would read as Mouse.
  DeviceKind kind = DeviceKind::Unknown;
  // None means no capabilities were recorded, which compares unequal to a record whose flags are
  // all false.
  std::optional<Capabilities> capabilities;
  std::optional<LightCapabilities> light_capabilities;
  std::optional<std::string> driver_id;
  std::optional<std::string> registry_model_id;
  friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;
};

// Readers of the records, each in table form or as an array in field order.
std::expected<DeviceIdentity, toml::Error> read_device_identity(const toml::Value& v);
std::expected<DeviceModelInfo, toml::Error> read_device_model_info(const toml::Value& v);
std::expected<DeviceTransports, toml::Error> read_device_transports(const toml::Value& v);
std::expected<DeviceKind, toml::Error> read_device_kind(const toml::Value& v);
std::expected<Capabilities, toml::Error> read_capabilities(const toml::Value& v);
std::expected<LightCapabilities, toml::Error> read_light_capabilities(const toml::Value& v);
// A `RawLightValueRange` checked by `LightValueRange::from_raw`; a refused
// range fails with the `LightRangeError` text.
std::expected<LightValueRange, toml::Error> read_light_value_range(const toml::Value& v);
std::expected<LightUnit, toml::Error> read_light_unit(const toml::Value& v);

}  // namespace quillfen::core::config

// A device table of `devices`: the table as written (`RawDeviceConfig`, 24
// keys, three of them legacy) and the stored entry (`DeviceEntry`).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/binding/action_ring.hpp"
#include "core/binding/binding.hpp"
#include "core/binding/button.hpp"
#include "core/config/app_settings.hpp"
#include "core/config/device_identity.hpp"
#include "core/config/lighting.hpp"
#include "core/config/link.hpp"
#include "core/config/values.hpp"
#include "core/hid/smartshift.hpp"
#include "core/toml/toml.hpp"

namespace quillfen::core::config {

// The legacy `gesture_owner`: "Off", or the button that owns gestures.
class GestureOwner {
 public:
  static GestureOwner off() noexcept { return GestureOwner(std::nullopt); }
  static GestureOwner of(binding::BindingButton b) noexcept { return GestureOwner(b); }

  bool is_off() const noexcept { return !button_; }
  const std::optional<binding::BindingButton>& button() const noexcept { return button_; }
  friend bool operator==(const GestureOwner&, const GestureOwner&) = default;

 private:
  explicit GestureOwner(std::optional<binding::BindingButton> b) noexcept : button_(b) {}
  std::optional<binding::BindingButton> button_;
};

// A string: "Off", a button key text, or (anything else) none.
std::expected<std::optional<GestureOwner>, toml::Error> read_gesture_owner(const toml::Value& v);

// Application key -> button table of actions; keys in byte order.
using PerAppBindings = std::map<std::string, binding::ButtonActionTable, std::less<>>;
std::expected<PerAppBindings, toml::Error> read_per_app_bindings(const toml::Value& v);

struct RawDeviceConfig;

struct DeviceEntry {
  std::optional<GestureOwner> gesture_owner;
  std::optional<DeviceIdentity> identity;
  Links links;
  binding::ButtonBindingTable bindings;
  binding::ButtonDirectionTables disabled_gestures;
  PerAppBindings per_app_bindings;
  binding::action_ring::ActionRingConfig action_ring;
  std::vector<std::uint16_t> dpi_presets;
  std::optional<std::uint16_t> dpi;
  std::optional<Lighting> lighting;
  std::optional<LightSettings> light;
  std::optional<hid::smartshift::SmartShift> smartshift;
  std::optional<CameraControls> camera_controls;
  CameraProfiles camera_profiles;
  std::optional<std::string> camera_profile;
  std::optional<ThumbwheelSensitivity> thumbwheel_sensitivity;
  bool invert_scroll = false;
  std::optional<ScrollResolution> scroll_resolution;
  std::vector<std::string> host_switch_targets;
  std::optional<bool> fn_lock;
  bool enabled = true;
  std::optional<std::string> custom_name;

  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;

  // Folds the legacy binding tables into `bindings` and drops the serial
  // number and unit id of the identity's model information.
  static DeviceEntry from_raw(RawDeviceConfig raw);

  // Whether any setting differs from a fresh entry; `identity` and `links`
  // never count.
  bool has_customisations() const;
};

// The device table as written: the stored fields plus the two legacy
// tables that only `DeviceEntry::from_raw` reads.
struct RawDeviceConfig {
  DeviceEntry entry;
  binding::ButtonActionTable button_bindings;
  binding::DirectionActionTable gesture_bindings;

  // A table of the 24 keys, or an array of their values in key order
  // (extra elements ignored); any other kind expects "struct RawDeviceConfig".
  static std::expected<RawDeviceConfig, toml::Error> deserialize(const toml::Value& v);
};

// The keys in declared order: also the element order of the array form.
inline constexpr std::array<std::string_view, 24> device_table_keys{
    "gesture_owner", "identity", "links", "bindings", "disabled_gestures", "button_bindings", "gesture_bindings",
    "per_app_bindings", "action_ring", "dpi_presets", "dpi", "lighting", "light", "smartshift", "camera_controls",
    "camera_profiles", "camera_profile", "thumbwheel_sensitivity", "invert_scroll", "scroll_resolution",
    "host_switch_targets", "fn_lock", "enabled", "custom_name",
};

// Device key -> entry, keys in byte order.
using Devices = std::map<std::string, DeviceEntry, std::less<>>;

// The `devices` table, entries read in document order.
std::expected<Devices, toml::Error> read_devices(const toml::Value& v);

}  // namespace quillfen::core::config

/*
 * Reads the device tables of the configuration and normalises them into entries. read_devices
 * walks the table of devices, reads each value as a RawDeviceConfig, passes it through
 * DeviceEntry::from_raw and stores the result under its key. The raw form lets two legacy binding
 * tables be read beside the current fields and then folded into a single bindings table. When a
 * read fails, its error is returned and the partly filled result is dropped.
 */
#include "core/config/device.hpp"

#include <tuple>

#include "core/hid/dpi.hpp"

namespace quillfen::core::config {

namespace {

namespace b = binding;

// Derives the record fields from device_table_keys, so the key order there fixes both the field
// indices and the element order of the array form. Only the name is set here; the need stays at
// the toml::Field default.
constexpr auto make_fields() {
  std::array<toml::Field, device_table_keys.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = toml::Field{device_table_keys[i]};
  return out;
}
constexpr auto kFields = make_fields();
constexpr toml::Record kRecord{"struct RawDeviceConfig", kFields};

consteval std::size_t field(std::string_view key) { return toml::field_index(kFields, key); }

// The fields the customisation test looks at: all but `identity` and `links`.
auto counted(const DeviceEntry& e) {
  // std::tie holds references, so the result must not outlive the entry. A setting added to
  // DeviceEntry has to be listed here as well, or has_customisations will not notice a change to
  // it.
  return std::tie(e.gesture_owner, e.bindings, e.disabled_gestures, e.per_app_bindings, e.action_ring, e.dpi_presets,
                  e.dpi, e.lighting, e.light, e.smartshift, e.camera_controls, e.camera_profiles, e.camera_profile,
                  e.thumbwheel_sensitivity, e.invert_scroll, e.scroll_resolution, e.host_switch_targets, e.fn_lock,
                  e.enabled, e.custom_name);
}

}  // namespace

std::expected<std::optional<GestureOwner>, toml::Error> read_gesture_owner(const toml::Value& v) {
  auto text = toml::read_string(v);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text == "Off") return GestureOwner::off();
  if (auto button = b::BindingButton::parse(*text)) return GestureOwner::of(*button);
  // Unrecognised text gives an empty optional and no error. That differs from "Off", which yields
  // a GestureOwner whose is_off() is true.
  return std::optional<GestureOwner>{};
}

std::expected<PerAppBindings, toml::Error> read_per_app_bindings(const toml::Value& v) {
  PerAppBindings out;
  auto done = toml::read_map(v, [&](const toml::Entry& e) -> std::expected<void, toml::Error> {
    auto table = b::read_button_action_table(e.value());
    if (!table) return std::unexpected(std::move(table.error()));
    out.emplace(std::string(e.key()), std::move(*table));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<RawDeviceConfig, toml::Error> RawDeviceConfig::deserialize(const toml::Value& v) {
  RawDeviceConfig raw;
  // Stored fields are written straight into raw.entry through `d`; only button_bindings and
  // gesture_bindings stay outside it, for from_raw to merge.
  DeviceEntry& d = raw.entry;
  auto done =
      toml::read_record(v, kRecord, [&](std::size_t f, const toml::Value& fv) -> std::expected<void, toml::Error> {
        switch (f) {
          case field("gesture_owner"): return toml::assign(d.gesture_owner, read_gesture_owner(fv));
          case field("identity"): return toml::assign(d.identity, read_device_identity(fv));
          case field("links"): return toml::assign(d.links, read_links(fv));
          case field("bindings"): return toml::assign(d.bindings, b::read_button_binding_table(fv));
          case field("disabled_gestures"):
            return toml::assign(d.disabled_gestures, b::read_button_direction_tables(fv));
          case field("button_bindings"): return toml::assign(raw.button_bindings, b::read_button_action_table(fv));
          case field("gesture_bindings"): return toml::assign(raw.gesture_bindings, b::read_direction_action_table(fv));
          case field("per_app_bindings"): return toml::assign(d.per_app_bindings, read_per_app_bindings(fv));
          case field("action_ring"):
            return toml::assign(d.action_ring, b::action_ring::ActionRingConfig::deserialize(fv));
          case field("dpi_presets"): return toml::assign(d.dpi_presets, hid::dpi::deserialize_dpi_list(fv));
          case field("dpi"): return toml::assign(d.dpi, hid::dpi::deserialize_optional_dpi(fv));
          case field("lighting"): return toml::assign(d.lighting, Lighting::deserialize(fv));
          case field("light"): return toml::assign(d.light, LightSettings::deserialize(fv));
          case field("smartshift"): return toml::assign(d.smartshift, hid::smartshift::read_smartshift(fv));
          case field("camera_controls"): return toml::assign(d.camera_controls, read_camera_controls_table(fv));
          case field("camera_profiles"): return toml::assign(d.camera_profiles, read_camera_profiles_table(fv));
          case field("camera_profile"): return toml::assign(d.camera_profile, toml::read_string(fv));
          case field("thumbwheel_sensitivity"):
            return toml::assign(d.thumbwheel_sensitivity, read_thumbwheel_sensitivity(fv));
          case field("invert_scroll"): return toml::assign(d.invert_scroll, toml::read_bool(fv));
          case field("scroll_resolution"): return toml::assign(d.scroll_resolution, read_scroll_resolution(fv));
          case field("host_switch_targets"): return toml::assign(d.host_switch_targets, read_text_list(fv));
          case field("fn_lock"): return toml::assign(d.fn_lock, toml::read_bool(fv));
          case field("enabled"): return toml::assign(d.enabled, toml::read_bool(fv));
          case field("custom_name"): return toml::assign(d.custom_name, toml::read_string(fv));
        }
        return toml::unread_field(fv);
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return raw;
}

DeviceEntry DeviceEntry::from_raw(RawDeviceConfig raw) {
  // Only the entry member is moved from, so the two legacy tables in `raw` can still be read
  // below.
  DeviceEntry out = std::move(raw.entry);
  const b::BindingButton gesture_button = b::BindingButton::Form::GestureButton;
  // The current table wins: legacy gestures are used only if `bindings` has nothing for the
  // gesture button.
  if (!raw.gesture_bindings.empty() && !out.bindings.contains(gesture_button)) {
    out.bindings.emplace(gesture_button, b::Binding::gestures(std::move(raw.gesture_bindings)));
  }
  for (auto& [button, action] : raw.button_bindings) {
    // The gesture button is skipped even when gesture_bindings was empty, so an action the legacy
    // button table gives it is not carried over.
    if (button == gesture_button) continue;
    // try_emplace leaves an existing key alone. With A in `bindings` and both A and B in the
    // legacy table, A keeps its current binding and only B is added.
    out.bindings.try_emplace(button, std::move(action));
  }
  // Runs on every conversion, so an entry built by read_devices carries neither value even if the
  // document spelled them out.
  if (out.identity && out.identity->model_info) {
    out.identity->model_info->serial_number.reset();
    out.identity->model_info->unit_id = {0, 0, 0, 0};
  }
  return out;
}

bool DeviceEntry::has_customisations() const {
  // Built once, on the first call, and compared by value, so the member defaults decide: `enabled
  // = true` written out in the document is no customisation, while `enabled = false` is.
  static const DeviceEntry fresh{};
  return counted(*this) != counted(fresh);
}

std::expected<Devices, toml::Error> read_devices(const toml::Value& v) {
  Devices out;
  auto done = toml::read_map(v, [&](const toml::Entry& e) -> std::expected<void, toml::Error> {
    auto raw = RawDeviceConfig::deserialize(e.value());
    if (!raw) return std::unexpected(std::move(raw.error()));
    out.insert_or_assign(std::string(e.key()), DeviceEntry::from_raw(std::move(*raw)));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quillfen::core::config

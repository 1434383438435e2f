/*
 * Turns a parsed TOML document into a Config and answers two questions from it about a device:
 * which button bindings apply and whether it is switched off. Both deserializers hand a record
 * description and a callback to toml::read_record; the callback stores values in a local result,
 * which is returned only when the whole read succeeded. The lookups work on the devices map and
 * modify nothing.
 */
#include "core/config/config.hpp"

#include "core/binding/app_key.hpp"

namespace quillfen::core::config {

namespace {

constexpr toml::Field kConfigFields[] = {
    {"schema_version", toml::Need::Required}, {"app_settings"}, {"selected_device"}, {"devices"}, {"keyboard"}};
constexpr toml::Record kConfigRecord{"struct Config", kConfigFields};

// Evaluated at compile time, which lets the switch in Config::deserialize use key names as case
// labels; the indices follow the order of kConfigFields.
consteval std::size_t config_field(std::string_view key) { return toml::field_index(kConfigFields, key); }

constexpr toml::Field kHeaderFields[] = {{"schema_version", toml::Need::Required}};
constexpr toml::Record kHeaderRecord{"struct ConfigHeader", kHeaderFields, toml::UnknownFields::Ignore};

}  // namespace

std::expected<ConfigHeader, toml::Error> ConfigHeader::deserialize(const toml::Value& root) {
  ConfigHeader out;
  // The field index goes unused because kHeaderFields has a single entry; a second field would
  // need a switch as in Config::deserialize.
  auto done = toml::read_record(root, kHeaderRecord, [&](std::size_t, const toml::Value& v) {
    return toml::assign(out.schema_version, toml::read_integer<std::uint32_t>(v));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<Config, toml::Error> Config::deserialize(const toml::Value& root) {
  Config out;
  auto done = toml::read_record(root, kConfigRecord,
                                [&](std::size_t f, const toml::Value& v) -> std::expected<void, toml::Error> {
                                  switch (f) {
                                    case config_field("schema_version"):
                                      return toml::assign(out.schema_version, toml::read_integer<std::uint32_t>(v));
                                    case config_field("app_settings"):
                                      return toml::assign(out.app_settings, AppSettings::deserialize(v));
                                    case config_field("selected_device"):
                                      return toml::assign(out.selected_device, toml::read_string(v));
                                    case config_field("devices"): return toml::assign(out.devices, read_devices(v));
                                    case config_field("keyboard"):
                                      return toml::assign(out.keyboard, KeyboardConfig::deserialize(v));
                                  }
                                  return toml::unread_field(v);
                                });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

binding::ButtonBindingTable Config::bindings_for(std::string_view device_key,
                                                 std::optional<std::string_view> app_id) const {
  const auto entry = devices.find(device_key);
  if (entry == devices.end()) return {};
  binding::ButtonBindingTable out = entry->second.bindings;
  if (!app_id) return out;
  const PerAppBindings& per_app = entry->second.per_app_bindings;
  auto table = per_app.find(*app_id);
  // The executable key is tried only when the exact key has no table. An exact table that exists
  // but is empty still ends the search, and the two tables are not merged.
  if (table == per_app.end()) {
    const std::optional<std::string> exe_key = binding::exe_app_key(*app_id);
    if (!exe_key) return out;
    table = per_app.find(*exe_key);
    if (table == per_app.end()) return out;
  }
  // Overrides button by button: if the device binds A and B and the application table binds only
  // B, A keeps the device's binding and B takes the application's. `out` is a copy, so the stored
  // entry stays as it was.
  for (const auto& [button, action] : table->second) out.insert_or_assign(button, binding::Binding(action));
  return out;
}

bool Config::device_disabled(std::string_view device_key) const {
  const auto entry = devices.find(device_key);
  return entry != devices.end() && !entry->second.enabled;
}

}  // namespace quillfen::core::config

// The configuration model read from `config.toml`, and its loading: parse,
// check the schema version, refuse obsolete fields, read, migrate older
// schemas in memory. The agent never writes the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/binding/binding.hpp"
#include "core/config/app_settings.hpp"
#include "core/config/device.hpp"
#include "core/config/error.hpp"
#include "core/config/keyboard.hpp"
#include "core/toml/toml.hpp"

namespace quillfen::core::config {

inline constexpr std::uint32_t current_schema_version = 7;

// A default-constructed value is the built-in default configuration.
struct Config {
  std::uint32_t schema_version = current_schema_version;
  AppSettings app_settings;
  std::optional<std::string> selected_device;
  Devices devices;
  KeyboardConfig keyboard;

  friend bool operator==(const Config&, const Config&) = default;

  // The bindings in force for a device while `app_id` is in front: the
  // entry's bindings with the matching per-application table laid over them
  // (exact key first, else the "exe:" key of an executable path). Empty when
  // the device has no entry.
  binding::ButtonBindingTable bindings_for(std::string_view device_key, std::optional<std::string_view> app_id) const;

  // True when the device's entry turns it off; a device without an entry is
  // enabled.
  bool device_disabled(std::string_view device_key) const;

  // The whole document, keys read in document order.
  static std::expected<Config, toml::Error> deserialize(const toml::Value& root);
};

// Read first, to learn the declared version; other keys are passed over.
struct ConfigHeader {
  std::uint32_t schema_version = 0;
  static std::expected<ConfigHeader, toml::Error> deserialize(const toml::Value& root);
};

struct Loaded {
  Config config;
  std::uint32_t declared_version = 0;
};

// The text of `config.toml` (its path only names it in errors) to the
// migrated configuration and the version the document declared.
std::expected<Loaded, ConfigError> parse_and_migrate(const std::filesystem::path& path, std::string_view text);

// `config.toml` of the configuration directory; the default configuration
// when the file does not exist.
std::expected<Config, ConfigError> load();

}  // namespace quillfen::core::config

// The `links` of a device table: every route by which the device was
// reached, with the capabilities seen there and per-route setting overrides.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/config/device_identity.hpp"
#include "core/config/lighting.hpp"
#include "core/config/values.hpp"
#include "core/hid/smartshift.hpp"
#include "core/toml/toml.hpp"

namespace quillfen::core::config {

struct LinkOverrides {
  std::optional<std::uint16_t> dpi;
  std::optional<bool> invert_scroll;
  std::optional<ScrollResolution> scroll_resolution;
  std::optional<Lighting> lighting;
  std::optional<hid::smartshift::SmartShift> smartshift;
  friend bool operator==(const LinkOverrides&, const LinkOverrides&) = default;
};

struct LinkConfig {
  std::optional<Capabilities> capabilities;
  LinkOverrides overrides;
  friend bool operator==(const LinkConfig&, const LinkConfig&) = default;
};

// Link key text -> link, keys in byte order.
using Links = std::map<std::string, LinkConfig, std::less<>>;

// Both records skip keys they do not know; a key given twice is an error.
std::expected<LinkConfig, toml::Error> read_link_config(const toml::Value& v);
std::expected<LinkOverrides, toml::Error> read_link_overrides(const toml::Value& v);
// A table of link key -> `LinkConfig` ("a map" otherwise).
std::expected<Links, toml::Error> read_links(const toml::Value& v);

}  // namespace quillfen::core::config

// Device keys: moving old direct keys of early schemas to bare ids, merging
// entries that meet on one key, keeping every link with one owner, and
// finding the key of a live device's settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config/config.hpp"
#include "core/hid/route.hpp"

namespace quillfen::core::config::identity {

// Log target of the anomalies found while keys are settled.
inline constexpr std::string_view log_target = "quillfen_core::config::identity";

// Rekeys every "direct:A:B:<id>" device key to "<id>", records "direct:A:B"
// among the entry's links, merges entries that meet, and rewrites such keys
// in `selected_device` and every `host_switch_targets`.
void canonicalise_device_keys(Config& config);

// Folds `other` into `canonical`: the canonical entry's values win; the
// other fills what is unset, and its differing route settings become
// overrides of the link `link_key`; other differences are WARN events.
void merge_device_entries(DeviceEntry& canonical, DeviceEntry other, std::string_view link_key);

// A link key listed by several entries stays with the first in key order
// and is removed (with a WARN event) from the others.
void build_route_index(Config& config);

// Whether two device keys name the same device's table: a bare "serial:"
// key matches in any ASCII letter case, every other key only as written.
bool same_device_key(std::string_view a, std::string_view b) noexcept;

// The key under which the settings of a live device live; none when the
// device can have none. Never changes the configuration.
std::optional<std::string> resolve_device_key(const Config& config, const hid::route::RouteKey& route_key,
                                              const std::optional<hid::route::RouteId>& id);

}  // namespace quillfen::core::config::identity

/*
 * Settles which key each device's settings live under and looks that key up for a live device.
 * canonicalise_device_keys moves old direct keys to bare ids and folds colliding entries together
 * through merge_device_entries, recording the links they came from. build_route_index then leaves
 * each link with a single entry, so it belongs after the rekeying, which adds links.
 * resolve_device_key only reads the result: it tries the device's own id first, then the links,
 * then the stable key of the route.
 */
#include "core/config/identity.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "log/log.hpp"

namespace quillfen::core::config::identity {

namespace {

namespace route = hid::route;

std::string button_debug(const binding::BindingButton& b) {
  // A button with a control id is shown by its number; the others use their form as an index into
  // named_button_keys.
  if (auto cid = b.cid()) return fmt::format("Control(Cid({}))", cid->value);
  return std::string(binding::named_button_keys[static_cast<std::size_t>(b.form())]);
}
// The two overloads let merge_table log both button-keyed and string-keyed tables with the same
// code.
std::string key_debug(const binding::BindingButton& b) { return button_debug(b); }
std::string key_debug(const std::string& s) { return text::debug_quote(s); }

// Adds the other table's keys the canonical one lacks; a shared key whose
// values differ keeps the canonical value and is reported.
template <class Map>
void merge_table(Map& canonical, Map& other, std::string_view link_key, std::string_view field) {
  // Values are moved out of the other table while its keys are copied, so it must not be used for
  // its contents afterwards. A key present in both with equal values passes silently.
  for (auto& [key, value] : other) {
    auto it = canonical.find(key);
    if (it == canonical.end()) {
      canonical.emplace(key, std::move(value));
    } else if (!(it->second == value)) {
      QF_WARN(log_target, "entry differs between merged entries; keeping the canonical one",
              {{"route_key", link_key}, {"field", field}, {"key", key_debug(key)}});
    }
  }
}

// Route settings: the canonical value stays; a differing one of the other
// entry becomes the link's override.
template <class T>
void merge_route_value(std::optional<T>& canonical, std::optional<T>& other, std::optional<T>& link_override) {
  // With canonical 800 and other 1600, canonical stays 800 and the link override becomes 1600,
  // replacing any override it had. If canonical is unset it takes the value and no override is
  // written.
  if (!canonical) {
    canonical = std::move(other);
  } else if (other && !(*other == *canonical)) {
    link_override = std::move(other);
  }
}

template <class T>
void merge_value(std::optional<T>& canonical, std::optional<T>& other, std::string_view link_key,
                 std::string_view field) {
  // For settings that have no per-link override: a differing value is dropped, so the log event is
  // its only trace.
  if (!canonical) {
    canonical = std::move(other);
  } else if (other && !(*other == *canonical)) {
    QF_WARN(log_target, "value differs between merged entries; keeping the canonical one",
            {{"route_key", link_key}, {"field", field}});
  }
}

template <class T>
void merge_list(std::vector<T>& canonical, std::vector<T>& other, std::string_view link_key, std::string_view field) {
  // An empty list counts as unset here, so an empty canonical list takes the other one whole,
  // without a log event.
  if (canonical.empty()) {
    canonical = std::move(other);
  } else if (!other.empty() && other != canonical) {
    QF_WARN(log_target, "list differs between merged entries; keeping the canonical one",
            {{"route_key", link_key}, {"field", field}});
  }
}

// An empty serial or a unit id of four zero bytes doesn't identify a device, so resolve_device_key
// goes on to the links instead. An id that isn't a serial is read as a unit id.
bool usable(const route::RouteId& id) {
  if (const auto* s = std::get_if<route::RouteId::Serial>(&id.value)) return !s->serial.empty();
  const auto& unit = std::get<route::RouteId::Unit>(id.value);
  return unit.bytes != std::array<std::uint8_t, 4>{0, 0, 0, 0};
}

// Configuration keeps a serial key as written ("serial:ABC") while live ids
// are lower-cased: a serial key answers in the configured spelling.
std::string configured_spelling(const Config& config, std::string key) {
  // An exact match wins before the scan. Otherwise "serial:abc" finds a configured "serial:ABC"
  // and returns that spelling, so later lookups by exact key succeed. With no match the key comes
  // back unchanged.
  if (!key.starts_with("serial:") || config.devices.contains(key)) return key;
  for (const auto& [configured, entry] : config.devices) {
    if (same_device_key(configured, key)) return configured;
  }
  return key;
}

// A key without an entry counts as not customised.
bool customised(const Config& config, std::string_view key) {
  const auto it = config.devices.find(key);
  return it != config.devices.end() && it->second.has_customisations();
}

}  // namespace

bool same_device_key(std::string_view a, std::string_view b) noexcept {
  constexpr std::string_view serial = "serial:";
  if (a == b) return true;
  // Both keys must begin with the prefix in lower case; only then is letter case ignored.
  // "serial:AB" matches "serial:ab", while "Serial:ab" doesn't.
  return a.starts_with(serial) && b.starts_with(serial) && text::eq_ignore_ascii_case(a, b);
}

// Takes the other entry by value because its parts are moved out piece by piece.
void merge_device_entries(DeviceEntry& canonical, DeviceEntry other, std::string_view link_key) {
  // Runs before the link_key lookup below, so a link the other entry already had is adopted with
  // its overrides rather than replaced by an empty one. Where both entries have the link, the
  // canonical one stays.
  for (auto& [key, link] : other.links) canonical.links.try_emplace(key, std::move(link));

  merge_table(canonical.bindings, other.bindings, link_key, "bindings");
  merge_table(canonical.disabled_gestures, other.disabled_gestures, link_key, "disabled_gestures");
  merge_table(canonical.per_app_bindings, other.per_app_bindings, link_key, "per_app_bindings");
  merge_table(canonical.camera_profiles, other.camera_profiles, link_key, "camera_profiles");

  LinkConfig& link = canonical.links.try_emplace(std::string(link_key)).first->second;
  // Keeps the other entry's capabilities with the link they were seen on. This has to happen
  // before the identity is moved further down.
  if (!link.capabilities && other.identity) link.capabilities = other.identity->capabilities;
  merge_route_value(canonical.dpi, other.dpi, link.overrides.dpi);
  merge_route_value(canonical.scroll_resolution, other.scroll_resolution, link.overrides.scroll_resolution);
  merge_route_value(canonical.lighting, other.lighting, link.overrides.lighting);
  merge_route_value(canonical.smartshift, other.smartshift, link.overrides.smartshift);
  // Only canonical off and other on writes an override; other combinations leave the link's
  // override as it was.
  if (other.invert_scroll && !canonical.invert_scroll) link.overrides.invert_scroll = true;

  merge_value(canonical.light, other.light, link_key, "light");
  merge_value(canonical.camera_controls, other.camera_controls, link_key, "camera_controls");
  merge_value(canonical.camera_profile, other.camera_profile, link_key, "camera_profile");
  merge_value(canonical.thumbwheel_sensitivity, other.thumbwheel_sensitivity, link_key, "thumbwheel_sensitivity");
  merge_value(canonical.fn_lock, other.fn_lock, link_key, "fn_lock");
  merge_value(canonical.custom_name, other.custom_name, link_key, "custom_name");

  if (!canonical.identity) canonical.identity = std::move(other.identity);

  merge_list(canonical.dpi_presets, other.dpi_presets, link_key, "dpi_presets");
  merge_list(canonical.host_switch_targets, other.host_switch_targets, link_key, "host_switch_targets");

  // The ring isn't optional, so equality with a default-made ring stands for unset.
  static const binding::action_ring::ActionRingConfig default_ring{};
  if (canonical.action_ring == default_ring) {
    canonical.action_ring = std::move(other.action_ring);
  } else if (!(other.action_ring == default_ring) && !(other.action_ring == canonical.action_ring)) {
    QF_WARN(log_target, "ring differs between merged entries; keeping the canonical one",
            {{"route_key", link_key}, {"field", "action_ring"}});
  }

  // Either entry being disabled leaves the merged one disabled.
  canonical.enabled = canonical.enabled && other.enabled;
}

void canonicalise_device_keys(Config& config) {
  // Old key -> (bare id, route prefix).
  std::map<std::string, std::pair<std::string, std::string>> legacy;
  // Collects first and changes nothing yet, because the device table is being iterated while this
  // runs. Keys that don't split as old direct keys are skipped.
  auto consider = [&](const std::string& text) {
    if (auto split = route::split_direct_key(text)) {
      legacy.insert_or_assign(std::move(split->key), std::pair{std::move(split->tail), std::move(split->prefix)});
    }
  };
  for (const auto& [key, entry] : config.devices) consider(key);
  if (config.selected_device) consider(*config.selected_device);
  for (const auto& [key, entry] : config.devices) {
    for (const std::string& target : entry.host_switch_targets) consider(target);
  }
  if (legacy.empty()) return;

  for (const auto& [old_key, moved] : legacy) {
    const auto& [bare, prefix] = moved;
    // Empty when the old key was found only in the selection or a switch target. Such a key has no
    // entry to move, but stays in the map for the rewrite below.
    auto node = config.devices.extract(old_key);
    if (node.empty()) continue;
    DeviceEntry entry = std::move(node.mapped());
    entry.links.try_emplace(prefix);
    // Say "direct:A:B:X" and "direct:C:D:X" are both present: the first becomes "X" with link
    // "direct:A:B", and the second is then merged into it, its differing route settings going to
    // link "direct:C:D". An entry already stored under "X" is canonical over both.
    if (auto canonical = config.devices.find(bare); canonical != config.devices.end()) {
      merge_device_entries(canonical->second, std::move(entry), prefix);
    } else {
      config.devices.emplace(bare, std::move(entry));
    }
  }

  auto rewrite = [&](std::string& text) {
    if (auto it = legacy.find(text); it != legacy.end()) text = it->second.first;
  };
  if (config.selected_device) rewrite(*config.selected_device);
  // Runs after the moves, so targets carried over by merged entries are rewritten too.
  for (auto& [key, entry] : config.devices) {
    for (std::string& target : entry.host_switch_targets) rewrite(target);
  }
}

void build_route_index(Config& config) {
  if (config.devices.empty()) return;
  std::map<std::string, std::string, std::less<>> owners;
  for (auto& [device_key, entry] : config.devices) {
    for (auto it = entry.links.begin(); it != entry.links.end();) {
      // try_emplace leaves an existing owner in place, so the first device reached keeps the link
      // and later ones lose theirs.
      auto [owner, inserted] = owners.try_emplace(it->first, device_key);
      if (inserted) {
        ++it;
        continue;
      }
      QF_WARN(log_target, "route is indexed by multiple devices; keeping the first owner",
              {{"route_key", it->first}, {"owner", owner->second}, {"duplicate_owner", device_key}});
      // Logging comes before this because erase destroys the link key it prints. The returned
      // iterator continues the walk, which is why the loop header doesn't advance.
      it = entry.links.erase(it);
    }
  }
}

std::optional<std::string> resolve_device_key(const Config& config, const route::RouteKey& route_key,
                                              const std::optional<route::RouteId>& id) {
  if (id && usable(*id)) {
    if (std::optional<std::string> bare = route::parse_route_key(id->to_string())) {
      bare = configured_spelling(config, std::move(*bare));
      std::optional<std::string> stable = route_key.stable_key();
      // There is nothing to choose between when the route gives no other key or no devices are
      // configured.
      if (!stable || *stable == *bare || config.devices.empty()) return bare;
      // When id and route name different keys, the one with customisations wins, the id's key
      // being asked first. If neither has any, the id's key is used.
      if (customised(config, *bare)) return bare;
      if (customised(config, *stable)) return stable;
      return bare;
    }
  }
  std::string link;
  if (const auto* direct = std::get_if<route::RouteKey::Direct>(&route_key.value)) {
    // Must match the spelling of the stored link keys: four lower-case hex digits, zero-padded, so
    // ids 0x12 and 0xabc give "direct:0012:0abc".
    link = fmt::format("direct:{:04x}:{:04x}", direct->vendor_id, direct->product_id);
  } else {
    link = route_key.to_string();
  }
  for (const auto& [key, entry] : config.devices) {
    if (!entry.links.contains(link)) continue;
    // The search ends at the first entry with the link. If that entry's key isn't accepted as a
    // route key, the stable key answers instead of a later entry.
    if (std::optional<std::string> accepted = route::parse_route_key(key)) return accepted;
    return route_key.stable_key();
  }
  return route_key.stable_key();
}

}  // namespace quillfen::core::config::identity

// Loading `config.toml`: the checks in their fixed order, then the in-memory
// migrations of older schemas.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/binding/binding.hpp"
#include "core/config/config.hpp"
#include "core/config/identity.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quillfen::core::config {

namespace {

namespace b = binding;
using Button = b::BindingButton;
using Form = b::BindingButton::Form;
using Kind = b::ActionKind;

ConfigError parse_error(const std::filesystem::path& path, toml::Error e) {
  return ConfigError::Parse{path, std::move(e)};
}

// The first obsolete field of a device table, walking the devices in byte
// order of their keys; only the presence of a key counts.
std::optional<std::string> find_obsolete_field(const toml::Value& root, std::uint32_t version) {
  const std::optional<toml::Value> devices = root.find("devices");
  if (!devices || devices->kind() != toml::Kind::Table) return std::nullopt;
  std::vector<toml::Entry> entries = devices->entries();
  // Sorting makes the reported field the same whatever order the file lists its devices in.
  std::sort(entries.begin(), entries.end(),
            [](const toml::Entry& x, const toml::Entry& y) { return x.key() < y.key(); });
  static constexpr std::string_view kSince2[] = {"button_bindings", "gesture_bindings"};
  for (const toml::Entry& e : entries) {
    const toml::Value table = e.value();
    if (table.kind() != toml::Kind::Table) continue;
    for (std::string_view field : kSince2) {
      if (table.find(field)) return fmt::format("devices.{}.{}", e.key(), field);
    }
    // Schemas 2 and 3 may still carry `gesture_owner`, because `migrate_gesture_owner` reads it
    // for versions up to 3. A version 3 file with the key loads; a version 4 file is refused with
    // `devices.<key>.gesture_owner`.
    if (version >= 4 && table.find("gesture_owner")) return fmt::format("devices.{}.gesture_owner", e.key());
  }
  return std::nullopt;
}

// Schemas 1 to 3 named one gesture owner per device; since then every
// button's gesture map is live, so maps of other buttons are set aside.
void migrate_gesture_owner(DeviceEntry& entry) {
  const std::optional<GestureOwner> field = std::exchange(entry.gesture_owner, std::nullopt);
  const Button gesture_button = Form::GestureButton;
  b::ButtonBindingTable& bindings = entry.bindings;

  std::optional<Button> owner;
  if (field) {
    owner = field->button();
  } else {
    // Without the field, the first other button in table order that has a gesture map wins.
    // Failing that, the gesture button is the owner if it is unbound or has a map itself. If it
    // holds a plain action there is no owner, and then no map exists for the next loop to demote.
    for (const auto& [button, binding] : bindings) {
      if (button != gesture_button && binding.gesture_map()) {
        owner = button;
        break;
      }
    }
    if (!owner) {
      const auto it = bindings.find(gesture_button);
      if (it == bindings.end() || it->second.gesture_map()) owner = gesture_button;
    }
  }

  for (auto& [button, binding] : bindings) {
    if (button == owner) continue;
    const b::DirectionActionTable* map = binding.gesture_map();
    if (!map) continue;
    // `map` points into `binding`, so the saved map and the click action are both copied out
    // before the assignment below replaces the binding. The button keeps its click action, or its
    // default tap action if the map has no `Click`.
    entry.disabled_gestures.insert_or_assign(button, *map);
    const auto click = map->find(b::GestureDirection::Click);
    b::Action action = click != map->end() ? click->second : b::default_tap_action(button);
    binding = b::Binding(std::move(action));
  }

  // The default gesture map is the gesture button's built-in binding.
  if (owner && (owner->form() == Form::DpiToggle || owner->form() == Form::GestureButton ||
                owner->form() == Form::HapticPanel)) {
    // An owner named by the field can lack a gesture map. A plain binding is overwritten with the
    // default map; an absent one is filled in only where the button's own default is not already a
    // gesture map.
    auto it = bindings.find(*owner);
    if (it != bindings.end()) {
      if (!it->second.gesture_map()) it->second = b::default_binding(Form::GestureButton);
    } else if (!b::default_binding(*owner).gesture_map()) {
      bindings.emplace(*owner, b::default_binding(Form::GestureButton));
    }
  }

  // Left absent, the gesture button would fall back to its built-in gesture map and be live beside
  // the real owner, so a plain action is stored for it. With no owner at all the button already
  // has a binding, and nothing is added.
  if (owner != gesture_button && !bindings.contains(gesture_button)) {
    bindings.emplace(gesture_button, b::Binding(Kind::MissionControl));
  }
}

bool is_action(const b::Binding& binding, Kind kind) {
  const b::Action* a = binding.action();
  return a && *a == b::Action(kind);
}

// Schemas 1 to 6 paired thumb-wheel up with scrolling right; the current
// pairing is the reverse.
void migrate_thumbwheel_directions(DeviceEntry& entry) {
  const Button up = Form::ThumbwheelScrollUp;
  const Button down = Form::ThumbwheelScrollDown;
  const auto up_it = entry.bindings.find(up);
  const auto down_it = entry.bindings.find(down);
  // An absent binding counts as the old pairing. The app tables below use these two flags for a
  // direction they do not list themselves.
  const bool up_old = up_it == entry.bindings.end() || is_action(up_it->second, Kind::HorizontalScrollRight);
  const bool down_old = down_it == entry.bindings.end() || is_action(down_it->second, Kind::HorizontalScrollLeft);

  for (auto& [app, table] : entry.per_app_bindings) {
    const auto tu = table.find(up);
    const auto td = table.find(down);
    if (tu == table.end() && td == table.end()) continue;
    const bool table_up_old = tu != table.end() ? tu->second == b::Action(Kind::HorizontalScrollRight) : up_old;
    const bool table_down_old = td != table.end() ? td->second == b::Action(Kind::HorizontalScrollLeft) : down_old;
    // Only a complete old pair is reversed; one customised direction leaves both alone. For
    // example, an app table listing just up as `HorizontalScrollRight`, on a device with no down
    // binding, ends with two entries: up scrolls left and down scrolls right.
    if (table_up_old && table_down_old) {
      table.insert_or_assign(up, b::Action(Kind::HorizontalScrollLeft));
      table.insert_or_assign(down, b::Action(Kind::HorizontalScrollRight));
    }
  }

  if (up_old && down_old) {
    if (up_it != entry.bindings.end()) up_it->second = b::Binding(Kind::HorizontalScrollLeft);
    if (down_it != entry.bindings.end()) down_it->second = b::Binding(Kind::HorizontalScrollRight);
  }
}

// Reads the whole file; a missing file is none.
std::expected<std::optional<std::string>, IoError> read_file(const std::filesystem::path& path) {
  auto text = files::read_file(path);
  if (!text) {
    // An empty optional inside a success keeps a missing file apart from an I/O error; `load`
    // turns it into a default `Config`.
    if (text.error().code == std::errc::no_such_file_or_directory) return std::optional<std::string>{};
    return std::unexpected(std::move(text.error()));
  }
  if (!text::is_utf8(*text)) {
    return std::unexpected(IoError::custom(std::errc::invalid_argument, "stream did not contain valid UTF-8"));
  }
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

std::expected<Loaded, ConfigError> parse_and_migrate(const std::filesystem::path& path, std::string_view text) {
  // One parse serves every step: the checks only read the tree.
  auto doc = toml::Document::parse(text);
  if (!doc) return std::unexpected(parse_error(path, std::move(doc.error())));
  const toml::Value root = doc->root();

  // The header is read on its own so that an unsupported schema is reported as such, before the
  // full read can fail on keys it does not expect.
  auto header = ConfigHeader::deserialize(root);
  if (!header) return std::unexpected(parse_error(path, std::move(header.error())));
  const std::uint32_t version = header->schema_version;
  if (version < 1 || version > current_schema_version) {
    return std::unexpected(ConfigError::UnsupportedSchemaVersion{path, version});
  }

  if (version >= 2) {
    if (auto field = find_obsolete_field(root, version)) {
      return std::unexpected(ConfigError::ObsoleteField{path, std::move(*field), version});
    }
  }

  auto config = Config::deserialize(root);
  if (!config) return std::unexpected(parse_error(path, std::move(config.error())));

  // Steps run from the oldest schema up, each guarded by the last version that needs it: a version
  // 3 file passes through all of them, a version 5 file only through the thumb-wheel step.
  if (version <= 3) {
    for (auto& [key, entry] : config->devices) migrate_gesture_owner(entry);
  }
  if (version <= 4) identity::canonicalise_device_keys(*config);
  if (version <= 6) {
    for (auto& [key, entry] : config->devices) migrate_thumbwheel_directions(entry);
  }
  identity::build_route_index(*config);
  config->schema_version = current_schema_version;
  // The version found in the file travels beside the config already stamped as current, so a
  // caller can tell whether migration took place.
  return Loaded{std::move(*config), version};
}

std::expected<Config, ConfigError> load() {
  const bool dev = paths::ensure_profile_flag();
  const std::optional<std::filesystem::path> dir = paths::config_dir(dev);
  if (!dir) return std::unexpected(ConfigError::ResolvePath{HomeNotFound{}});
  const std::filesystem::path path = *dir / "config.toml";
  auto text = read_file(path);
  if (!text) return std::unexpected(ConfigError::Read{path, std::move(text.error())});
  if (!*text) return Config{};
  auto loaded = parse_and_migrate(path, **text);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return std::move(loaded->config);
}

}  // namespace quillfen::core::config

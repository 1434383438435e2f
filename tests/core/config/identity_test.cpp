// Device keys: canonicalisation of old direct keys, merging of entries, the
// one-owner rule for links, the settings lookup of a live device, and the
// per-application binding lookup.
#include "core/config/identity.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/capture.hpp"

namespace quillfen::core::config {
namespace {

namespace b = binding;
namespace route = hid::route;
using Form = b::BindingButton::Form;
using Kind = b::ActionKind;
using identity::build_route_index;
using identity::canonicalise_device_keys;
using identity::merge_device_entries;
using identity::resolve_device_key;

// Parses short config texts with `read`, runs one identity function on the result and checks the
// keys, links and fields that remain. Canonicalising moves entries and references from old direct
// keys to bare ids, and merges entries that land on the same id. Merging fills gaps in the
// canonical entry and keeps differing values as link overrides where it can, with a warning where
// it cannot. The route index leaves each link with one owner, and the lookups then choose the
// entry for a live device or the bindings for an application. Tests about warnings open a log
// capture before the call and filter events by message and by this target.
constexpr std::string_view kTarget = "quillfen_core::config::identity";

// Uses EXPECT and not ASSERT because the ASSERT macros return without a value and so cannot be
// used in a function that returns a Config.
Config read(std::string_view text) {
  auto doc = toml::Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  auto c = Config::deserialize(doc->root());
  EXPECT_TRUE(c.has_value()) << text << "\n" << (c ? "" : c.error().to_string());
  // After a failed read the test goes on with an empty Config, so later comparisons fail too; the
  // first failure carries the text and the error.
  return c ? std::move(*c) : Config{};
}

// Ends each key with a semicolon and follows the map's order, so one comparison checks the names,
// their number and their order.
std::string keys_of(const Config& c) {
  std::string out;
  for (const auto& [k, e] : c.devices) out += k + ";";
  return out;
}

// Same form as keys_of, for the route keys one entry owns.
std::string links_of(const DeviceEntry& e) {
  std::string out;
  for (const auto& [k, l] : e.links) out += k + ";";
  return out;
}

// A direct key moves only if it ends in a usable serial or unit part.
// `direct:046d:c08b:serial:abc` becomes `serial:abc`, while the same prefix followed by a plain
// `abc` stays as it is.
TEST(CanonicaliseTest, KeysAndReferences) {
  struct Case {
    std::string_view name;
    std::string doc;
    std::string keys;
    // A dash stands for no selected device.
    std::string selected;
  };
  const Case cases[] = {
      {"old direct key moves to its bare id",
       "schema_version = 3\nselected_device = 'direct:046d:c08b:serial:abc'\n[devices.'direct:046d:c08b:serial:abc']\n",
       "serial:abc;", "serial:abc"},
      {"no case folding", "schema_version = 3\n[devices.'direct:046d:c08b:serial:ABC']\n", "serial:ABC;", "-"},
      {"keys without an accepted tail stay",
       "schema_version = 3\n[devices.'direct:046d:c08b']\n[devices.'direct:046d:c08b:abc']\n"
       "[devices.'direct:046d:c08b:unit:00000000']\n",
       "direct:046d:c08b;direct:046d:c08b:abc;direct:046d:c08b:unit:00000000;", "-"},
      {"vendor and product parts are not tested", "schema_version = 3\n[devices.'direct:xy::unit:0000000a']\n",
       "unit:0000000a;", "-"},
      {"a reference moves even without an entry",
       "schema_version = 3\nselected_device = 'direct:046d:4082:serial:gone'\n[devices.m]\n", "m;", "serial:gone"},
  };
  for (const Case& c : cases) {
    Config config = read(c.doc);
    canonicalise_device_keys(config);
    EXPECT_EQ(keys_of(config), c.keys) << c.name;
    EXPECT_EQ(config.selected_device.value_or("-"), c.selected) << c.name;
  }

  // References are rewritten wherever they point: to another device, to the entry itself, or
  // nowhere known. A target that is already bare stays as it is, and the order of the list is
  // kept.
  Config moved = read(
      "schema_version = 3\n[devices.'direct:046d:c08b:serial:abc']\nhost_switch_targets = "
      "['direct:046d:b35b:serial:kb1', "
      "'serial:other', 'direct:046d:c08b:serial:abc']\n");
  canonicalise_device_keys(moved);
  const DeviceEntry& e = moved.devices.at("serial:abc");
  EXPECT_EQ(e.host_switch_targets, (std::vector<std::string>{"serial:kb1", "serial:other", "serial:abc"}));
  // The prefix cut from the key is not lost: it becomes a link of the moved entry, with an empty
  // config because the old key says nothing more about that route.
  EXPECT_EQ(links_of(e), "direct:046d:c08b;");
  EXPECT_EQ(e.links.at("direct:046d:c08b"), LinkConfig{});

  // A link the moved entry already lists under the prefix stays as it was.
  Config kept = read(
      "schema_version = 3\n[devices.'direct:046d:c08b:serial:abc'.links.'direct:046d:c08b']\noverrides = { dpi = 900 "
      "}\n");
  canonicalise_device_keys(kept);
  EXPECT_EQ(kept.devices.at("serial:abc").links.at("direct:046d:c08b").overrides.dpi, 900);
}

TEST(CanonicaliseTest, EntriesMeetingOnOneKeyMerge) {
  log::ScopedCapture cap;
  // Two old keys carry the same serial, so both want `serial:x`. The file lists b023 first, but
  // 4082 sorts first and is canonical, which shows that file order does not decide.
  Config c = read(
      "schema_version = 4\n[devices.'direct:046d:b023:serial:x']\ndpi = 1200\nenabled = false\n"
      "[devices.'direct:046d:4082:serial:x']\ndpi = 800\n");
  canonicalise_device_keys(c);
  ASSERT_EQ(keys_of(c), "serial:x;");
  const DeviceEntry& x = c.devices.at("serial:x");
  // The old key that sorts first is canonical.
  EXPECT_EQ(x.dpi, 800);
  EXPECT_EQ(links_of(x), "direct:046d:4082;direct:046d:b023;");
  // The losing dpi of 1200 lives on as an override for the route it came from, while the canonical
  // entry's own link needs none.
  EXPECT_EQ(x.links.at("direct:046d:b023").overrides.dpi, 1200);
  EXPECT_FALSE(x.links.at("direct:046d:4082").overrides.dpi.has_value());
  // Only one of the two entries was disabled, and that is enough to disable the merged one.
  EXPECT_FALSE(x.enabled);
  // No warning is due, because the differing dpi was kept as an override and nothing was dropped.
  EXPECT_TRUE(
      cap.find("value differs between merged entries; keeping the canonical one", std::string(kTarget)).empty());

  // An entry already under the bare id stays canonical, however little it holds.
  Config d = read(
      "schema_version = 4\n[devices.'serial:x']\n[devices.'direct:046d:c08b:serial:x']\ndpi = 1000\ncustom_name = 'n'\n"
      "invert_scroll = true\n");
  canonicalise_device_keys(d);
  const DeviceEntry& kept = d.devices.at("serial:x");
  // The unset dpi and name are filled from the old entry. invert_scroll is not: the canonical
  // entry still reads as off, and the differing true goes to the link.
  EXPECT_EQ(kept.dpi, 1000);
  EXPECT_EQ(kept.custom_name, "n");
  EXPECT_FALSE(kept.invert_scroll);
  EXPECT_EQ(kept.links.at("direct:046d:c08b").overrides.invert_scroll, true);
}

// Sets up one pair of entries that meets each outcome: equal, missing on one side, differing with
// an override to hold the value, and differing without one.
TEST(MergeTest, ValuesOverridesAndWarnings) {
  log::ScopedCapture cap;
  DeviceEntry canonical;
  canonical.bindings.emplace(Form::GestureButton, b::Binding(Kind::Copy));
  canonical.bindings.emplace(Form::Back, b::Binding(Kind::MouseBack));
  canonical.bindings.emplace(b::BindingButton::control(195), b::Binding(Kind::Cut));
  // The quotes in the application name are there for the log check below, where the key must come
  // out quoted and escaped.
  canonical.per_app_bindings["app \"x\""] = {{Form::Back, Kind::Copy}};
  canonical.camera_profiles["day"] = {{"zoom", 1}};
  canonical.lighting = Lighting{};
  canonical.light = LightSettings{};
  canonical.fn_lock = true;
  canonical.dpi_presets = {800};
  canonical.host_switch_targets = {"serial:a"};
  canonical.identity = DeviceIdentity{"Canonical", {}, {}, DeviceKind::Mouse, {}, {}, {}, {}};

  DeviceEntry other;
  other.links["direct:046d:b023"].overrides.dpi = 5;  // the canonical entry lacks this link: taken over
  other.links["receiver:r:slot:1"] = LinkConfig{};
  other.bindings.emplace(Form::GestureButton, b::Binding(Kind::Paste));  // differs: warned
  other.bindings.emplace(Form::Back, b::Binding(Kind::MouseBack));       // equal: silent
  other.bindings.emplace(b::BindingButton::control(195), b::Binding(Kind::Undo));
  other.bindings.emplace(Form::Forward, b::Binding(Kind::Redo));  // new: added
  other.disabled_gestures[Form::Back] = {{b::GestureDirection::Up, Kind::Copy}};
  other.per_app_bindings["app \"x\""] = {{Form::Back, Kind::Paste}};
  other.camera_profiles["day"] = {{"zoom", 2}};
  other.camera_profiles["night"] = {{"zoom", 3}};
  other.dpi = 1600;
  other.scroll_resolution = ScrollResolution::Low;
  other.lighting = Lighting{false, {1, 2, 3}, 50};
  other.smartshift = hid::smartshift::SmartShift{};
  other.invert_scroll = true;
  other.light = LightSettings{false, false, 10, {}, {}};
  other.fn_lock = false;
  other.thumbwheel_sensitivity = *ThumbwheelSensitivity::try_new(3);
  other.dpi_presets = {400, 800};
  other.host_switch_targets = {};
  // These capabilities were seen over the other entry's route, so they are expected on that link
  // and not in the canonical identity.
  other.identity =
      DeviceIdentity{"Other", {}, {}, DeviceKind::Mouse, Capabilities{true, true, false, false}, {}, {}, {}};
  other.enabled = true;

  // The last argument is the route the other entry stands for; its capabilities and differing
  // values are stored under that link. The other entry is moved from and must not be read
  // afterwards.
  merge_device_entries(canonical, std::move(other), "direct:046d:b023");

  EXPECT_EQ(links_of(canonical), "direct:046d:b023;receiver:r:slot:1;");
  const LinkConfig& link = canonical.links.at("direct:046d:b023");
  EXPECT_EQ(link.capabilities, (Capabilities{true, true, false, false}));
  EXPECT_EQ(link.overrides.dpi, 5);  // canonical dpi was unset, so it took 1600 and the override stays
  EXPECT_EQ(canonical.dpi, 1600);
  EXPECT_EQ(canonical.scroll_resolution, ScrollResolution::Low);
  // The canonical entry already has lighting, so the other value becomes an override and the
  // canonical one stays untouched.
  EXPECT_EQ(link.overrides.lighting, (Lighting{false, {1, 2, 3}, 50}));
  EXPECT_EQ(canonical.lighting, Lighting{});
  EXPECT_EQ(link.overrides.invert_scroll, true);
  EXPECT_FALSE(canonical.invert_scroll);
  EXPECT_EQ(canonical.identity->display_name, "Canonical");
  EXPECT_EQ(canonical.thumbwheel_sensitivity->get(), 3);
  EXPECT_EQ(canonical.fn_lock, true);
  // Three bindings were there before, and only Forward is new. The differing ones do not replace
  // anything.
  EXPECT_EQ(canonical.bindings.size(), 4U);
  EXPECT_EQ(canonical.camera_profiles.at("night").at("zoom"), 3);
  EXPECT_EQ(canonical.dpi_presets, std::vector<std::uint16_t>{800});

  // Maps are merged key by key, with one warning for each key held by both with different values.
  // The equal Back binding and the new `night` profile therefore raise none.
  const auto entries =
      cap.find("entry differs between merged entries; keeping the canonical one", std::string(kTarget));
  std::vector<std::string> seen;
  for (const auto& ev : entries) {
    EXPECT_EQ(ev.level, log::Level::Warn);
    EXPECT_EQ(log::to_text(*ev.field("route_key")), "direct:046d:b023");
    seen.push_back(log::to_text(*ev.field("field")) + ":" + log::to_text(*ev.field("key")));
  }
  // Warnings follow the order of the fields and, inside a field, of the map's keys. Button keys
  // print in their debug form, and string keys print in quotes with inner quotes escaped.
  EXPECT_EQ(seen, (std::vector<std::string>{"bindings:GestureButton", "bindings:Control(Cid(195))",
                                            "per_app_bindings:\"app \\\"x\\\"\"", "camera_profiles:\"day\""}));
  std::vector<std::string> values;
  for (const auto& ev :
       cap.find("value differs between merged entries; keeping the canonical one", std::string(kTarget))) {
    values.push_back(log::to_text(*ev.field("field")));
  }
  // Light settings and fn_lock have no place among the link overrides, so the other value is
  // dropped and the log is the only trace of it. Lighting differs too but is absent here, because
  // its value was kept.
  EXPECT_EQ(values, (std::vector<std::string>{"light", "fn_lock"}));
  const auto lists = cap.find("list differs between merged entries; keeping the canonical one", std::string(kTarget));
  // An ASSERT, because the next line indexes the result. The count of one also shows that the
  // other entry's empty host_switch_targets raised no warning against the canonical list.
  ASSERT_EQ(lists.size(), 1U);
  EXPECT_EQ(log::to_text(*lists[0].field("field")), "dpi_presets");
}

// A ring has no unset state, so one equal to the default is treated as not configured and gives
// way to a custom one without a warning.
TEST(MergeTest, RingsAndEnabled) {
  b::action_ring::ActionRingConfig custom;
  custom.haptics = false;
  b::action_ring::ActionRingConfig other_custom;
  other_custom.enabled = false;

  struct Case {
    b::action_ring::ActionRingConfig canonical, other, want;
    bool warned;
  };
  // Only two rings that both differ from the default and from each other conflict; the canonical
  // one then wins and one warning is logged.
  const Case cases[] = {
      {{}, custom, custom, false},
      {custom, {}, custom, false},
      {custom, custom, custom, false},
      {custom, other_custom, custom, true},
  };
  for (const Case& c : cases) {
    // Opened anew for each case, so the count below does not include warnings from earlier cases.
    log::ScopedCapture cap;
    DeviceEntry canonical;
    canonical.action_ring = c.canonical;
    DeviceEntry other;
    other.action_ring = c.other;
    other.enabled = false;
    merge_device_entries(canonical, std::move(other), "direct:046d:c08b");
    EXPECT_EQ(canonical.action_ring, c.want);
    EXPECT_FALSE(canonical.enabled);
    const auto warned =
        cap.find("ring differs between merged entries; keeping the canonical one", std::string(kTarget));
    EXPECT_EQ(warned.size(), c.warned ? 1U : 0U);
    // The link exists even though the other entry brought none.
    EXPECT_TRUE(canonical.links.contains("direct:046d:c08b"));
  }
}

// Owners are taken in key order, not file order: `serial:a` gets the receiver link although
// `serial:b` is written first. Serial:b keeps `x`, which serial:c then loses, leaving it `y`.
TEST(RouteIndexTest, FirstOwnerKeepsALink) {
  log::ScopedCapture cap;
  Config c = read(
      "schema_version = 7\n[devices.'serial:b'.links]\n'receiver:abc:slot:1' = {}\n'x' = {}\n"
      "[devices.'serial:a'.links]\n'receiver:abc:slot:1' = {}\n[devices.'serial:c'.links]\n'x' = {}\n'y' = {}\n");
  build_route_index(c);
  EXPECT_EQ(links_of(c.devices.at("serial:a")), "receiver:abc:slot:1;");
  EXPECT_EQ(links_of(c.devices.at("serial:b")), "x;");
  EXPECT_EQ(links_of(c.devices.at("serial:c")), "y;");
  const auto warned = cap.find("route is indexed by multiple devices; keeping the first owner", std::string(kTarget));
  // An ASSERT, because both events are indexed below. They come in the order the duplicates are
  // met: serial:b first, then serial:c.
  ASSERT_EQ(warned.size(), 2U);
  EXPECT_EQ(log::to_text(*warned[0].field("owner")), "serial:a");
  EXPECT_EQ(log::to_text(*warned[0].field("duplicate_owner")), "serial:b");
  EXPECT_EQ(log::to_text(*warned[1].field("route_key")), "x");
  EXPECT_EQ(log::to_text(*warned[1].field("duplicate_owner")), "serial:c");

  // A lookup through that route finds the first owner.
  const route::RouteKey receiver{route::RouteKey::Receiver{"abc", 1}};
  // With no id given, the link is the only way to the entry, so this shows that the index and the
  // lookup agree on the owner.
  EXPECT_EQ(resolve_device_key(c, receiver, std::nullopt), "serial:a");
}

route::RouteId serial(std::string s) { return route::RouteId{route::RouteId::Serial{std::move(s)}}; }
route::RouteId unit(std::array<std::uint8_t, 4> bytes) { return route::RouteId{route::RouteId::Unit{bytes}}; }
// Vendor and product are fixed, so routes built here match keys that begin with
// `direct:046d:c08b`.
route::RouteKey direct(route::RouteId id) {
  return route::RouteKey{route::RouteKey::Direct{0x046d, 0xc08b, std::move(id)}};
}

// The bare id is the default answer, even when no entry has it. An older route key is returned
// only if its entry is customised and the bare one is not.
TEST(ResolveDeviceKeyTest, WithAUsableId) {
  const std::string custom = "{ dpi = 800 }";
  // An identity and links are recorded about a device and do not count as customising it, whereas
  // a dpi does.
  const std::string plain = "{ identity = { display_name = 'MX', kind = 'mouse' }, links = { q = {} } }";
  struct Case {
    std::string devices;
    std::string want;
  };
  // With both entries customised the bare id wins; with a plain bare entry the direct key wins;
  // with only a plain direct entry the answer is the bare id again. Serials are compared without
  // regard to case here, though canonicalising does not fold them, so `serial:ABC` matches abc and
  // `serial:ABD` does not.
  const Case cases[] = {
      {"", "serial:abc"},
      {"'serial:abc' = {}", "serial:abc"},
      {"'direct:046d:c08b:serial:abc' = " + custom, "direct:046d:c08b:serial:abc"},
      {"'direct:046d:c08b:serial:abc' = " + custom + "\n'serial:abc' = " + plain, "direct:046d:c08b:serial:abc"},
      {"'direct:046d:c08b:serial:abc' = " + custom + "\n'serial:abc' = " + custom, "serial:abc"},
      {"'direct:046d:c08b:serial:abc' = " + plain, "serial:abc"},
      // A serial key written with capitals is the device's, in its spelling.
      {"'serial:ABC' = " + custom, "serial:ABC"},
      {"'serial:AbC' = " + custom + "\n'direct:046d:c08b:serial:abc' = " + custom, "serial:AbC"},
      {"'serial:ABD' = " + custom, "serial:abc"},
  };
  for (const Case& c : cases) {
    const Config config = read("schema_version = 7\n[devices]\n" + c.devices + "\n");
    EXPECT_EQ(resolve_device_key(config, direct(serial("abc")), serial("abc")).value_or("-"), c.want) << c.devices;
  }

  // A receiver-paired device keeps its bare id unless only the receiver key is customised.
  const route::RouteKey slot{route::RouteKey::Receiver{"a0b1", 2}};
  const Config only_receiver = read("schema_version = 7\n[devices]\n'receiver:a0b1:slot:2' = " + custom + "\n");
  // The bare id would be `unit:00000009`, four bytes as eight hex digits, but the only customised
  // entry is under the receiver key.
  EXPECT_EQ(resolve_device_key(only_receiver, slot, unit({0, 0, 0, 9})), "receiver:a0b1:slot:2");
  const Config both = read("schema_version = 7\n[devices]\n'receiver:a0b1:slot:2' = " + custom +
                           "\n'unit:00000009' = " + custom + "\n");
  EXPECT_EQ(resolve_device_key(both, slot, unit({0, 0, 0, 9})), "unit:00000009");
}

// When the id cannot be used, the links decide. Failing that, the route's own key is used if it is
// stable, as a receiver slot is; a direct route without a usable id gives no key.
TEST(ResolveDeviceKeyTest, WithoutAUsableId) {
  const Config linked = read(
      "schema_version = "
      "7\n[devices.'serial:zz'.links.'direct:046d:c08b']\n[devices.'serial:mm'.links.'direct:046d:c08b']\n");
  const route::RouteKey no_id = direct(unit({0, 0, 0, 0}));
  // The first entry in key order that lists the route.
  EXPECT_EQ(resolve_device_key(linked, no_id, std::nullopt), "serial:mm");
  // An id that is not usable must give the same answer as no id at all.
  EXPECT_EQ(resolve_device_key(linked, no_id, unit({0, 0, 0, 0})), "serial:mm");
  EXPECT_EQ(resolve_device_key(linked, no_id, serial("")), "serial:mm");
  // Without a link the direct key is not stable: none.
  EXPECT_EQ(resolve_device_key(Config{}, no_id, std::nullopt), std::nullopt);

  // An entry whose own key is not a device key gives the route's stable key,
  // and later entries are not searched.
  const Config odd = read(
      "schema_version = "
      "7\n[devices.'mouse'.links.'receiver:r:slot:3']\n[devices.'serial:q'.links.'receiver:r:slot:3']\n");
  const route::RouteKey slot{route::RouteKey::Receiver{"r", 3}};
  // `mouse` sorts before `serial:q` and lists the route, so the search ends there and the route's
  // own key is returned instead of `serial:q`.
  EXPECT_EQ(resolve_device_key(odd, slot, std::nullopt), "receiver:r:slot:3");
  EXPECT_EQ(resolve_device_key(odd, direct(unit({0, 0, 0, 0})), std::nullopt), std::nullopt);
  const Config receiver_link = read("schema_version = 7\n[devices.'serial:q'.links.'receiver:r:slot:3']\n");
  EXPECT_EQ(resolve_device_key(receiver_link, slot, std::nullopt), "serial:q");
  EXPECT_EQ(resolve_device_key(Config{}, slot, std::nullopt), "receiver:r:slot:3");
}

// Application bindings are laid over the device's own: a button the application names is replaced
// or added, and the others keep their binding.
TEST(BindingsForTest, PerApplicationLookup) {
  // A raw string with a single-quoted TOML key, so the backslashes of the Windows path need no
  // escaping in either language.
  const Config c = read(R"(schema_version = 7
[devices.m.bindings]
Back = "MouseBack"
GestureButton = { Up = "MissionControl" }
[devices.m.per_app_bindings."exe:tool.exe"]
Back = "Copy"
[devices.m.per_app_bindings.'C:\Apps\Exact.EXE']
[devices.m.per_app_bindings."exe:exact.exe"]
Back = "Cut"
[devices.m.per_app_bindings."org.gnome.Terminal"]
GestureButton = "Paste"
Forward = "Undo"
[devices.m.per_app_bindings."exe:foo.exe"]
Back = "Redo"
)");
  auto show = [](const b::ButtonBindingTable& t) {
    std::string out;
    for (const auto& [button, binding] : t) {
      // The form is used as an index into the names, which suits this config because it binds
      // named buttons only. A binding without a single action is a gesture map and prints as
      // `map`.
      out += fmt::format("{}={};", b::named_button_keys[static_cast<std::size_t>(button.form())],
                         binding.action() ? std::string(b::name(binding.action()->kind())) : "map");
    }
    return out;
  };
  const std::string own = "Back=MouseBack;GestureButton=map;";
  struct Case {
    std::optional<std::string_view> app;
    std::string want;
  };
  // The full application text is tried first. Only if no table has that key is the last part of
  // the path put in lower case and looked up with `exe:`, so `C:\Apps\Tool.EXE` finds
  // `exe:tool.exe`. Either slash may separate the path, but one is needed: plain `tool.exe` gets
  // the device's own bindings. Names with nothing before `.exe`, or with another ending, do too.
  const Case cases[] = {
      {std::nullopt, own},
      {"org.gnome.Terminal", "Back=MouseBack;Forward=Undo;GestureButton=Paste;"},
      {"tool.exe", own},
      {R"(C:\Apps\Tool.EXE)", "Back=Copy;GestureButton=map;"},
      {"/opt/apps/TOOL.exe", "Back=Copy;GestureButton=map;"},
      {R"(C:\Program Files\Foo\FOO.Exe)", "Back=Redo;GestureButton=map;"},
      // An exact key, even an empty table, hides the exe key.
      {R"(C:\Apps\Exact.EXE)", own},
      {R"(C:\Apps\.exe)", own},
      {R"(C:\Apps\)", own},
      {"/opt/foo.exe.bak", own},
      {"/opt/..", own},
  };
  for (const Case& k : cases) EXPECT_EQ(show(c.bindings_for("m", k.app)), k.want) << k.app.value_or("(none)");
  // An unknown device gives an empty table and not an error, with or without an application.
  EXPECT_TRUE(c.bindings_for("absent", "org.gnome.Terminal").empty());
  EXPECT_TRUE(c.bindings_for("absent", std::nullopt).empty());
}

}  // namespace
}  // namespace quillfen::core::config

/*
 * Converts probe cache snapshots to JSON text and back, and loads and saves that text as a file.
 * Reading runs in stages: a streaming pass checks syntax, repeated keys and depth, then a tree is
 * built, and the `read_*` functions walk it from snapshot to entry to field. The first refusal
 * travels up as a text and discards the whole snapshot. Writing builds an order-keeping tree with
 * the `*_json` functions, and a `Writer` remembers the first text that is not UTF-8. The reader
 * and the writer have to agree on key names and on the order of the name tables. The only state
 * shared between calls is the save step hook.
 */
#include "hid/probe_cache.hpp"

#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "hid/probe_cache_detail.hpp"
#include "log/log.hpp"

namespace quillfen::hid::probe_cache {

namespace {

using core::config::Capabilities;
using core::config::DeviceKind;
using core::config::DeviceModelInfo;
using core::config::DeviceTransports;

constexpr std::string_view kTarget = "quillfen_hid::probe_cache";
// Deeper nesting than any real file: refused rather than recursed into.
constexpr std::size_t kMaxDepth = 64;

// ---- The reader's checks ---------------------------------------------------

using Json = nlohmann::ordered_json;

// A type of its own for the error side, so that a refusal is not confused with a value that is
// itself a string. `from_json` hands `why` to its caller.
struct Refused {
  std::string why;
};

// A pass ahead of the parse proper, for what the parser lets through: a key
// repeated in one object, and nesting deeper than any real file.
class KeyCheck {
 public:
  using json = Json;
  // Empty until something fails; `from_json` reads it after the pass.
  std::string error;

  // Scalars need no check here, since the schema readers judge their types later. Returning true
  // tells the parser to go on.
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const std::string&) { return true; }
  bool string(std::string&) { return true; }
  bool binary(json::binary_t&) { return fail("binary value"); }
  bool start_object(std::size_t) { return open(); }
  // The top of the stack is the object being read, because `start_object` pushed its list before
  // any key arrives. Each object has its own list: {"a":{"a":1}} passes, while {"a":1,"a":2} is
  // refused.
  bool key(std::string& k) {
    auto& keys = stack_.back();
    if (std::find(keys.begin(), keys.end(), k) != keys.end()) {
      return fail(fmt::format("duplicate key {}", core::text::debug_quote(k)));
    }
    keys.push_back(k);
    return true;
  }
  // Drops the finished object's keys, so that the next key is compared with those of the enclosing
  // object again.
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) { return fail(e.what()); }

 private:
  // Keeps the first reason only. The false it returns is what makes the parser stop, so callers
  // must pass it on.
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  // Called for objects and arrays alike, so both count towards the depth: 64 may be open at once
  // and the 65th is refused.
  bool open() {
    if (stack_.size() >= kMaxDepth) return fail("nesting too deep");
    stack_.emplace_back();
    return true;
  }

  // The keys seen so far in each open object or array (an array's stay empty).
  std::vector<std::vector<std::string>> stack_;
};

// ---- Schema reading -------------------------------------------------------

template <class T>
using R = std::expected<T, Refused>;

Refused refuse(std::string why) { return Refused{std::move(why)}; }

// Skip lets a record carry keys this reader does not know. Refuse is used for transports,
// capabilities and model_info, where one unknown key rejects the file.
enum class UnknownKeys : std::uint8_t { Skip, Refuse };

// The values of a record's fields (null pointer: key missing), from its
// object form or its array form.
R<std::vector<const Json*>> fields_of(const Json& v, std::span<const std::string_view> names, std::string_view record,
                                      UnknownKeys unknown, std::size_t min_array = SIZE_MAX) {
  // Slot i belongs to names[i] whatever the order in the file. The pointers lead into `v`, so they
  // are good only while the parsed tree lives.
  std::vector<const Json*> out(names.size(), nullptr);
  if (v.is_object()) {
    for (auto member = v.begin(); member != v.end(); ++member) {
      const std::string& k = member.key();
      auto it = std::find(names.begin(), names.end(), k);
      if (it == names.end()) {
        if (unknown == UnknownKeys::Refuse) return std::unexpected(refuse(fmt::format("unknown key {} in {}", k, record)));
        continue;
      }
      out[static_cast<std::size_t>(it - names.begin())] = &member.value();
    }
    return out;
  }
  if (v.is_array()) {
    // The default of SIZE_MAX is cut down to the number of names, so an array must then have
    // exactly that length. Capabilities pass 4 for 10 names, which allows 4 to 10 values.
    const std::size_t min = std::min(min_array, names.size());
    if (v.size() < min || v.size() > names.size()) {
      return std::unexpected(refuse(fmt::format("{} array of {} values", record, v.size())));
    }
    // Array values are matched by position. Slots beyond a short array stay null and read as
    // missing keys.
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = &v[i];
    return out;
  }
  return std::unexpected(refuse(fmt::format("{} is not an object", record)));
}

// A missing key and an explicit null count as the same thing throughout the reader.
bool present(const Json* j) { return j && !j->is_null(); }

// On success the pointer is neither null nor a JSON null, so callers may dereference it without
// another check.
R<const Json*> required(const Json* j, std::string_view name) {
  if (!present(j)) return std::unexpected(refuse(fmt::format("{} missing", name)));
  return j;
}

template <class U>
R<U> read_uint(const Json* j, std::string_view name) {
  auto r = required(j, name);
  if (!r) return std::unexpected(r.error());
  // The parser stores a number as unsigned only when it is a whole number without a minus sign, so
  // -1 and 1.0 both give a null pointer here and are refused.
  const auto* u = (*r)->template get_ptr<const Json::number_unsigned_t*>();
  // The range is checked before the cast, which would otherwise wrap: for a uint8 field 255
  // passes, while 256 is refused instead of becoming 0.
  if (!u || *u > std::numeric_limits<U>::max()) {
    return std::unexpected(refuse(fmt::format("{} is not an integer in range", name)));
  }
  return static_cast<U>(*u);
}

template <class U>
R<std::optional<U>> read_opt_uint(const Json* j, std::string_view name) {
  // Only an absent or null value gives none. A value of the wrong type or range is still a
  // refusal.
  if (!present(j)) return std::optional<U>();
  auto v = read_uint<U>(j, name);
  if (!v) return std::unexpected(v.error());
  return std::optional<U>(*v);
}

R<bool> read_bool(const Json* j, std::string_view name) {
  auto r = required(j, name);
  if (!r) return std::unexpected(r.error());
  if (!(*r)->is_boolean()) return std::unexpected(refuse(fmt::format("{} is not a boolean", name)));
  return (*r)->get<bool>();
}

R<std::optional<std::string>> read_opt_text(const Json* j, std::string_view name) {
  if (!present(j)) return std::optional<std::string>();
  if (!j->is_string()) return std::unexpected(refuse(fmt::format("{} is not a string", name)));
  const auto& text = j->get_ref<const std::string&>();
  if (!core::text::is_utf8(text)) return std::unexpected(refuse(fmt::format("{} is not UTF-8", name)));
  return std::optional<std::string>(text);
}

template <std::size_t N, class U>
R<std::array<U, N>> read_uint_array(const Json* j, std::string_view name) {
  auto r = required(j, name);
  if (!r) return std::unexpected(r.error());
  // The length must match exactly. Nothing is padded or cut.
  if (!(*r)->is_array() || (*r)->size() != N) {
    return std::unexpected(refuse(fmt::format("{} is not an array of {}", name, N)));
  }
  std::array<U, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    // Every element goes through the same range check, so [1,2,3,256] is refused as a uint8 array.
    // The message names the array, not the element.
    auto v = read_uint<U>(&(**r)[i], name);
    if (!v) return std::unexpected(v.error());
    out[i] = *v;
  }
  return out;
}

// A string naming the value, or an object with the name as its single key
// and null as its value.
template <class E, std::size_t N>
R<E> read_enum(const Json* j, const std::array<std::string_view, N>& names, std::string_view name) {
  auto r = required(j, name);
  if (!r) return std::unexpected(r.error());
  const Json& v = **r;
  const std::string* text = nullptr;
  if (v.is_string()) {
    text = &v.get_ref<const std::string&>();
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    // This is the object form, such as {"full":null} for "full".
    text = &v.begin().key();
  }
  if (text) {
    // The position in the table becomes the enumerator's value, so a name table must follow its
    // enum's order. For example, "good" stands third among the battery levels and gives the value
    // 2.
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == *text) return static_cast<E>(i);
    }
  }
  // Reached both for a text that is not in the table and for a value in neither of the two forms.
  return std::unexpected(refuse(fmt::format("{} is not a known value", name)));
}

// Evaluates `expr` once, returns its refusal from the enclosing function, or else declares `var`
// with the value moved out. It expands to several statements, so it needs a braced scope and
// cannot be the body of a bare `if`. An expression with a comma between template arguments must be
// put in parentheses, or the preprocessor splits it into two macro arguments.
#define QF_TRY(var, expr)                               \
  auto var##_r = (expr);                                \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

// In these tables the position carries meaning: the readers use f[0], f[1] and so on, and an
// array-form record is matched in the same order. Moving a name means changing its reader too, and
// changes how array-form files are read.
constexpr std::array<std::string_view, 4> kTransportKeys{"usb", "equad", "btle", "bluetooth"};
constexpr std::array<std::string_view, 10> kCapabilityKeys{
    "buttons",     "pointer",         "lighting",     "scroll_inversion", "hires_wheel",
    "thumbwheel",  "haptic_feedback", "haptic_panel", "dpi_gestures",     "fn_lock"};
constexpr std::array<std::string_view, 6> kModelKeys{"entity_count", "serial_number", "unit_id",
                                                     "transports",   "model_ids",     "extended_model_id"};
constexpr std::array<std::string_view, 3> kBatteryKeys{"percentage", "level", "status"};
constexpr std::array<std::string_view, 3> kEventKeys{"wireless_status", "unified_battery", "adc_measurement"};
constexpr std::array<std::string_view, 7> kProbeKeys{"battery",      "model_info",          "kind",
                                                     "marketing_name", "capabilities", "identity_incomplete",
                                                     "capabilities_incomplete"};
constexpr std::array<std::string_view, 4> kEntryKeys{"key", "probe", "battery", "events"};
constexpr std::array<std::string_view, 2> kSnapshotKeys{"version", "entries"};
constexpr std::array<std::string_view, 1> kBoltKeys{"unit_id"};

// The record and all four flags are required; none of them has a default.
R<DeviceTransports> read_transports(const Json* j) {
  QF_TRY(v, required(j, "transports"));
  QF_TRY(f, fields_of(*v, kTransportKeys, "transports", UnknownKeys::Refuse));
  DeviceTransports t;
  QF_TRY(usb, read_bool(f[0], "usb"));
  QF_TRY(equad, read_bool(f[1], "equad"));
  QF_TRY(btle, read_bool(f[2], "btle"));
  QF_TRY(bt, read_bool(f[3], "bluetooth"));
  t.usb = usb;
  t.equad = equad;
  t.btle = btle;
  t.bluetooth = bt;
  return t;
}

R<std::optional<Capabilities>> read_capabilities(const Json* j) {
  if (!present(j)) return std::optional<Capabilities>();
  // The first four flags must be there and the last six may be left out, so the array form may
  // stop after four values.
  QF_TRY(f, fields_of(*j, kCapabilityKeys, "capabilities", UnknownKeys::Refuse, 4));
  std::array<bool, 10> flags{};
  for (std::size_t i = 0; i < flags.size(); ++i) {
    // A later flag that is missing or null stays false: [true,true,false,false] reads as buttons
    // and pointer on and everything from hires_wheel to fn_lock off. A null among the first four
    // is refused by `read_bool`.
    if (i >= 4 && !present(f[i])) continue;
    QF_TRY(b, read_bool(f[i], kCapabilityKeys[i]));
    flags[i] = b;
  }
  // Passed by position, so a new capability has to take the same place here, in `kCapabilityKeys`
  // and in `capabilities_json`.
  return std::optional<Capabilities>(Capabilities{flags[0], flags[1], flags[2], flags[3], flags[4], flags[5],
                                                  flags[6], flags[7], flags[8], flags[9]});
}

// The record as a whole may be absent, but once it is present only the serial number may be
// missing or null.
R<std::optional<DeviceModelInfo>> read_model_info(const Json* j) {
  if (!present(j)) return std::optional<DeviceModelInfo>();
  QF_TRY(f, fields_of(*j, kModelKeys, "model_info", UnknownKeys::Refuse));
  DeviceModelInfo m;
  QF_TRY(entity, read_uint<std::uint8_t>(f[0], "entity_count"));
  QF_TRY(serial, read_opt_text(f[1], "serial_number"));
  QF_TRY(unit, (read_uint_array<4, std::uint8_t>(f[2], "unit_id")));
  QF_TRY(transports, read_transports(f[3]));
  QF_TRY(models, (read_uint_array<3, std::uint16_t>(f[4], "model_ids")));
  QF_TRY(ext, read_uint<std::uint8_t>(f[5], "extended_model_id"));
  m.entity_count = entity;
  m.serial_number = std::move(serial);
  m.unit_id = unit;
  m.transports = transports;
  m.model_ids = models;
  m.extended_model_id = ext;
  return std::optional<DeviceModelInfo>(std::move(m));
}

// No battery is a valid answer, but a battery record has to be complete: a missing percentage,
// level or status refuses it.
R<std::optional<BatteryInfo>> read_battery_info(const Json* j) {
  if (!present(j)) return std::optional<BatteryInfo>();
  QF_TRY(f, fields_of(*j, kBatteryKeys, "battery", UnknownKeys::Skip));
  QF_TRY(pct, read_uint<std::uint8_t>(f[0], "percentage"));
  QF_TRY(level, (read_enum<BatteryLevel>(f[1], battery_level_names, "level")));
  QF_TRY(status, (read_enum<ChargingStatus>(f[2], charging_status_names, "status")));
  return std::optional<BatteryInfo>(BatteryInfo{pct, level, status});
}

// Null means that the kind was not learned. A name outside the table is refused, not treated as
// none.
R<std::optional<DeviceKind>> read_kind(const Json* j) {
  if (!present(j)) return std::optional<DeviceKind>();
  QF_TRY(k, (read_enum<DeviceKind>(j, core::config::device_kind_names, "kind")));
  return std::optional<DeviceKind>(k);
}

// The record must exist, and so must the two `incomplete` flags; the other five fields may be
// absent. `battery_pending` is not read and keeps its default of false, so a probe saved with it
// set comes back with it cleared.
R<ProbedFeatures> read_probe(const Json* j) {
  QF_TRY(v, required(j, "probe"));
  QF_TRY(f, fields_of(*v, kProbeKeys, "probe", UnknownKeys::Skip));
  ProbedFeatures p;
  QF_TRY(battery, read_battery_info(f[0]));
  QF_TRY(model, read_model_info(f[1]));
  QF_TRY(kind, read_kind(f[2]));
  QF_TRY(name, read_opt_text(f[3], "marketing_name"));
  QF_TRY(caps, read_capabilities(f[4]));
  QF_TRY(idi, read_bool(f[5], "identity_incomplete"));
  QF_TRY(capi, read_bool(f[6], "capabilities_incomplete"));
  p.battery = battery;
  p.model_info = std::move(model);
  p.kind = kind;
  p.marketing_name = std::move(name);
  p.capabilities = caps;
  p.identity_incomplete = idi;
  p.capabilities_incomplete = capi;
  return p;
}

// The source is a one-key object whose key names the kind and whose value is the feature index:
// {"Voltage":7} gives Kind::Voltage with index 7. There is no array form.
R<std::optional<BatterySource>> read_source(const Json* j) {
  if (!present(j)) return std::optional<BatterySource>();
  if (!j->is_object() || j->size() != 1) {
    return std::unexpected(refuse("battery source is not a one-key object"));
  }
  const std::string& name = j->begin().key();
  const Json& value = j->begin().value();
  for (std::size_t i = 0; i < battery_source_names.size(); ++i) {
    // The position in `battery_source_names` is cast to `Kind`, so the two must keep the same
    // order. Once the name matches, a bad index is reported as such and not as an unknown source.
    if (battery_source_names[i] != name) continue;
    QF_TRY(index, read_uint<std::uint8_t>(&value, "battery source index"));
    return std::optional<BatterySource>(BatterySource{static_cast<BatterySource::Kind>(i), index});
  }
  return std::unexpected(refuse("unknown battery source"));
}

// The events record itself is required, even when all three indices are null.
R<EventFeatureIndices> read_events(const Json* j) {
  QF_TRY(v, required(j, "events"));
  QF_TRY(f, fields_of(*v, kEventKeys, "events", UnknownKeys::Skip));
  QF_TRY(w, read_opt_uint<std::uint8_t>(f[0], "wireless_status"));
  QF_TRY(u, read_opt_uint<std::uint8_t>(f[1], "unified_battery"));
  QF_TRY(a, read_opt_uint<std::uint8_t>(f[2], "adc_measurement"));
  return EventFeatureIndices{w, u, a};
}

R<PersistedKey> read_key(const Json* j) {
  QF_TRY(v, required(j, "key"));
  // The size is tested before `begin()` is used, because an empty object has no first member. The
  // accepted form is {"Bolt":{"unit_id":[1,2,3,4]}}; a second key beside "Bolt" is refused,
  // whereas an unknown key inside it is skipped.
  if (!v->is_object() || v->size() != 1 || v->begin().key() != "Bolt") {
    return std::unexpected(refuse("key is not a Bolt object"));
  }
  QF_TRY(f, fields_of(v->begin().value(), kBoltKeys, "Bolt", UnknownKeys::Skip));
  QF_TRY(unit, (read_uint_array<4, std::uint8_t>(f[0], "unit_id")));
  return PersistedKey{PersistedKey::Bolt{unit}};
}

// The battery source may be absent. The key, probe and events records must be there.
R<PersistedEntry> read_entry(const Json& v) {
  QF_TRY(f, fields_of(v, kEntryKeys, "entry", UnknownKeys::Skip));
  QF_TRY(key, read_key(f[0]));
  QF_TRY(probe, read_probe(f[1]));
  QF_TRY(source, read_source(f[2]));
  QF_TRY(events, read_events(f[3]));
  return PersistedEntry{key, std::move(probe), source, events};
}

R<ProbeCacheSnapshot> read_snapshot(const Json& v) {
  QF_TRY(f, fields_of(v, kSnapshotKeys, "snapshot", UnknownKeys::Skip));
  QF_TRY(version, read_uint<std::uint32_t>(f[0], "version"));
  QF_TRY(list, required(f[1], "entries"));
  if (!list->is_array()) return std::unexpected(refuse("entries is not an array"));
  ProbeCacheSnapshot snap;
  snap.version = version;
  // One bad entry refuses the whole snapshot, so a caller never gets part of a file. Entries keep
  // the file's order, and two with the same key are both kept.
  for (const auto& e : *list) {
    QF_TRY(entry, read_entry(e));
    snap.entries.push_back(std::move(entry));
  }
  return snap;
}

// ---- The writer -----------------------------------------------------------

// Objects keep their members in insertion order, which is the file's order.
class Writer {
 public:
  // Must be asked before the tree is dumped, because the library's `dump` throws on a string that
  // is not valid UTF-8.
  bool ok() const { return bad_.empty(); }
  const std::string& bad() const { return bad_; }

  Json text(std::string_view s) {
    // Notes the fault and carries on, so the functions that build JSON need no error path of their
    // own. Only the first fault is kept.
    if (!core::text::is_utf8(s) && bad_.empty()) bad_ = "a text is not valid UTF-8";
    return Json(s);
  }
  Json opt_text(const std::optional<std::string>& s) { return s ? text(*s) : Json(); }

 private:
  std::string bad_;
};

// Pairs keys[i] with values[i]. The size comes from the key table, so a key added there without a
// matching value in the caller's list still compiles and is written as false.
template <std::size_t N>
Json flags(const std::array<std::string_view, N>& keys, const std::array<bool, N>& values) {
  Json out = Json::object();
  for (std::size_t i = 0; i < N; ++i) out[keys[i]] = values[i];
  return out;
}

template <class T>
Json opt_number(const std::optional<T>& v) {
  // None becomes null, which `read_opt_uint` turns back into none.
  return v ? Json(*v) : Json();
}

// These names have to match `kModelKeys`: the reader refuses an unknown key in this record and
// requires all of them but serial_number.
Json model_json(Writer& w, const DeviceModelInfo& m) {
  const auto& t = m.transports;
  Json out = Json::object();
  out["entity_count"] = m.entity_count;
  out["serial_number"] = w.opt_text(m.serial_number);
  out["unit_id"] = m.unit_id;
  out["transports"] = flags(kTransportKeys, {t.usb, t.equad, t.btle, t.bluetooth});
  out["model_ids"] = m.model_ids;
  out["extended_model_id"] = m.extended_model_id;
  return out;
}

Json capabilities_json(const Capabilities& c) {
  // Listed in the order of `kCapabilityKeys`, since `flags` pairs them by index.
  return flags(kCapabilityKeys, {c.buttons, c.pointer, c.lighting, c.scroll_inversion, c.hires_wheel, c.thumbwheel,
                                 c.haptic_feedback, c.haptic_panel, c.dpi_gestures, c.fn_lock});
}

Json probe_json(Writer& w, const ProbedFeatures& p) {
  Json out = Json::object();
  // Written first as null, so the key keeps its place in the file whether or not there is a
  // battery.
  out["battery"] = nullptr;
  if (p.battery) {
    // Assigning to a key turns the null into an object. The reference must not be used after
    // another key is added to `out`: the ordered object stores its members in a vector, which may
    // move them as it grows.
    Json& battery = out["battery"];
    battery["percentage"] = p.battery->percentage;
    // The enum value is used directly as an index, so it must lie within the name table.
    battery["level"] = battery_level_names[static_cast<std::size_t>(p.battery->level)];
    battery["status"] = charging_status_names[static_cast<std::size_t>(p.battery->status)];
  }
  out["model_info"] = p.model_info ? model_json(w, *p.model_info) : Json();
  out["kind"] = p.kind ? Json(core::config::name(*p.kind)) : Json();
  out["marketing_name"] = w.opt_text(p.marketing_name);
  out["capabilities"] = p.capabilities ? capabilities_json(*p.capabilities) : Json();
  out["identity_incomplete"] = p.identity_incomplete;
  out["capabilities_incomplete"] = p.capabilities_incomplete;
  return out;
}

Json entry_json(Writer& w, const PersistedEntry& e) {
  Json out = Json::object();
  // Each `[]` on a null value creates an object, so this one line builds the nested form that
  // `read_key` expects.
  out["key"]["Bolt"]["unit_id"] = e.key.bolt.unit_id;
  out["probe"] = probe_json(w, e.probe);
  out["battery"] = nullptr;
  // With a source this gives, for example, {"Adc":9}; without one the null stays.
  if (e.battery) out["battery"][battery_source_names[static_cast<std::size_t>(e.battery->kind)]] = e.battery->index;
  // Taken after the other keys are in place. Adding another key to `out` while `events` is in use
  // could leave the reference dangling.
  Json& events = out["events"];
  events["wireless_status"] = opt_number(e.events.wireless_status);
  events["unified_battery"] = opt_number(e.events.unified_battery);
  events["adc_measurement"] = opt_number(e.events.adc_measurement);
  return out;
}

// ---- Files ----------------------------------------------------------------

std::function<void(SaveStep)>& step_hook() {
  // Created empty on first use and shared by every save in the process. Nothing here locks it, so
  // it should be changed only while no save is running.
  static std::function<void(SaveStep)> hook;
  return hook;
}

std::string sys_error(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

std::expected<void, std::string> save_text(const std::filesystem::path& path, std::string_view text) {
  core::files::ReplaceOptions options;
  options.copy_target_mode = true;
  options.sync_directory = true;
  // The hook is copied for each save, so replacing it affects the next save and not one already
  // under way.
  options.on_step = step_hook();
  auto saved = core::files::replace_file(path, text, options);
  if (saved) return {};
  const auto& e = saved.error();
  // The error's own text is used when no step is named or when it carries a message. Otherwise the
  // text is built as the step's name followed by the system's text for the error code.
  if (e.step.empty() || !e.error.message.empty()) return std::unexpected(e.error.to_string());
  return std::unexpected(sys_error(e.step, e.error.code.value()));
}

// Every failure becomes none, so the caller cannot tell a missing file from one it could not read.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto data = core::files::read_file(path, {.no_follow = true, .regular_only = true});
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace

namespace detail {
// The hook stays in place for later saves until it is replaced; passing an empty function removes
// it.
void set_save_step_hook_for_test(std::function<void(SaveStep)> hook) { step_hook() = std::move(hook); }
}  // namespace detail

std::expected<std::string, std::string> to_json(const ProbeCacheSnapshot& snapshot) {
  Writer w;
  Json out = Json::object();
  // Writes the snapshot's own version, not `kSchemaVersion`, so a snapshot loaded with another
  // version keeps it when saved.
  out["version"] = snapshot.version;
  // The last key added to `out`, which keeps the reference valid while the loop appends.
  Json& entries = out["entries"] = Json::array();
  for (const auto& entry : snapshot.entries) entries.push_back(entry_json(w, entry));
  if (!w.ok()) return std::unexpected(w.bad());
  return out.dump();
}

std::expected<ProbeCacheSnapshot, std::string> from_json(std::string_view bytes) {
  // The parser would skip a byte-order mark; the file format has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("leading byte-order mark"));
  KeyCheck check;
  // The `true` asks for strict parsing, so text after the closing brace is refused, and the last
  // `false` keeps comments an error. This pass runs before any tree is built, so the depth limit
  // applies first.
  const bool parsed = Json::sax_parse(bytes, &check, Json::input_format_t::json, true, false);
  if (!parsed) return std::unexpected(check.error.empty() ? std::string("not JSON") : check.error);
  // Exceptions are off here, so a failure would give a discarded value instead of throwing, and
  // `fields_of` would refuse that as not being an object.
  const Json tree = Json::parse(bytes, nullptr, false, false);
  // `tree` has to outlive this call, because the readers hold pointers into it. The snapshot holds
  // copies and does not depend on it afterwards.
  auto snap = read_snapshot(tree);
  if (!snap) return std::unexpected(snap.error().why);
  return std::move(*snap);
}

ProbeCacheSnapshot FileProbeCacheStore::load() const {
  auto data = read_file(path_);
  // A file that is not there is normal on a first run, so this path logs nothing. Only content
  // that was read and then refused gives the warning below.
  if (!data) return ProbeCacheSnapshot{};
  auto snap = from_json(*data);
  if (!snap) {
    QF_WARN(kTarget, "probe cache unreadable — starting cold",
            {{"path", core::text::debug_quote(core::text::lossy_utf8(path_.string()))}});
    return ProbeCacheSnapshot{};
  }
  return std::move(*snap);
}

std::expected<void, std::string> FileProbeCacheStore::save(const ProbeCacheSnapshot& snapshot) const {
  // The path may hold bytes that are not UTF-8, so it is converted for the message; the file
  // itself is opened with the original path.
  auto prefix = [&](const std::string& why) {
    return fmt::format("{}: {}", core::text::lossy_utf8(path_.string()), why);
  };
  // The text is complete before the file is touched, so a snapshot that cannot be written as JSON
  // leaves the existing file as it was.
  auto text = to_json(snapshot);
  if (!text) return std::unexpected(prefix(text.error()));
  auto saved = save_text(path_, *text);
  if (!saved) return std::unexpected(prefix(saved.error()));
  return {};
}

// The result may be null, so callers must check it before loading or saving.
std::shared_ptr<ProbeCacheStore> default_store() {
  auto dir = core::paths::data_dir();
  if (!dir) {
    QF_WARN(kTarget, "no data dir — probe cache is memory-only", {{"error", std::string(core::paths::kNoHomeText)}});
    return nullptr;
  }
  return std::make_shared<FileProbeCacheStore>(*dir / std::string(kFileName));
}

}  // namespace quillfen::hid::probe_cache

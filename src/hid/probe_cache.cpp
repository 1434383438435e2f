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

// ---- The reader's tree ----------------------------------------------------

struct Member;

struct Json {
  enum class Kind : std::uint8_t { Null, Bool, UInt, BadNumber, Str, Arr, Obj };
  Kind kind = Kind::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::string s;
  std::vector<Json> arr;
  // Not std::pair: a pair of a type still incomplete here is ill-formed,
  // which clang refuses.
  std::vector<Member> obj;
};

struct Member {
  std::string first;
  Json second;
};

struct Refused {
  std::string why;
};

// Builds the tree, refusing duplicate keys and too deep nesting; keeps
// negative numbers, fractions and exponents as values no field accepts.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  Json root;
  std::string error;

  bool null() { return put(Json{}); }
  bool boolean(bool v) {
    Json j;
    j.kind = Json::Kind::Bool;
    j.b = v;
    return put(std::move(j));
  }
  bool number_integer(json::number_integer_t) { return bad_number(); }
  bool number_unsigned(json::number_unsigned_t v) {
    Json j;
    j.kind = Json::Kind::UInt;
    j.u = v;
    return put(std::move(j));
  }
  bool number_float(json::number_float_t, const std::string&) { return bad_number(); }
  bool string(std::string& v) {
    Json j;
    j.kind = Json::Kind::Str;
    j.s = std::move(v);
    return put(std::move(j));
  }
  bool binary(json::binary_t&) { return fail("binary value"); }
  bool start_object(std::size_t) { return open(Json::Kind::Obj); }
  bool key(std::string& k) {
    auto& o = stack_.back()->obj;
    for (const auto& [name, _] : o) {
      if (name == k) return fail(fmt::format("duplicate key {}", core::text::debug_quote(k)));
    }
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Json::Kind::Arr); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    return fail(e.what());
  }

 private:
  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  bool bad_number() {
    Json j;
    j.kind = Json::Kind::BadNumber;
    return put(std::move(j));
  }
  Json* place(Json j) {
    if (stack_.empty()) {
      if (placed_root_) return nullptr;
      placed_root_ = true;
      root = std::move(j);
      return &root;
    }
    Json* top = stack_.back();
    if (top->kind == Json::Kind::Arr) {
      top->arr.push_back(std::move(j));
      return &top->arr.back();
    }
    top->obj.push_back(Member{std::move(pending_key_), std::move(j)});
    return &top->obj.back().second;
  }
  bool put(Json j) { return place(std::move(j)) != nullptr; }
  bool open(Json::Kind kind) {
    if (stack_.size() >= kMaxDepth) return fail("nesting too deep");
    Json j;
    j.kind = kind;
    Json* at = place(std::move(j));
    if (!at) return false;
    stack_.push_back(at);
    return true;
  }

  // Children are appended only to the innermost open value, so pointers to
  // the open values stay valid.
  std::vector<Json*> stack_;
  std::string pending_key_;
  bool placed_root_ = false;
};

// ---- Schema reading -------------------------------------------------------

template <class T>
using R = std::expected<T, Refused>;

Refused refuse(std::string why) { return Refused{std::move(why)}; }

enum class UnknownKeys : std::uint8_t { Skip, Refuse };

// The values of a record's fields (null pointer: key missing), from its
// object form or its array form.
R<std::vector<const Json*>> fields_of(const Json& v, std::span<const std::string_view> names, std::string_view record,
                                      UnknownKeys unknown, std::size_t min_array = SIZE_MAX) {
  std::vector<const Json*> out(names.size(), nullptr);
  if (v.kind == Json::Kind::Obj) {
    for (const auto& [k, val] : v.obj) {
      auto it = std::find(names.begin(), names.end(), k);
      if (it == names.end()) {
        if (unknown == UnknownKeys::Refuse) return std::unexpected(refuse(fmt::format("unknown key {} in {}", k, record)));
        continue;
      }
      out[static_cast<std::size_t>(it - names.begin())] = &val;
    }
    return out;
  }
  if (v.kind == Json::Kind::Arr) {
    const std::size_t min = std::min(min_array, names.size());
    if (v.arr.size() < min || v.arr.size() > names.size()) {
      return std::unexpected(refuse(fmt::format("{} array of {} values", record, v.arr.size())));
    }
    for (std::size_t i = 0; i < v.arr.size(); ++i) out[i] = &v.arr[i];
    return out;
  }
  return std::unexpected(refuse(fmt::format("{} is not an object", record)));
}

bool present(const Json* j) { return j && j->kind != Json::Kind::Null; }

R<const Json*> required(const Json* j, std::string_view name) {
  if (!present(j)) return std::unexpected(refuse(fmt::format("{} missing", name)));
  return j;
}

template <class U>
R<U> read_uint(const Json* j, std::string_view name) {
  auto r = required(j, name);
  if (!r) return std::unexpected(r.error());
  if ((*r)->kind != Json::Kind::UInt || (*r)->u > std::numeric_limits<U>::max()) {
    return std::unexpected(refuse(fmt::format("{} is not an integer in range", name)));
  }
  return static_cast<U>((*r)->u);
}

template <class U>
R<std::optional<U>> read_opt_uint(const Json* j, std::string_view name) {
  if (!present(j)) return std::optional<U>();
  auto v = read_uint<U>(j, name);
  if (!v) return std::unexpected(v.error());
  return std::optional<U>(*v);
}

R<bool> read_bool(const Json* j, std::string_view name) {
  auto r = required(j, name);
  if (!r) return std::unexpected(r.error());
  if ((*r)->kind != Json::Kind::Bool) return std::unexpected(refuse(fmt::format("{} is not a boolean", name)));
  return (*r)->b;
}

R<std::optional<std::string>> read_opt_text(const Json* j, std::string_view name) {
  if (!present(j)) return std::optional<std::string>();
  if (j->kind != Json::Kind::Str) return std::unexpected(refuse(fmt::format("{} is not a string", name)));
  if (!core::text::is_utf8(j->s)) return std::unexpected(refuse(fmt::format("{} is not UTF-8", name)));
  return std::optional<std::string>(j->s);
}

template <std::size_t N, class U>
R<std::array<U, N>> read_uint_array(const Json* j, std::string_view name) {
  auto r = required(j, name);
  if (!r) return std::unexpected(r.error());
  if ((*r)->kind != Json::Kind::Arr || (*r)->arr.size() != N) {
    return std::unexpected(refuse(fmt::format("{} is not an array of {}", name, N)));
  }
  std::array<U, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    auto v = read_uint<U>(&(*r)->arr[i], name);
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
  if (v.kind == Json::Kind::Str) {
    text = &v.s;
  } else if (v.kind == Json::Kind::Obj && v.obj.size() == 1 && v.obj[0].second.kind == Json::Kind::Null) {
    text = &v.obj[0].first;
  }
  if (text) {
    for (std::size_t i = 0; i < N; ++i) {
      if (names[i] == *text) return static_cast<E>(i);
    }
  }
  return std::unexpected(refuse(fmt::format("{} is not a known value", name)));
}

#define QF_TRY(var, expr)                               \
  auto var##_r = (expr);                                \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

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
  QF_TRY(f, fields_of(*j, kCapabilityKeys, "capabilities", UnknownKeys::Refuse, 4));
  std::array<bool, 10> flags{};
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (i >= 4 && !present(f[i])) continue;
    QF_TRY(b, read_bool(f[i], kCapabilityKeys[i]));
    flags[i] = b;
  }
  return std::optional<Capabilities>(Capabilities{flags[0], flags[1], flags[2], flags[3], flags[4], flags[5],
                                                  flags[6], flags[7], flags[8], flags[9]});
}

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

R<std::optional<BatteryInfo>> read_battery_info(const Json* j) {
  if (!present(j)) return std::optional<BatteryInfo>();
  QF_TRY(f, fields_of(*j, kBatteryKeys, "battery", UnknownKeys::Skip));
  QF_TRY(pct, read_uint<std::uint8_t>(f[0], "percentage"));
  QF_TRY(level, (read_enum<BatteryLevel>(f[1], battery_level_names, "level")));
  QF_TRY(status, (read_enum<ChargingStatus>(f[2], charging_status_names, "status")));
  return std::optional<BatteryInfo>(BatteryInfo{pct, level, status});
}

R<std::optional<DeviceKind>> read_kind(const Json* j) {
  if (!present(j)) return std::optional<DeviceKind>();
  QF_TRY(k, (read_enum<DeviceKind>(j, core::config::device_kind_names, "kind")));
  return std::optional<DeviceKind>(k);
}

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

R<std::optional<BatterySource>> read_source(const Json* j) {
  if (!present(j)) return std::optional<BatterySource>();
  if (j->kind != Json::Kind::Obj || j->obj.size() != 1) {
    return std::unexpected(refuse("battery source is not a one-key object"));
  }
  const auto& [name, value] = j->obj[0];
  for (std::size_t i = 0; i < battery_source_names.size(); ++i) {
    if (battery_source_names[i] != name) continue;
    QF_TRY(index, read_uint<std::uint8_t>(&value, "battery source index"));
    return std::optional<BatterySource>(BatterySource{static_cast<BatterySource::Kind>(i), index});
  }
  return std::unexpected(refuse("unknown battery source"));
}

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
  if (v->kind != Json::Kind::Obj || v->obj.size() != 1 || v->obj[0].first != "Bolt") {
    return std::unexpected(refuse("key is not a Bolt object"));
  }
  QF_TRY(f, fields_of(v->obj[0].second, kBoltKeys, "Bolt", UnknownKeys::Skip));
  QF_TRY(unit, (read_uint_array<4, std::uint8_t>(f[0], "unit_id")));
  return PersistedKey{PersistedKey::Bolt{unit}};
}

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
  if (list->kind != Json::Kind::Arr) return std::unexpected(refuse("entries is not an array"));
  ProbeCacheSnapshot snap;
  snap.version = version;
  for (const auto& e : list->arr) {
    QF_TRY(entry, read_entry(e));
    snap.entries.push_back(std::move(entry));
  }
  return snap;
}

// ---- The writer -----------------------------------------------------------

class Writer {
 public:
  Writer() { out_.reserve(128); }
  std::string take() { return std::move(out_); }
  bool ok() const { return bad_.empty(); }
  const std::string& bad() const { return bad_; }

  void raw(std::string_view s) { out_ += s; }
  void key(std::string_view k) {
    text(k);
    out_ += ':';
  }
  void null() { out_ += "null"; }
  void boolean(bool b) { out_ += b ? "true" : "false"; }
  void number(std::uint64_t v) { fmt::format_to(std::back_inserter(out_), "{}", v); }
  void text(std::string_view s) {
    if (!core::text::is_utf8(s) && bad_.empty()) bad_ = "a text is not valid UTF-8";
    out_ += '"';
    for (char c : s) {
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            fmt::format_to(std::back_inserter(out_), "\\u{:04x}", static_cast<unsigned>(c));
          } else {
            out_ += c;
          }
      }
    }
    out_ += '"';
  }
  template <class C>
  void numbers(const C& c) {
    out_ += '[';
    bool first = true;
    for (auto v : c) {
      if (!first) out_ += ',';
      first = false;
      number(v);
    }
    out_ += ']';
  }
  void opt_text(const std::optional<std::string>& s) { s ? text(*s) : null(); }
  void opt_number(const std::optional<std::uint8_t>& v) { v ? number(*v) : null(); }

 private:
  std::string out_;
  std::string bad_;
};

void write_model(Writer& w, const DeviceModelInfo& m) {
  w.raw("{");
  w.key("entity_count");
  w.number(m.entity_count);
  w.raw(",");
  w.key("serial_number");
  w.opt_text(m.serial_number);
  w.raw(",");
  w.key("unit_id");
  w.numbers(m.unit_id);
  w.raw(",");
  w.key("transports");
  w.raw("{");
  const std::array<bool, 4> t{m.transports.usb, m.transports.equad, m.transports.btle, m.transports.bluetooth};
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i) w.raw(",");
    w.key(kTransportKeys[i]);
    w.boolean(t[i]);
  }
  w.raw("},");
  w.key("model_ids");
  w.numbers(m.model_ids);
  w.raw(",");
  w.key("extended_model_id");
  w.number(m.extended_model_id);
  w.raw("}");
}

void write_caps(Writer& w, const Capabilities& c) {
  const std::array<bool, 10> f{c.buttons,    c.pointer,         c.lighting,     c.scroll_inversion, c.hires_wheel,
                               c.thumbwheel, c.haptic_feedback, c.haptic_panel, c.dpi_gestures,     c.fn_lock};
  w.raw("{");
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i) w.raw(",");
    w.key(kCapabilityKeys[i]);
    w.boolean(f[i]);
  }
  w.raw("}");
}

void write_probe(Writer& w, const ProbedFeatures& p) {
  w.raw("{");
  w.key("battery");
  if (p.battery) {
    w.raw("{");
    w.key("percentage");
    w.number(p.battery->percentage);
    w.raw(",");
    w.key("level");
    w.text(battery_level_names[static_cast<std::size_t>(p.battery->level)]);
    w.raw(",");
    w.key("status");
    w.text(charging_status_names[static_cast<std::size_t>(p.battery->status)]);
    w.raw("}");
  } else {
    w.null();
  }
  w.raw(",");
  w.key("model_info");
  p.model_info ? write_model(w, *p.model_info) : w.null();
  w.raw(",");
  w.key("kind");
  p.kind ? w.text(core::config::name(*p.kind)) : w.null();
  w.raw(",");
  w.key("marketing_name");
  w.opt_text(p.marketing_name);
  w.raw(",");
  w.key("capabilities");
  p.capabilities ? write_caps(w, *p.capabilities) : w.null();
  w.raw(",");
  w.key("identity_incomplete");
  w.boolean(p.identity_incomplete);
  w.raw(",");
  w.key("capabilities_incomplete");
  w.boolean(p.capabilities_incomplete);
  w.raw("}");
}

void write_entry(Writer& w, const PersistedEntry& e) {
  w.raw("{");
  w.key("key");
  w.raw("{");
  w.key("Bolt");
  w.raw("{");
  w.key("unit_id");
  w.numbers(e.key.bolt.unit_id);
  w.raw("}},");
  w.key("probe");
  write_probe(w, e.probe);
  w.raw(",");
  w.key("battery");
  if (e.battery) {
    w.raw("{");
    w.key(battery_source_names[static_cast<std::size_t>(e.battery->kind)]);
    w.number(e.battery->index);
    w.raw("}");
  } else {
    w.null();
  }
  w.raw(",");
  w.key("events");
  w.raw("{");
  w.key("wireless_status");
  w.opt_number(e.events.wireless_status);
  w.raw(",");
  w.key("unified_battery");
  w.opt_number(e.events.unified_battery);
  w.raw(",");
  w.key("adc_measurement");
  w.opt_number(e.events.adc_measurement);
  w.raw("}}");
}

// ---- Files ----------------------------------------------------------------

std::function<void(SaveStep)>& step_hook() {
  static std::function<void(SaveStep)> hook;
  return hook;
}

std::string sys_error(std::string_view what, int err) { return fmt::format("{}: {}", what, std::strerror(err)); }

std::expected<void, std::string> save_text(const std::filesystem::path& path, std::string_view text) {
  core::files::ReplaceOptions options;
  options.copy_target_mode = true;
  options.sync_directory = true;
  options.on_step = step_hook();
  auto saved = core::files::replace_file(path, text, options);
  if (saved) return {};
  const auto& e = saved.error();
  if (e.step.empty() || !e.error.message.empty()) return std::unexpected(e.error.to_string());
  return std::unexpected(sys_error(e.step, e.error.code.value()));
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  auto data = core::files::read_file(path, {.no_follow = true, .regular_only = true});
  if (!data) return std::nullopt;
  return std::move(*data);
}

}  // namespace

namespace detail {
void set_save_step_hook_for_test(std::function<void(SaveStep)> hook) { step_hook() = std::move(hook); }
}  // namespace detail

std::expected<std::string, std::string> to_json(const ProbeCacheSnapshot& snapshot) {
  Writer w;
  w.raw("{");
  w.key("version");
  w.number(snapshot.version);
  w.raw(",");
  w.key("entries");
  w.raw("[");
  for (std::size_t i = 0; i < snapshot.entries.size(); ++i) {
    if (i) w.raw(",");
    write_entry(w, snapshot.entries[i]);
  }
  w.raw("]}");
  if (!w.ok()) return std::unexpected(w.bad());
  return w.take();
}

std::expected<ProbeCacheSnapshot, std::string> from_json(std::string_view bytes) {
  // The parser would skip a byte-order mark; the file format has none.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::unexpected(std::string("leading byte-order mark"));
  TreeBuilder tree;
  const bool parsed = nlohmann::json::sax_parse(bytes, &tree, nlohmann::json::input_format_t::json, true, false);
  if (!parsed) return std::unexpected(tree.error.empty() ? std::string("not JSON") : tree.error);
  auto snap = read_snapshot(tree.root);
  if (!snap) return std::unexpected(snap.error().why);
  return std::move(*snap);
}

ProbeCacheSnapshot FileProbeCacheStore::load() const {
  auto data = read_file(path_);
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
  auto prefix = [&](const std::string& why) {
    return fmt::format("{}: {}", core::text::lossy_utf8(path_.string()), why);
  };
  auto text = to_json(snapshot);
  if (!text) return std::unexpected(prefix(text.error()));
  auto saved = save_text(path_, *text);
  if (!saved) return std::unexpected(prefix(saved.error()));
  return {};
}

std::shared_ptr<ProbeCacheStore> default_store() {
  auto dir = core::paths::data_dir();
  if (!dir) {
    QF_WARN(kTarget, "no data dir — probe cache is memory-only", {{"error", std::string(core::paths::kNoHomeText)}});
    return nullptr;
  }
  return std::make_shared<FileProbeCacheStore>(*dir / std::string(kFileName));
}

}  // namespace quillfen::hid::probe_cache

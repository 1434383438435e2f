/*
 * Reads a device's identity from TOML: its names and kind, model information, capabilities and
 * light ranges. Constant field tables describe each record, and a reader per type passes its table
 * to toml::read_record with a callback that switches on the field index and calls the reader of
 * the nested type. Records can be written as a table or as an array of values, and two of them
 * need different field rules for each form. Light ranges get a further check of their numbers once
 * all four parts are read. A result is returned only if the whole read succeeded.
 */
#include "core/config/device_identity.hpp"

#include <fmt/format.h>

namespace quillfen::core::config {

namespace {

using toml::Need;

// Shared ending of the record readers: the error if there is one, else the filled value. Callers
// must pass `out` through std::move, since an lvalue would deduce T as a reference, which
// std::expected cannot hold.
template <class T>
std::expected<T, toml::Error> finish(std::expected<void, toml::Error>&& done, T&& out) {
  if (!done) return std::unexpected(std::move(done.error()));
  return std::forward<T>(out);
}

// Reads exactly N integers of type T. `expecting` is the wording handed to read_fixed_seq, so it
// must state the same length as N; the two are not tied together by the compiler.
template <class T, std::size_t N>
std::expected<std::array<T, N>, toml::Error> read_int_array(const toml::Value& v, std::string_view expecting) {
  std::array<T, N> out{};
  auto done = toml::read_fixed_seq(v, N, expecting, [&](std::size_t i, const toml::Value& e) {
    return toml::assign(out[i], toml::read_integer<T>(e));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

// All four are required: a table that names just the transport in use does not count the others as
// false.
constexpr toml::Field kTransportFields[] = {
    {"usb", Need::Required}, {"equad", Need::Required}, {"btle", Need::Required}, {"bluetooth", Need::Required}};
constexpr toml::Record kTransportRecord{"struct DeviceTransports", kTransportFields};

// The array form needs all six, the serial number included.
constexpr toml::Field kModelTableFields[] = {{"entity_count", Need::Required}, {"serial_number", Need::Optional},
                                             {"unit_id", Need::Required},      {"transports", Need::Required},
                                             {"model_ids", Need::Required},    {"extended_model_id", Need::Required}};
// Array elements are matched by position, so the serial number cannot be skipped: it holds index
// 1, and without it unit_id would slide from index 2 into its place.
constexpr toml::Field kModelArrayFields[] = {{"entity_count", Need::Required}, {"serial_number", Need::Required},
                                             {"unit_id", Need::Required},      {"transports", Need::Required},
                                             {"model_ids", Need::Required},    {"extended_model_id", Need::Required}};
constexpr toml::Record kModelTableRecord{"struct DeviceModelInfo", kModelTableFields};
constexpr toml::Record kModelArrayRecord{"struct DeviceModelInfo", kModelArrayFields};

// The first four keys must be present. The other six carry no Need::Required, so a table without
// them still loads and they keep the initial values of Capabilities.
constexpr toml::Field kCapabilityFields[] = {{"buttons", Need::Required},
                                             {"pointer", Need::Required},
                                             {"lighting", Need::Required},
                                             {"scroll_inversion", Need::Required},
                                             {"hires_wheel"},
                                             {"thumbwheel"},
                                             {"haptic_feedback"},
                                             {"haptic_panel"},
                                             {"dpi_gestures"},
                                             {"fn_lock"}};
constexpr toml::Record kCapabilityRecord{"struct Capabilities", kCapabilityFields};

// In the array form a range cannot be left out.
constexpr toml::Field kLightCapTableFields[] = {
    {"power", Need::Required}, {"brightness"}, {"temperature"}, {"color"}, {"zones"}};
// Only the two ranges are stricter than in the table form; `color` and `zones` come last and have
// the same need in both.
constexpr toml::Field kLightCapArrayFields[] = {
    {"power", Need::Required}, {"brightness", Need::Required}, {"temperature", Need::Required}, {"color"}, {"zones"}};
constexpr toml::Record kLightCapTableRecord{"struct LightCapabilities", kLightCapTableFields};
constexpr toml::Record kLightCapArrayRecord{"struct LightCapabilities", kLightCapArrayFields};

// All four are required, so LightValueRange::from_raw is not reached with a part left at its
// initial value.
constexpr toml::Field kRangeFields[] = {
    {"min", Need::Required}, {"max", Need::Required}, {"step", Need::Required}, {"unit", Need::Required}};
constexpr toml::Record kRangeRecord{"struct RawLightValueRange", kRangeFields};

// `capabilities` is optional: a file that leaves it out must still load.
constexpr toml::Field kIdentityFields[] = {
    {"display_name", Need::Required}, {"model_info"}, {"codename"},         {"kind", Need::Required}, {"capabilities"},
    {"light_capabilities"},           {"driver_id"},  {"registry_model_id"}};
constexpr toml::Record kIdentityRecord{"struct DeviceIdentity", kIdentityFields};

// The table and array forms of a record name the same fields in the same
// order, so one name lookup serves both.
constexpr bool same_names(std::span<const toml::Field> a, std::span<const toml::Field> b) {
  // Must come first: the loop indexes `b` with positions of `a`.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].name != b[i].name) return false;
  }
  return true;
}
// model_field looks names up in the table list, yet its indices are also used when the array
// record is read. If the lists differed in order, an array element would be stored in the wrong
// member; this stops the build instead. At present "unit_id" is index 2 in both. The assertion
// below guards light_cap_field in the same way.
static_assert(same_names(kModelTableFields, kModelArrayFields));
static_assert(same_names(kLightCapTableFields, kLightCapArrayFields));

// These lookups run at compile time so that the switches below can use key names as case labels.
// Each must search the list behind the record its reader uses, because an index means nothing in
// another list.
consteval std::size_t transport_field(std::string_view key) { return toml::field_index(kTransportFields, key); }
consteval std::size_t model_field(std::string_view key) { return toml::field_index(kModelTableFields, key); }
consteval std::size_t capability_field(std::string_view key) { return toml::field_index(kCapabilityFields, key); }
consteval std::size_t range_field(std::string_view key) { return toml::field_index(kRangeFields, key); }
consteval std::size_t light_cap_field(std::string_view key) { return toml::field_index(kLightCapTableFields, key); }
consteval std::size_t identity_field(std::string_view key) { return toml::field_index(kIdentityFields, key); }

}  // namespace

// Each message uses just the numbers its kind needs, and from_raw sets the others to 0. For 10 to
// 95 with step 10 the text is "light range 10..=95 is not aligned to step 10".
std::string LightRangeError::to_string() const {
  switch (kind) {
    case Kind::MinAboveMax: return fmt::format("light range minimum {} is greater than maximum {}", min, max);
    case Kind::ZeroStep: return "light range step must be non-zero";
    case Kind::Misaligned: return fmt::format("light range {}..={} is not aligned to step {}", min, max, step);
    case Kind::PercentAbove100: return fmt::format("percentage light range {}..={} exceeds 0..=100", min, max);
  }
  // Reached only if `kind` holds a value outside the cases above; the function still has to return
  // a string.
  return {};
}

std::expected<LightValueRange, LightRangeError> LightValueRange::from_raw(RawLightValueRange raw) {
  using K = LightRangeError::Kind;
  // Comes first because the later checks rely on min <= max; otherwise the subtraction below would
  // not give the width of the range. Equal ends are accepted.
  if (raw.max < raw.min) return std::unexpected(LightRangeError{K::MinAboveMax, raw.min, raw.max, 0});
  // Has to precede the remainder below, which would divide by zero.
  if (raw.step == 0) return std::unexpected(LightRangeError{K::ZeroStep, 0, 0, 0});
  // The width must be a whole number of steps, so that stepping up from the minimum lands on the
  // maximum. 2000 to 6500 has width 4500: step 100 leaves 0 and passes, step 400 leaves 100 and is
  // refused. The minimum itself need not be a multiple: 5 to 25 with step 10 passes.
  if ((raw.max - raw.min) % raw.step != 0) {
    return std::unexpected(LightRangeError{K::Misaligned, raw.min, raw.max, raw.step});
  }
  // Testing the maximum is enough, since the minimum is already known not to exceed it. Other
  // units have no upper limit here.
  if (raw.unit == LightUnit::Percent && raw.max > 100) {
    return std::unexpected(LightRangeError{K::PercentAbove100, raw.min, raw.max, 0});
  }
  return LightValueRange(raw);
}

// The position of the matched name is cast straight to the enum, so device_kind_names must list
// the names in the order of the enumerator values. Reordering just one of them would give wrong
// kinds without an error.
std::expected<DeviceKind, toml::Error> read_device_kind(const toml::Value& v) {
  auto i = toml::read_unit_variant(v, device_kind_names);
  if (!i) return std::unexpected(std::move(i.error()));
  return static_cast<DeviceKind>(*i);
}

std::expected<LightUnit, toml::Error> read_light_unit(const toml::Value& v) {
  auto i = toml::read_unit_variant(v, light_unit_names);
  if (!i) return std::unexpected(std::move(i.error()));
  // Relies on light_unit_names and LightUnit having the same order, as for the device kind.
  return static_cast<LightUnit>(*i);
}

std::expected<DeviceTransports, toml::Error> read_device_transports(const toml::Value& v) {
  DeviceTransports out;
  auto done = toml::read_record(v, kTransportRecord, [&](std::size_t f, const toml::Value& fv) {
    switch (f) {
      case transport_field("usb"): return toml::assign(out.usb, toml::read_bool(fv));
      case transport_field("equad"): return toml::assign(out.equad, toml::read_bool(fv));
      case transport_field("btle"): return toml::assign(out.btle, toml::read_bool(fv));
      case transport_field("bluetooth"): return toml::assign(out.bluetooth, toml::read_bool(fv));
    }
    return toml::unread_field(fv);
  });
  return finish(std::move(done), std::move(out));
}

std::expected<DeviceModelInfo, toml::Error> read_device_model_info(const toml::Value& v) {
  DeviceModelInfo out;
  // The form of the value picks the rules: an array must include the serial number, a table may
  // leave it out. The switch below serves both.
  const toml::Record& rec = v.kind() == toml::Kind::Array ? kModelArrayRecord : kModelTableRecord;
  auto done = toml::read_record(v, rec, [&](std::size_t f, const toml::Value& fv) -> std::expected<void, toml::Error> {
    switch (f) {
      case model_field("entity_count"): return toml::assign(out.entity_count, toml::read_integer<std::uint8_t>(fv));
      case model_field("serial_number"): return toml::assign(out.serial_number, toml::read_string(fv));
      case model_field("unit_id"):
        return toml::assign(out.unit_id, read_int_array<std::uint8_t, 4>(fv, "an array of length 4"));
      case model_field("transports"): return toml::assign(out.transports, read_device_transports(fv));
      case model_field("model_ids"):
        return toml::assign(out.model_ids, read_int_array<std::uint16_t, 3>(fv, "an array of length 3"));
      case model_field("extended_model_id"):
        return toml::assign(out.extended_model_id, toml::read_integer<std::uint8_t>(fv));
    }
    return toml::unread_field(fv);
  });
  return finish(std::move(done), std::move(out));
}

std::expected<Capabilities, toml::Error> read_capabilities(const toml::Value& v) {
  Capabilities out;
  auto done = toml::read_record(v, kCapabilityRecord, [&](std::size_t f, const toml::Value& fv) {
    switch (f) {
      case capability_field("buttons"): return toml::assign(out.buttons, toml::read_bool(fv));
      case capability_field("pointer"): return toml::assign(out.pointer, toml::read_bool(fv));
      case capability_field("lighting"): return toml::assign(out.lighting, toml::read_bool(fv));
      case capability_field("scroll_inversion"): return toml::assign(out.scroll_inversion, toml::read_bool(fv));
      case capability_field("hires_wheel"): return toml::assign(out.hires_wheel, toml::read_bool(fv));
      case capability_field("thumbwheel"): return toml::assign(out.thumbwheel, toml::read_bool(fv));
      case capability_field("haptic_feedback"): return toml::assign(out.haptic_feedback, toml::read_bool(fv));
      case capability_field("haptic_panel"): return toml::assign(out.haptic_panel, toml::read_bool(fv));
      case capability_field("dpi_gestures"): return toml::assign(out.dpi_gestures, toml::read_bool(fv));
      case capability_field("fn_lock"): return toml::assign(out.fn_lock, toml::read_bool(fv));
    }
    return toml::unread_field(fv);
  });
  return finish(std::move(done), std::move(out));
}

std::expected<LightValueRange, toml::Error> read_light_value_range(const toml::Value& v) {
  // Collected raw first, because table keys may come in any order and `max` can arrive before
  // `min`; the numbers are compared only once the record is complete.
  RawLightValueRange raw;
  auto done =
      toml::read_record(v, kRangeRecord, [&](std::size_t f, const toml::Value& fv) -> std::expected<void, toml::Error> {
        switch (f) {
          case range_field("min"): return toml::assign(raw.min, toml::read_integer<std::uint16_t>(fv));
          case range_field("max"): return toml::assign(raw.max, toml::read_integer<std::uint16_t>(fv));
          case range_field("step"): return toml::assign(raw.step, toml::read_integer<std::uint16_t>(fv));
          case range_field("unit"): return toml::assign(raw.unit, read_light_unit(fv));
        }
        return toml::unread_field(fv);
      });
  if (!done) return std::unexpected(std::move(done.error()));
  auto range = LightValueRange::from_raw(raw);
  // The broken rule can involve several keys, so the error is made from the range value as a whole
  // and not from one of its fields.
  if (!range) return std::unexpected(v.custom(range.error().to_string()));
  return *range;
}

std::expected<LightCapabilities, toml::Error> read_light_capabilities(const toml::Value& v) {
  LightCapabilities out;
  // As with the model information, the form decides which needs apply: a table may omit
  // `brightness` or `temperature`, an array may not.
  const toml::Record& rec = v.kind() == toml::Kind::Array ? kLightCapArrayRecord : kLightCapTableRecord;
  auto done = toml::read_record(v, rec, [&](std::size_t f, const toml::Value& fv) -> std::expected<void, toml::Error> {
    switch (f) {
      case light_cap_field("power"): return toml::assign(out.power, toml::read_bool(fv));
      case light_cap_field("brightness"): return toml::assign(out.brightness, read_light_value_range(fv));
      case light_cap_field("temperature"): return toml::assign(out.temperature, read_light_value_range(fv));
      case light_cap_field("color"): return toml::assign(out.color, toml::read_bool(fv));
      case light_cap_field("zones"): return toml::assign(out.zones, toml::read_bool(fv));
    }
    return toml::unread_field(fv);
  });
  return finish(std::move(done), std::move(out));
}

std::expected<DeviceIdentity, toml::Error> read_device_identity(const toml::Value& v) {
  DeviceIdentity out;
  auto done = toml::read_record(v, kIdentityRecord,
                                [&](std::size_t f, const toml::Value& fv) -> std::expected<void, toml::Error> {
                                  switch (f) {
                                    case identity_field("display_name"):
                                      return toml::assign(out.display_name, toml::read_string(fv));
                                    case identity_field("model_info"):
                                      // A serial number and unit id are still read and checked
                                      // here; DeviceEntry::from_raw clears them afterwards when
                                      // the identity belongs to a device table.
                                      return toml::assign(out.model_info, read_device_model_info(fv));
                                    case identity_field("codename"):
                                      return toml::assign(out.codename, toml::read_string(fv));
                                    case identity_field("kind"): return toml::assign(out.kind, read_device_kind(fv));
                                    case identity_field("capabilities"):
                                      // Leaving the key out is accepted, but a table that is
                                      // present must hold the four required capabilities, so an
                                      // empty one is an error.
                                      return toml::assign(out.capabilities, read_capabilities(fv));
                                    case identity_field("light_capabilities"):
                                      return toml::assign(out.light_capabilities, read_light_capabilities(fv));
                                    case identity_field("driver_id"):
                                      return toml::assign(out.driver_id, toml::read_string(fv));
                                    case identity_field("registry_model_id"):
                                      return toml::assign(out.registry_model_id, toml::read_string(fv));
                                  }
                                  return toml::unread_field(fv);
                                });
  return finish(std::move(done), std::move(out));
}

}  // namespace quillfen::core::config

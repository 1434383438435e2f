/*
 * Turns requests, responses and the records inside them into bytes and back. A record names its
 * fields once in a `fields` overload, and the generic put and read walk that list, recursing
 * through optionals, lists, variants and results down to the scalar calls on Writer and Reader.
 * Decoding starts at get, which builds a value and fills it with read, except for variants and
 * types with their own specialisation. Types whose wire form differs from their members have
 * hand-written pairs that must mirror each other. For responses, append_frame also puts the
 * transport's length header in front.
 */
#include "ipc/wire.hpp"

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "core/color.hpp"
#include "ipc/envelope.hpp"
#include "ipc/transport.hpp"

namespace quillfen::ipc {

using core::binding::action_ring::RingPosition;
using core::hid::route::DeviceRoute;

namespace codec {

using core::binding::ApplicationTargetWire;
using core::binding::action_ring::RingIcon;
using core::config::Capabilities;
using core::config::DeviceKind;
using core::config::DeviceModelInfo;
using core::config::DeviceTransports;
using core::config::LightCapabilities;
using core::config::LightUnit;
using core::config::LightValueRange;
using core::config::Lighting;
using core::hid::smartshift::AutoDisengage;
using core::hid::smartshift::SmartShiftMode;
using core::hid::smartshift::SmartShiftStatus;
using core::hid::smartshift::SmartShiftThreshold;
using core::hid::smartshift::TunableTorque;
using core::hid::battery::BatteryInfo;
using core::hid::battery::BatteryLevel;
using core::hid::battery::ChargingStatus;
using core::hid::device_error::DeviceOperation;
using core::hid::hidpp_error::ErrorCode;
using core::hid::inventory::PairedDevice;
using core::hid::inventory::RawRoute;
using core::hid::inventory::ReceiverInfo;
using core::hid::inventory::StandaloneDevice;
using core::hid::litra::LitraCommand;
using core::hid::readings::BacklightState;
using core::hid::readings::DpiReading;
using core::hid::readings::FnLockState;
using core::hid::readings::ScrollWheelMode;
using core::hid::readings::WheelTarget;
using core::hid::wheel::WheelResolution;

// Tag counts of the enumerations that travel as tags, from each enum's own constant.
template <class E>
constexpr std::uint32_t enum_count = 0;
// An enum without a line here keeps the count 0 and is stopped at compile time by the
// static_assert in put and read. A new enumerator has to be covered by its count, or the reader's
// bound will leave it out.
template <> constexpr std::uint32_t enum_count<DeviceKind> = core::config::kDeviceKindCount;
template <> constexpr std::uint32_t enum_count<BatteryLevel> = core::hid::battery::kBatteryLevelCount;
template <> constexpr std::uint32_t enum_count<ChargingStatus> = core::hid::battery::kChargingStatusCount;
template <> constexpr std::uint32_t enum_count<LightUnit> = core::config::kLightUnitCount;
template <> constexpr std::uint32_t enum_count<RingPosition> = core::binding::action_ring::ring_position_count;
template <> constexpr std::uint32_t enum_count<RingIcon> = core::binding::action_ring::ring_icon_count;
template <> constexpr std::uint32_t enum_count<InventoryState> = kInventoryStateCount;
template <> constexpr std::uint32_t enum_count<PairingRejection> = kPairingRejectionCount;
template <> constexpr std::uint32_t enum_count<RingRejection> = kRingRejectionCount;
// The pairing header gives ClickMark no count yet: its last mark stands in.
template <> constexpr std::uint32_t enum_count<ClickMark> = static_cast<std::uint32_t>(ClickMark::One) + 1;
template <> constexpr std::uint32_t enum_count<ClientKind> = kClientKindCount;
template <> constexpr std::uint32_t enum_count<DeviceOperation> = core::hid::device_error::kDeviceOperationCount;
template <> constexpr std::uint32_t enum_count<ErrorCode> = core::hid::hidpp_error::kErrorCodeCount;
template <> constexpr std::uint32_t enum_count<SmartShiftMode> = core::hid::smartshift::kSmartShiftModeCount;
template <> constexpr std::uint32_t enum_count<WheelResolution> = core::hid::wheel::kWheelResolutionCount;
template <> constexpr std::uint32_t enum_count<WheelTarget> = core::hid::readings::kWheelTargetCount;
template <> constexpr std::uint32_t enum_count<Sampling> = kSamplingCount;

// Sends the enumerator's numeric value, so the values must run from 0 without gaps for the count
// to be the right bound on reading.
template <class E>
  requires std::is_enum_v<E>
void put(Writer& w, E e) {
  static_assert(enum_count<E> > 0);
  w.tag(static_cast<std::size_t>(e));
}
template <class E>
  requires std::is_enum_v<E>
void read(Reader& r, E& e) {
  static_assert(enum_count<E> > 0);
  // The count is passed to r.tag as the bound, so the cast is meant to see only values that name
  // an enumerator.
  e = static_cast<E>(r.tag(enum_count<E>));
}

// Scalars by their exact type, so that no field converts into another's form.
template <class T, class U>
concept exactly = std::same_as<T, U>;

// T is deduced and must be bool itself, so an integer field can't slip in through a conversion and
// be sent as true or false.
template <exactly<bool> T>
void put(Writer& w, T b) { w.boolean(b); }
template <exactly<bool> T>
void read(Reader& r, T& b) { b = r.boolean(); }
template <exactly<std::uint8_t> T>
void put(Writer& w, T v) { w.byte(v); }
template <exactly<std::uint8_t> T>
void read(Reader& r, T& v) { v = r.byte(); }
// The three widths share one written form. The width matters only on reading, where each type has
// its own Reader call.
template <class T>
  requires exactly<T, std::uint16_t> || exactly<T, std::uint32_t> || exactly<T, std::uint64_t>
void put(Writer& w, T v) { w.varint(v); }
template <exactly<std::uint16_t> T>
void read(Reader& r, T& v) { v = r.u16(); }
template <exactly<std::uint32_t> T>
void read(Reader& r, T& v) { v = r.u32(); }
template <exactly<std::uint64_t> T>
void read(Reader& r, T& v) { v = r.u64(); }
template <exactly<float> T>
void put(Writer& w, T f) { w.f32(f); }
template <exactly<float> T>
void read(Reader& r, T& f) { f = r.f32(); }
void put(Writer& w, const std::string& s) { w.text(s); }
void read(Reader& r, std::string& s) { s = r.text(); }
void put(Writer& w, const WireDuration& d) { w.duration(d); }
void read(Reader& r, WireDuration& d) { d = r.duration(); }

// Byte arrays go as they are; other arrays element by element.
template <std::size_t N>
void put(Writer& w, const std::array<std::uint8_t, N>& a) {
  // No length is sent, because N is part of the type and both ends know it.
  w.raw(a);
}
template <std::size_t N>
void read(Reader& r, std::array<std::uint8_t, N>& a) {
  a = r.raw<N>();
}
template <class T, std::size_t N>
  requires(!std::same_as<T, std::uint8_t>)
void put(Writer& w, const std::array<T, N>& a) {
  // As with byte arrays there is no count: an array of three uint16_t is just three varints in a
  // row.
  for (const auto& e : a) put(w, e);
}
template <class T, std::size_t N>
  requires(!std::same_as<T, std::uint8_t>)
void read(Reader& r, std::array<T, N>& a) {
  for (auto& e : a) read(r, e);
}

// Declared ahead of its definition because the container readers below call get, while get itself
// calls read.
template <class T>
T get(Reader& r);

template <class T>
void put(Writer& w, const std::optional<T>& o) {
  w.marker(o.has_value());
  if (o) put(w, *o);
}
template <class T>
void read(Reader& r, std::optional<T>& o) {
  if (r.marker()) {
    // The value is built by get instead of being read in place, so a type that has only a get
    // specialisation, such as LightValueRange, can be held in an optional.
    o.emplace(get<T>(r));
  } else {
    o.reset();
  }
}

template <class T>
void put(Writer& w, const std::vector<T>& v) {
  // An empty list is still written, as a count of 0. Only a Tail leaves it out.
  w.varint(v.size());
  for (const auto& e : v) put(w, e);
}
template <class T>
void read(Reader& r, std::vector<T>& v) {
  const auto n = r.count();
  v.clear();
  // The count comes from the message before any entry has been read, so the reservation is sized
  // by reserve_for<T> and not by n as it stands.
  v.reserve(reserve_for<T>(n));
  for (std::uint64_t i = 0; i < n; ++i) v.push_back(get<T>(r));
}

template <class K, class V>
void put(Writer& w, const std::map<K, V>& m) {
  // std::map iterates in key order, so equal maps give the same bytes however they were filled.
  w.varint(m.size());
  for (const auto& [k, v] : m) {
    put(w, k);
    put(w, v);
  }
}
template <class K, class V>
void read(Reader& r, std::map<K, V>& m) {
  const auto n = r.count();
  m.clear();
  for (std::uint64_t i = 0; i < n; ++i) {
    // The key is read in a statement of its own because the order in which call arguments are
    // evaluated is not fixed. With both reads inside the call below, the value could be taken from
    // the bytes first.
    auto k = get<K>(r);
    m.insert_or_assign(std::move(k), get<V>(r));  // a repeated key keeps the later entry
  }
}

// A variant whose index is its tag: the tag, then the alternative's fields.
template <class... A>
void put(Writer& w, const std::variant<A...>& v) {
  // The order of a variant's alternatives is therefore part of the wire format, and new ones
  // belong at the end.
  w.tag(v.index());
  std::visit([&w](const auto& alt) { put(w, alt); }, v);
}
template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

// Constructs by position and not by type, so the tag alone decides which alternative results.
template <class V, std::size_t I>
V make_alternative(Reader& r) {
  return V(std::in_place_index<I>, get<std::variant_alternative_t<I, V>>(r));
}
// The alternative `index`, read after its tag; only the first `K` alternatives travel as fields.
template <class V, std::size_t K = std::variant_size_v<V>>
V read_alternative(Reader& r, std::uint32_t index) {
  // Builds a table with one maker per alternative and calls the one at `index`. The index is not
  // checked here: the caller must have bounded it to below K, as get does with the variant's size
  // and the PairingFailure reader with its test against `named`.
  return [&r, index]<std::size_t... I>(std::index_sequence<I...>) {
    using Make = V (*)(Reader&);
    static constexpr Make makers[] = {&make_alternative<V, I>...};
    return makers[index](r);
  }(std::make_index_sequence<K>{});
}
template <class... A>
void read(Reader& r, std::variant<A...>& v) {
  // For variants read delegates to get, while for other types get delegates to read. The
  // is_variant branch in get keeps the two from calling each other forever.
  v = get<std::variant<A...>>(r);
}

// A result: u32 tag 0 and the value, or 1 and the error.
template <class E>
void put(Writer& w, const std::expected<void, E>& e) {
  // With a void value success is the tag 0 alone, so a SetDpi answer that succeeded is tag 4 for
  // the method and then tag 0.
  w.tag(e ? 0 : 1);
  if (!e) put(w, e.error());
}
template <class T, class E>
void put(Writer& w, const std::expected<T, E>& e) {
  w.tag(e ? 0 : 1);
  if (e) {
    put(w, *e);
  } else {
    put(w, e.error());
  }
}
template <class E>
void read(Reader& r, std::expected<void, E>& e) {
  if (r.tag(2) == 0) {
    e = {};
  } else {
    e = std::unexpected(get<E>(r));
  }
}
template <class T, class E>
void read(Reader& r, std::expected<T, E>& e) {
  if (r.tag(2) == 0) {
    // std::expected allows emplace only when the construction can't throw, so a value type used in
    // a Result needs a non-throwing move.
    e.emplace(get<T>(r));
  } else {
    e = std::unexpected(get<E>(r));
  }
}

// Alternatives without members, such as Unit, travel as their tag alone. An empty type must not
// also get a `fields` overload, since this template and the one for records would then match
// equally well and the call would be ambiguous.
template <class T>
  requires std::is_empty_v<T>
void put(Writer&, const T&) {}
template <class T>
  requires std::is_empty_v<T>
void read(Reader&, T&) {}

// A record lists its fields once, in wire order, as `fields(record, f)` calling `f(field...)`;
// writing and reading both walk that list. `S` is the record, const when writing.
template <class S, class T>
concept view_of = std::derived_from<std::remove_const_t<S>, T>;

// Stands in for the real callback when the record concept asks whether a type has a field list. As
// a codec type it also lets argument-dependent lookup find the overloads declared further down.
struct FieldProbe {
  template <class... F>
  void operator()(F&&...) const {}
};
template <class T>
concept record = requires(T& t) { fields(t, FieldProbe{}); };

template <record T>
void put(Writer& w, const T& v) {
  // The comma fold runs from left to right, so the order of the arguments in `fields` is the byte
  // order on the wire.
  fields(v, [&w](const auto&... f) { (put(w, f), ...); });
}
template <record T>
void read(Reader& r, T& v) {
  // Taken as auto&& because a list may pass temporaries such as percent(...) or tail(...) beside
  // plain members. Those wrappers hold a reference, so reading into them still fills the record's
  // own field.
  fields(v, [&r](auto&&... f) { (read(r, f), ...); });
}

// A one-byte code sent as a tag below `N`.
template <std::uint32_t N, class U>
struct BoundedTag {
  // U is const when writing and plain when reading, which lets one field list serve both
  // directions.
  U& code;
};
template <std::uint32_t N, class U>
BoundedTag<N, U> bounded_tag(U& code) {
  return {code};
}
// The bound N is applied on reading only.
template <std::uint32_t N, class U>
void put(Writer& w, BoundedTag<N, U> t) {
  w.tag(t.code);
}
template <std::uint32_t N, class U>
void read(Reader& r, BoundedTag<N, U> t) {
  t.code = static_cast<U>(r.tag(N));
}

// A variant is built straight from its tag, bounded by the number of alternatives. Other types are
// value-initialised and then filled, so they need a default constructor, and members that read
// leaves alone keep their initial values. Types that can't be made this way specialise get.
template <class T>
T get(Reader& r) {
  if constexpr (is_variant<T>::value) {
    return read_alternative<T>(r, r.tag(static_cast<std::uint32_t>(std::variant_size_v<T>)));
  } else {
    T v{};
    read(r, v);
    return v;
  }
}

// ---- core records

template <view_of<DeviceRoute::Bolt> S, class F>
void fields(S& b, F&& f) { f(b.receiver_uid, b.slot); }
template <view_of<DeviceRoute::Unifying> S, class F>
void fields(S& u, F&& f) { f(u.receiver_uid, u.slot); }
template <view_of<DeviceRoute::Direct> S, class F>
void fields(S& d, F&& f) { f(d.vendor_id, d.product_id); }
template <view_of<DeviceRoute::RawHid> S, class F>
void fields(S& h, F&& f) { f(h.vendor_id, h.product_id, h.usage_page, h.usage_id, h.identity); }
// The route is its variant: a tag for the kind of route, then the fields of that kind as listed
// above.
template <view_of<DeviceRoute> S, class F>
void fields(S& route, F&& f) { f(route.value); }

// One byte carries both cases: 255 means permanent and other values are the threshold, so a
// threshold of 16 goes as 0x10.
void put(Writer& w, const AutoDisengage& a) {
  w.byte(a.is_permanent() ? 255 : std::get<SmartShiftThreshold>(a.value).get());
}
// The test for 255 comes before try_new, so the permanent mark is never treated as a threshold.
void read(Reader& r, AutoDisengage& a) {
  const auto b = r.byte();
  if (b == 255) {
    a = AutoDisengage::permanent();
  } else {
    auto t = SmartShiftThreshold::try_new(b);
    // The next line dereferences t, so this relies on fail not returning. A byte that try_new
    // refuses ends the decoding with its error.
    if (!t) Reader::fail(t.error());
    a = AutoDisengage::threshold(*t);
  }
}
// No torque goes as 0, which no torque takes.
void put(Writer& w, const std::optional<TunableTorque>& t) { w.byte(t ? t->get() : 0); }
// Being no template, this pair is preferred to the generic optional, which would add a marker. A
// byte for which from_u8 gives no torque reads as none and not as an error.
void read(Reader& r, std::optional<TunableTorque>& t) { t = TunableTorque::from_u8(r.byte()); }
template <view_of<SmartShiftStatus> S, class F>
void fields(S& s, F&& f) { f(s.mode, s.auto_disengage, s.tunable_torque); }

// A colour travels as hex text, not as three bytes.
void put(Writer& w, const core::color::RgbColor& c) { w.text(c.to_hex()); }
void read(Reader& r, core::color::RgbColor& c) {
  std::string text = r.text();
  std::string_view digits = text;
  // One leading # is optional on the way in, so "#ff8000" and "ff8000" read as the same colour.
  // `digits` only views `text`, which has to stay alive until the error message is built.
  if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  auto color = core::color::RgbColor::parse_hex(digits);
  if (!color) Reader::fail(core::color::invalid_color_error(digits));
  c = *color;
}
// A brightness percentage, refused above 100 on the way in.
template <class U>
struct Percent {
  U& value;
};
// Wraps the field only while the list is walked, so that its put and read are chosen over those of
// a plain byte. The bytes on the wire are the same.
template <class U>
Percent<U> percent(U& value) {
  return {value};
}
template <class U>
void put(Writer& w, Percent<U> p) {
  w.byte(p.value);
}
void read(Reader& r, Percent<std::uint8_t> p) {
  p.value = r.byte();
  // 100 passes and 101 is refused. The field is already set by then, but a failed decoding gives
  // no record back.
  if (p.value > 100) Reader::fail(fmt::format("brightness must be between 0 and 100, got {}", p.value));
}
template <view_of<Lighting> S, class F>
void fields(S& l, F&& f) { f(l.enabled, l.color, percent(l.brightness)); }

template <view_of<LitraCommand::Power> S, class F>
void fields(S& p, F&& f) { f(p.on); }
template <view_of<LitraCommand::BrightnessPercent> S, class F>
void fields(S& b, F&& f) { f(b.percent); }
template <view_of<LitraCommand::TemperatureKelvin> S, class F>
void fields(S& t, F&& f) { f(t.kelvin); }
template <view_of<LitraCommand::BrightnessNative> S, class F>
void fields(S& b, F&& f) { f(b.level); }
template <view_of<LitraCommand> S, class F>
void fields(S& c, F&& f) { f(c.value); }

template <view_of<Capabilities> S, class F>
void fields(S& c, F&& f) {
  // Fields have no names or numbers on the wire. Swapping two of the same type still compiles and
  // decodes but changes what the peer understands, so the order here is fixed.
  f(c.buttons, c.pointer, c.lighting, c.scroll_inversion, c.hires_wheel, c.thumbwheel, c.haptic_feedback,
    c.haptic_panel, c.dpi_gestures, c.fn_lock);
}
template <view_of<DeviceTransports> S, class F>
void fields(S& t, F&& f) { f(t.usb, t.equad, t.btle, t.bluetooth); }
template <view_of<DeviceModelInfo> S, class F>
void fields(S& m, F&& f) {
  f(m.entity_count, m.serial_number, m.unit_id, m.transports, m.model_ids, m.extended_model_id);
}

template <view_of<core::config::RawLightValueRange> S, class F>
void fields(S& raw, F&& f) { f(raw.min, raw.max, raw.step, raw.unit); }
// LightValueRange is reached only through its accessors, so it is sent as the raw record with the
// same four values.
void put(Writer& w, const LightValueRange& range) {
  put(w, core::config::RawLightValueRange{range.min(), range.max(), range.step(), range.unit()});
}
// Rebuilds the range through from_raw, so one that fails its checks ends the decoding. Since there
// is a get but no read for this type, it can be held inside an optional, vector or variant, but
// not as a bare field of a record. The specialisation has to come before any use that would
// instantiate the general get for this type.
template <>
LightValueRange get<LightValueRange>(Reader& r) {
  auto checked = LightValueRange::from_raw(get<core::config::RawLightValueRange>(r));
  if (!checked) Reader::fail(checked.error().to_string());
  return *checked;
}

template <view_of<LightCapabilities> S, class F>
void fields(S& l, F&& f) { f(l.power, l.brightness, l.temperature, l.color, l.zones); }
template <view_of<ApplicationTargetWire> S, class F>
void fields(S& a, F&& f) { f(a.path, a.display_name); }

// ---- inventory records

template <view_of<BatteryInfo> S, class F>
void fields(S& b, F&& f) { f(b.percentage, b.level, b.status); }
template <view_of<PairedDevice> S, class F>
void fields(S& d, F&& f) {
  f(d.slot, d.name, d.wpid, d.kind, d.online, d.battery, d.model_info, d.capabilities);
}
// The wire's receiver entry: the receiver's four fields, then its devices.
template <view_of<ReceiverInfo> S, class F>
void fields(S& i, F&& f) { f(i.name, i.vendor_id, i.product_id, i.uid, i.devices); }
template <view_of<RawRoute> S, class F>
void fields(S& a, F&& f) { f(a.vendor_id, a.product_id, a.usage_page, a.usage_id, a.identity); }
template <view_of<StandaloneDevice> S, class F>
void fields(S& d, F&& f) {
  f(d.route, d.name, d.node_text, d.serial_number, d.id_bytes, d.kind, d.online, d.capabilities,
    d.light_capabilities, d.driver_id, d.registry_model_id);
}

// ---- device error and setting values

template <class S, class F>
  requires view_of<S, DeviceError::Hid> || view_of<S, DeviceError::Hidpp> || view_of<S, DeviceError::RuntimeInit>
void fields(S& e, F&& f) { f(e.message); }
template <view_of<DeviceError::DeviceUnreachable> S, class F>
void fields(S& e, F&& f) { f(e.index); }
template <view_of<DeviceError::FeatureUnsupported> S, class F>
void fields(S& e, F&& f) { f(e.feature_hex); }
template <view_of<DeviceError::HidppFeature> S, class F>
void fields(S& e, F&& f) { f(e.operation, e.feature_hex, e.kind); }
template <view_of<DeviceError::UnsupportedResponse> S, class F>
void fields(S& e, F&& f) { f(e.operation, e.feature_hex); }
template <view_of<DeviceError::RequestTimedOut> S, class F>
void fields(S& e, F&& f) { f(e.operation); }
template <view_of<DeviceError::InvalidLightValue> S, class F>
void fields(S& e, F&& f) { f(e.control, e.value); }
template <view_of<DeviceError::LightUnsupported> S, class F>
void fields(S& e, F&& f) { f(e.control); }
// DeviceError keeps its variant behind value(), so it has no field list and is sent as that
// variant. The order of DeviceError::Value is thereby part of the wire format.
void put(Writer& w, const DeviceError& e) { put(w, e.value()); }
template <>
DeviceError get<DeviceError>(Reader& r) {
  return DeviceError{get<DeviceError::Value>(r)};
}

template <view_of<DpiReading> S, class F>
void fields(S& d, F&& f) { f(d.current, d.supported); }
template <view_of<ScrollWheelMode> S, class F>
void fields(S& m, F&& f) { f(m.resolution, m.inverted, m.target); }
// A mode of 4 or more and a status of 6 or more are refused on reading, while level and
// level_count are taken as they come.
template <view_of<BacklightState> S, class F>
void fields(S& b, F&& f) { f(b.enabled, bounded_tag<4>(b.mode), bounded_tag<6>(b.status), b.level, b.level_count); }
template <view_of<FnLockState> S, class F>
void fields(S& s, F&& f) { f(s.on, s.on_by_default); }

// ---- ipc records

// A list after a record's last field, written only when it has entries, so a
// record without them is the same bytes as before; read when bytes are left.
template <class V>
struct Tail {
  // A tail must be the last thing in the whole message. Anything written after it would be read as
  // the list whenever the list itself had been left out.
  V& list;
};
template <class V>
Tail<V> tail(V& list) {
  return {list};
}
template <class V>
void put(Writer& w, Tail<V> t) {
  // An empty list writes nothing, not even a count of 0.
  if (!t.list.empty()) put(w, t.list);
}
template <class V>
void read(Reader& r, Tail<V> t) {
  // With no bytes left the list is not touched, which leaves it empty in a record that get has
  // just built.
  if (!r.at_end()) read(r, t.list);
}

template <view_of<LostControl> S, class F>
void fields(S& l, F&& f) { f(l.route, l.cid); }
// lost_controls is left out because a status also sits at the front of a snapshot, where a tail
// can't be. The Status answer and the snapshot each add it at their own end, and a status encoded
// by itself travels without it.
template <view_of<AgentStatus> S, class F>
void fields(S& s, F&& f) {
  f(s.accessibility, s.input_hook, s.launch_at_login, s.inventory, s.protocol_version, s.version,
    s.input_monitoring, s.inventory_flag);
}
template <view_of<DiscoveredDevice> S, class F>
void fields(S& d, F&& f) { f(d.address, d.name); }

template <view_of<PasskeyPrompt::Digits> S, class F>
void fields(S& d, F&& f) { f(d.passkey); }
template <view_of<PasskeyPrompt::Clicks> S, class F>
void fields(S& c, F&& f) { f(c.passkey, c.clicks); }
template <view_of<PasskeyPrompt> S, class F>
void fields(S& p, F&& f) { f(p.value); }

template <view_of<PairingFailure::Message> S, class F>
void fields(S& m, F&& f) { f(m.text); }
template <view_of<PairingFailure::Register> S, class F>
void fields(S& g, F&& f) { f(g.cause); }
template <view_of<PairingFailure::Device> S, class F>
void fields(S& d, F&& f) { f(d.code); }
// A tag past the named failures stands for itself.
void put(Writer& w, const PairingFailure& f) {
  std::visit(
      [&w, index = f.value.index()](const auto& alt) {
        if constexpr (std::same_as<std::decay_t<decltype(alt)>, PairingFailure::Unnamed>) {
          // The stored tag is written in place of the variant's index, so a failure read as
          // Unnamed goes out again with the number it came in with. No fields follow it.
          w.tag(alt.tag);
        } else {
          w.tag(index);
          put(w, alt);
        }
      },
      f.value);
}
void read(Reader& r, PairingFailure& f) {
  using Value = decltype(PairingFailure::value);
  // Leaves out the last alternative, so Unnamed has to stay last in PairingFailure's variant.
  constexpr std::size_t named = std::variant_size_v<Value> - 1;
  // The bound of 13 allows tags 0 to 12. Those from `named` upwards are kept as bare numbers,
  // which fit the uint8_t below.
  const auto t = r.tag(13);
  if (t < named) {
    // With K set to `named` no maker is built for Unnamed, which is created only in the other
    // branch, from the tag.
    f.value = read_alternative<Value, named>(r, t);
  } else {
    f.value = PairingFailure::Unnamed{static_cast<std::uint8_t>(t)};
  }
}

template <class S, class F>
  requires view_of<S, PairingState::Discovering>
void fields(S& d, F&& f) { f(d.devices); }
// State and event share one field list. The tag in front comes from the variant of each, so the
// two enclosing orders stay independent.
template <class S, class F>
  requires view_of<S, PairingState::Passkey> || view_of<S, PairingEvent::Passkey>
void fields(S& p, F&& f) { f(p.prompt); }
template <class S, class F>
  requires view_of<S, PairingState::Paired> || view_of<S, PairingEvent::Paired>
void fields(S& p, F&& f) { f(p.slot); }
template <class S, class F>
  requires view_of<S, PairingState::Failed> || view_of<S, PairingEvent::Failed>
void fields(S& p, F&& f) { f(p.failure); }
template <view_of<PairingEvent::DeviceDiscovered> S, class F>
void fields(S& d, F&& f) { f(d.device); }
template <class S, class F>
  requires view_of<S, PairingState> || view_of<S, PairingEvent> || view_of<S, MonitorEvent>
void fields(S& s, F&& f) { f(s.value); }

template <view_of<ActionRingEntry> S, class F>
void fields(S& e, F&& f) { f(e.label, e.custom_label, e.icon); }
template <view_of<ActionRingInvocation> S, class F>
void fields(S& i, F&& f) { f(i.id, i.entries, i.app_id); }

template <view_of<MonitorEvent::Button> S, class F>
void fields(S& b, F&& f) { f(b.label, b.pressed); }
template <view_of<MonitorEvent::Scroll> S, class F>
void fields(S& s, F&& f) { f(s.x, s.y); }

template <view_of<AgentSnapshot> S, class F>
void fields(S& s, F&& f) {
  // The status is written first, but its lost_controls come after recent_apps. An answer that
  // holds a snapshot must therefore keep it as its last field.
  f(s.status, s.receivers, s.standalone, s.camera_active, s.pairing, s.current_app, s.recent_apps,
    tail(s.status.lost_controls));
}

// ---- requests

using Q = AgentRequest;
// view_of also accepts derived types, so a request that derives from RouteOnly uses this list. A
// field added in such a type would not be sent by it.
template <view_of<Q::RouteOnly> S, class F>
void fields(S& q, F&& f) { f(q.route); }
template <view_of<Q::SetDpi> S, class F>
void fields(S& q, F&& f) { f(q.route, q.dpi); }
template <view_of<Q::SetLighting> S, class F>
void fields(S& q, F&& f) { f(q.route, q.lighting); }
template <view_of<Q::SetSmartshift> S, class F>
void fields(S& q, F&& f) { f(q.route, q.smartshift); }
template <view_of<Q::SetLight> S, class F>
void fields(S& q, F&& f) { f(q.route, q.command); }
template <class S, class F>
  requires view_of<S, Q::SetLightManualPower> || view_of<S, Q::SetFnLock>
void fields(S& q, F&& f) { f(q.route, q.on); }
// Written by hand because the presence mark is a tag here, where the generic optional uses
// marker(). With a receiver the bytes are tag 1 and the text, without one tag 0 alone.
void put(Writer& w, const Q::StartPairing& q) {
  w.tag(q.receiver ? 1 : 0);
  if (q.receiver) w.text(*q.receiver);
}
void read(Reader& r, Q::StartPairing& q) {
  // The marker is read as an enum tag, so its long forms count too.
  if (r.tag(2) == 1) {
    q.receiver = r.text();
  } else {
    q.receiver.reset();
  }
}
template <view_of<Q::PairDevice> S, class F>
void fields(S& q, F&& f) { f(q.address); }
template <class S, class F>
  requires view_of<S, Q::ActionRingHover> || view_of<S, Q::ActionRingActivate>
void fields(S& q, F&& f) { f(q.session, q.position); }
template <view_of<Q::ActionRingCancel> S, class F>
void fields(S& q, F&& f) { f(q.session); }
template <class S, class F>
  requires view_of<S, Q::Observe> || view_of<S, Q::ObserveActionRing>
void fields(S& q, F&& f) { f(q.since); }
template <view_of<Q::DeclareClient> S, class F>
void fields(S& q, F&& f) { f(q.kind); }
// The variant's tag comes first and, for a response, is the method number. A ReadDpi answer starts
// with tag 7, then the tag of its result, then the reading or the error.
template <class S, class F>
  requires view_of<S, AgentRequest> || view_of<S, AgentResponse>
void fields(S& m, F&& f) { f(m.value); }

// ---- responses

using P = AgentResponse;
// view_of needs one concrete type to compare with, and Result is a template. This trait matches it
// for whatever N, T and E, so a new Result method needs no field list of its own.
template <class T>
struct is_result : std::false_type {};
template <std::size_t N, class T, class E>
struct is_result<P::Result<N, T, E>> : std::true_type {};
// S is const when writing, and is_result matches only the plain type, so the const has to be
// removed first.
template <class S, class F>
  requires is_result<std::remove_const_t<S>>::value
void fields(S& p, F&& f) { f(p.result); }
template <view_of<P::ProtocolVersion> S, class F>
void fields(S& p, F&& f) { f(p.version); }
// The status list omits lost_controls, so they are added here, where the message ends.
template <view_of<P::Status> S, class F>
void fields(S& p, F&& f) { f(p.status, tail(p.status.lost_controls)); }
template <view_of<P::Inventory> S, class F>
void fields(S& p, F&& f) { f(p.receivers); }
template <view_of<P::NextPairing> S, class F>
void fields(S& p, F&& f) { f(p.event); }
template <view_of<P::Snapshot> S, class F>
void fields(S& p, F&& f) { f(p.snapshot); }
template <view_of<P::PollEventMonitor> S, class F>
void fields(S& p, F&& f) { f(p.events); }
template <view_of<P::NextActionRing> S, class F>
void fields(S& p, F&& f) { f(p.ring); }
template <view_of<P::Identity> S, class F>
void fields(S& p, F&& f) { f(p.run_id, p.protocol_version); }
// The revision must stay in front: the snapshot ends in a tail, which would take a later field for
// its list.
template <view_of<P::Observe> S, class F>
void fields(S& p, F&& f) { f(p.revision, p.snapshot); }
template <view_of<P::ObserveActionRing> S, class F>
void fields(S& p, F&& f) { f(p.revision, p.ring); }

// ---- envelopes

template <view_of<TraceContext> S, class F>
void fields(S& t, F&& f) { f(t.trace_id, t.span_id, t.sampling); }
// The context's two parts are listed directly, so they lie on the wire as the first fields of the
// request.
template <view_of<IpcEnvelope::Request> S, class F>
void fields(S& q, F&& f) { f(q.context.deadline, q.context.trace, q.request_id, q.request); }
template <view_of<IpcEnvelope::Cancel> S, class F>
void fields(S& c, F&& f) { f(c.trace, c.request_id); }
template <view_of<IpcEnvelope> S, class F>
void fields(S& e, F&& f) { f(e.value); }

// A kind from a newer peer reads as `Other`.
void put(Writer& w, IpcErrorKind kind) { w.varint(static_cast<std::uint32_t>(kind)); }
// Read as a plain number and not as a bounded tag, so a code beyond the known ones doesn't fail
// the decoding. The comparison needs UnexpectedEof to stay the enumerator with the highest value.
void read(Reader& r, IpcErrorKind& kind) {
  const auto code = r.u32();
  kind = code > static_cast<std::uint32_t>(IpcErrorKind::UnexpectedEof) ? IpcErrorKind::Other
                                                                        : static_cast<IpcErrorKind>(code);
}
template <view_of<IpcServerError> S, class F>
void fields(S& e, F&& f) { f(e.kind, e.detail); }
template <view_of<IpcResponse> S, class F>
void fields(S& p, F&& f) { f(p.request_id, p.result); }

}  // namespace codec

// The template is defined only in this source file, so other sources can use it just for the types
// instantiated below.
template <class T>
std::vector<std::uint8_t> encode_record(const T& value) {
  return codec::encode_exact([&value](codec::Writer& w) { codec::put(w, value); });
}
template <class T>
std::expected<T, DecodeError> decode_record(std::span<const std::uint8_t> bytes) {
  // Goes through get and not read, so variants and types with a get specialisation can also be
  // decoded at the top level.
  return codec::decode_whole(bytes, [](codec::Reader& r) { return codec::get<T>(r); });
}

// Emits encode_record and decode_record for one type. Without a line below, a type used from
// another source compiles there but fails to link.
#define QUILLFEN_IPC_RECORD(T)                                               \
  template std::vector<std::uint8_t> encode_record<T>(const T&);             \
  template std::expected<T, DecodeError> decode_record<T>(std::span<const std::uint8_t>);

QUILLFEN_IPC_RECORD(AgentStatus)
QUILLFEN_IPC_RECORD(AgentSnapshot)
QUILLFEN_IPC_RECORD(PairingState)
QUILLFEN_IPC_RECORD(PairingEvent)
QUILLFEN_IPC_RECORD(PairingFailure)
QUILLFEN_IPC_RECORD(PasskeyPrompt)
QUILLFEN_IPC_RECORD(DiscoveredDevice)
QUILLFEN_IPC_RECORD(ActionRingInvocation)
QUILLFEN_IPC_RECORD(std::vector<MonitorEvent>)
QUILLFEN_IPC_RECORD(DeviceError)
QUILLFEN_IPC_RECORD(core::hid::inventory::PairedDevice)
QUILLFEN_IPC_RECORD(core::hid::inventory::ReceiverInfo)
QUILLFEN_IPC_RECORD(core::hid::inventory::StandaloneDevice)
QUILLFEN_IPC_RECORD(core::hid::smartshift::SmartShiftStatus)
QUILLFEN_IPC_RECORD(core::config::LightValueRange)
QUILLFEN_IPC_RECORD(core::hid::readings::BacklightState)
QUILLFEN_IPC_RECORD(AgentRequest)
QUILLFEN_IPC_RECORD(AgentResponse)

std::vector<std::uint8_t> encode(const IpcEnvelope& envelope) { return encode_record(envelope); }
std::vector<std::uint8_t> encode(const IpcResponse& response) { return encode_record(response); }
// Appends the response as a whole frame, header included, behind what `out` already holds. It
// writes the response twice, first to learn its size and then into place, so the payload needs no
// buffer of its own.
bool append_frame(const IpcResponse& response, std::vector<std::uint8_t>& out) {
  // Made without a buffer, this writer serves only to count the bytes.
  codec::Writer counter;
  codec::put(counter, response);
  const auto header = transport::frame_header(counter.size());
  // Returning before `out` is touched leaves the frames already collected there as they were.
  if (!header) return false;
  const std::size_t at = out.size();
  // Resizing may move the storage, so positions are kept as the offset `at` and out.data() is
  // asked for only afterwards. With 10 bytes in `out` and a payload of 20, the size becomes 34,
  // the header takes bytes 10 to 13 and the payload starts at 14.
  out.resize(at + header->size() + counter.size());
  std::copy(header->begin(), header->end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  // The writer gets a start but no end. The second pass must write exactly as many bytes as were
  // counted, so put has to give the same output for the same response.
  codec::Writer writer(out.data() + at + header->size());
  codec::put(writer, response);
  return true;
}

// Expects the payload alone, as FrameDecoder::next returns it, without the 4-byte header.
std::expected<IpcEnvelope, DecodeError> decode_envelope(std::span<const std::uint8_t> payload) {
  return decode_record<IpcEnvelope>(payload);
}
std::expected<IpcResponse, DecodeError> decode_response(std::span<const std::uint8_t> payload) {
  return decode_record<IpcResponse>(payload);
}

namespace {
// Indexed by method number, in the same order as AgentResponse::Value: index 4 is set_dpi in both.
// A name too many doesn't compile, but one too few leaves the last entry empty without any error.
constexpr std::array<std::string_view, METHOD_COUNT> METHOD_NAMES{
    "protocol_version",
    "status",
    "inventory",
    "reload_config",
    "set_dpi",
    "set_lighting",
    "set_smartshift",
    "read_dpi",
    "read_smartshift",
    "request_accessibility_prompt",
    "start_pairing",
    "pair_device",
    "cancel_pairing",
    "next_pairing",
    "snapshot",
    "poll_event_monitor",
    "set_light",
    "set_light_manual_power",
    "next_action_ring",
    "action_ring_hover",
    "action_ring_activate",
    "action_ring_cancel",
    "identity",
    "observe",
    "observe_action_ring",
    "declare_client",
    "read_wheel",
    "read_backlight",
    "read_fn_lock",
    "set_fn_lock",
    "unpair_device",
};
// Indexed by the numeric value of IpcErrorKind, so the order must follow that enum. The last name
// sits at index 17.
constexpr std::array<std::string_view, 18> ERROR_KIND_NAMES{
    "not found",       "permission denied",  "connection refused",    "connection reset",
    "connection aborted", "not connected",   "address in use",        "address not available",
    "broken pipe",     "already exists",     "would block",           "invalid input",
    "invalid data",    "timed out",          "write zero",            "interrupted",
    "other",           "unexpected end of file"};
}  // namespace

// A number past the table gives an empty name, which also covers the index of a variant that holds
// no value.
std::string_view method_name(std::size_t method) noexcept {
  return method < METHOD_NAMES.size() ? METHOD_NAMES[method] : std::string_view{};
}
// Method 4 gives "Agent.set_dpi", and an unknown number gives "Agent." with nothing after the dot.
std::string full_method_name(std::size_t method) { return fmt::format("Agent.{}", method_name(method)); }
// The index is not checked, so the kind must be one of the 18 named values. Decoded kinds are,
// since the reader turns higher codes into Other.
std::string_view to_string(IpcErrorKind kind) noexcept { return ERROR_KIND_NAMES[static_cast<std::size_t>(kind)]; }

}  // namespace quillfen::ipc

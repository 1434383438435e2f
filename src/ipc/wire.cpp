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
using device::DeviceError;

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
using device::DeviceOperation;
using device::inventory::PairedDevice;
using device::inventory::RawRoute;
using device::inventory::ReceiverInfo;
using device::inventory::StandaloneDevice;
using device::write::BacklightState;
using device::write::DpiReading;
using device::write::FnLockState;
using device::write::ScrollWheelMode;
using device::write::WheelTarget;
using device::write::litra::LitraCommand;
using hid::probe_cache::BatteryInfo;
using hid::probe_cache::BatteryLevel;
using hid::probe_cache::ChargingStatus;
using hidpp::feature::hires_wheel::WheelResolution;

// Variant counts of the enumerations that travel as tags.
template <class E>
constexpr std::uint32_t enum_count = 0;
template <> constexpr std::uint32_t enum_count<DeviceKind> = 14;
template <> constexpr std::uint32_t enum_count<BatteryLevel> = 5;
template <> constexpr std::uint32_t enum_count<ChargingStatus> = 6;
template <> constexpr std::uint32_t enum_count<LightUnit> = 3;
template <> constexpr std::uint32_t enum_count<RingPosition> = 8;
template <> constexpr std::uint32_t enum_count<RingIcon> = 54;
template <> constexpr std::uint32_t enum_count<InventoryState> = 3;
template <> constexpr std::uint32_t enum_count<PairingRejection> = 5;
template <> constexpr std::uint32_t enum_count<RingRejection> = 2;
template <> constexpr std::uint32_t enum_count<ClickMark> = 2;
template <> constexpr std::uint32_t enum_count<ClientKind> = 3;
template <> constexpr std::uint32_t enum_count<DeviceOperation> = 18;
template <> constexpr std::uint32_t enum_count<hidpp::v20::ErrorCode> = 11;
template <> constexpr std::uint32_t enum_count<SmartShiftMode> = 2;
template <> constexpr std::uint32_t enum_count<WheelResolution> = 2;
template <> constexpr std::uint32_t enum_count<WheelTarget> = 2;
template <> constexpr std::uint32_t enum_count<Sampling> = 2;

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
  e = static_cast<E>(r.tag(enum_count<E>));
}

template <class T>
  requires std::same_as<T, std::uint16_t>
void put(Writer& w, T v) {
  w.varint(v);
}
template <class T>
  requires std::same_as<T, std::uint16_t>
void read(Reader& r, T& v) {
  v = r.u16();
}
void put(Writer& w, const std::string& s) { w.text(s); }
void read(Reader& r, std::string& s) { s = r.text(); }

template <std::size_t N>
void put(Writer& w, const std::array<std::uint8_t, N>& a) {
  w.raw(a);
}
template <std::size_t N>
void read(Reader& r, std::array<std::uint8_t, N>& a) {
  a = r.raw<N>();
}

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
    o.emplace(get<T>(r));
  } else {
    o.reset();
  }
}

template <class T>
void put(Writer& w, const std::vector<T>& v) {
  w.varint(v.size());
  for (const auto& e : v) put(w, e);
}
template <class T>
void read(Reader& r, std::vector<T>& v) {
  const auto n = r.count();
  v.clear();
  v.reserve(reserve_for<T>(n));
  for (std::uint64_t i = 0; i < n; ++i) v.push_back(get<T>(r));
}

template <class K, class V>
void put(Writer& w, const std::map<K, V>& m) {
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
    auto k = get<K>(r);
    m.insert_or_assign(std::move(k), get<V>(r));  // a repeated key keeps the later entry
  }
}

// A variant whose index is its tag: the tag, then the alternative's fields.
template <class... A>
void put(Writer& w, const std::variant<A...>& v) {
  w.tag(v.index());
  std::visit([&w](const auto& alt) { put(w, alt); }, v);
}
template <class T>
struct is_variant : std::false_type {};
template <class... A>
struct is_variant<std::variant<A...>> : std::true_type {};

template <class V, std::size_t I>
V make_alternative(Reader& r) {
  return V(std::in_place_index<I>, get<std::variant_alternative_t<I, V>>(r));
}
template <class V, std::size_t... I>
V read_variant(Reader& r, std::index_sequence<I...>) {
  using Make = V (*)(Reader&);
  static constexpr Make makers[] = {&make_alternative<V, I>...};
  return makers[r.tag(static_cast<std::uint32_t>(sizeof...(I)))](r);
}

// A result: u32 tag 0 and the value, or 1 and the error.
template <class E>
void put(Writer& w, const std::expected<void, E>& e) {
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
    e.emplace(get<T>(r));
  } else {
    e = std::unexpected(get<E>(r));
  }
}

template <class T>
T get(Reader& r) {
  if constexpr (is_variant<T>::value) {
    return read_variant<T>(r, std::make_index_sequence<std::variant_size_v<T>>{});
  } else {
    T v{};
    read(r, v);
    return v;
  }
}

// ---- core records

void put(Writer& w, const DeviceRoute& route) {
  w.tag(route.value.index());
  std::visit(
      [&w](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<V, DeviceRoute::Bolt> || std::same_as<V, DeviceRoute::Unifying>) {
          w.text(v.receiver_uid);
          w.byte(v.slot);
        } else if constexpr (std::same_as<V, DeviceRoute::Direct>) {
          w.varint(v.vendor_id);
          w.varint(v.product_id);
        } else {
          w.varint(v.vendor_id);
          w.varint(v.product_id);
          w.varint(v.usage_page);
          w.varint(v.usage_id);
          w.text(v.identity);
        }
      },
      route.value);
}
template <>
DeviceRoute get<DeviceRoute>(Reader& r) {
  DeviceRoute route{DeviceRoute::Bolt{}};
  switch (r.tag(4)) {
    case 0: {
      DeviceRoute::Bolt b;
      b.receiver_uid = r.text();
      b.slot = r.byte();
      route.value = std::move(b);
      break;
    }
    case 1: {
      DeviceRoute::Unifying u;
      u.receiver_uid = r.text();
      u.slot = r.byte();
      route.value = std::move(u);
      break;
    }
    case 2: {
      DeviceRoute::Direct d;
      d.vendor_id = r.u16();
      d.product_id = r.u16();
      route.value = d;
      break;
    }
    default: {
      DeviceRoute::RawHid h;
      h.vendor_id = r.u16();
      h.product_id = r.u16();
      h.usage_page = r.u16();
      h.usage_id = r.u16();
      h.identity = r.text();
      route.value = std::move(h);
      break;
    }
  }
  return route;
}

void put(Writer& w, const SmartShiftStatus& s) {
  put(w, s.mode);
  w.byte(s.auto_disengage.is_permanent() ? 255 : std::get<SmartShiftThreshold>(s.auto_disengage.value).get());
  w.byte(s.tunable_torque ? s.tunable_torque->get() : 0);
}
void read(Reader& r, SmartShiftStatus& s) {
  read(r, s.mode);
  const auto b = r.byte();
  if (b == 255) {
    s.auto_disengage = AutoDisengage::permanent();
  } else {
    auto t = SmartShiftThreshold::try_new(b);
    if (!t) Reader::fail(t.error());
    s.auto_disengage = AutoDisengage::threshold(*t);
  }
  s.tunable_torque = TunableTorque::from_u8(r.byte());
}

void put(Writer& w, const Lighting& l) {
  w.boolean(l.enabled);
  w.text(l.color.to_hex());
  w.byte(l.brightness);
}
void read(Reader& r, Lighting& l) {
  l.enabled = r.boolean();
  std::string text = r.text();
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '#') digits.remove_prefix(1);
  auto color = core::color::RgbColor::parse_hex(digits);
  if (!color) Reader::fail(core::color::invalid_color_error(digits));
  l.color = *color;
  l.brightness = r.byte();
  if (l.brightness > 100) Reader::fail(fmt::format("brightness must be between 0 and 100, got {}", l.brightness));
}

void put(Writer& w, const LitraCommand& c) {
  w.tag(c.value.index());
  std::visit(
      [&w](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<V, LitraCommand::Power>) {
          w.boolean(v.on);
        } else if constexpr (std::same_as<V, LitraCommand::BrightnessPercent>) {
          w.byte(v.percent);
        } else if constexpr (std::same_as<V, LitraCommand::TemperatureKelvin>) {
          w.varint(v.kelvin);
        } else {
          w.varint(v.level);
        }
      },
      c.value);
}
template <>
LitraCommand get<LitraCommand>(Reader& r) {
  switch (r.tag(4)) {
    case 0: return LitraCommand{LitraCommand::Power{r.boolean()}};
    case 1: return LitraCommand{LitraCommand::BrightnessPercent{r.byte()}};
    case 2: return LitraCommand{LitraCommand::TemperatureKelvin{r.u16()}};
    default: return LitraCommand{LitraCommand::BrightnessNative{r.u16()}};
  }
}

void put(Writer& w, const Capabilities& c) {
  for (bool b : {c.buttons, c.pointer, c.lighting, c.scroll_inversion, c.hires_wheel, c.thumbwheel,
                 c.haptic_feedback, c.haptic_panel, c.dpi_gestures, c.fn_lock}) {
    w.boolean(b);
  }
}
void read(Reader& r, Capabilities& c) {
  for (bool* b : {&c.buttons, &c.pointer, &c.lighting, &c.scroll_inversion, &c.hires_wheel, &c.thumbwheel,
                  &c.haptic_feedback, &c.haptic_panel, &c.dpi_gestures, &c.fn_lock}) {
    *b = r.boolean();
  }
}

void put(Writer& w, const DeviceTransports& t) {
  for (bool b : {t.usb, t.equad, t.btle, t.bluetooth}) w.boolean(b);
}
void read(Reader& r, DeviceTransports& t) {
  for (bool* b : {&t.usb, &t.equad, &t.btle, &t.bluetooth}) *b = r.boolean();
}

void put(Writer& w, const DeviceModelInfo& m) {
  w.byte(m.entity_count);
  put(w, m.serial_number);
  put(w, m.unit_id);
  put(w, m.transports);
  for (auto id : m.model_ids) w.varint(id);
  w.byte(m.extended_model_id);
}
void read(Reader& r, DeviceModelInfo& m) {
  m.entity_count = r.byte();
  read(r, m.serial_number);
  read(r, m.unit_id);
  read(r, m.transports);
  for (auto& id : m.model_ids) id = r.u16();
  m.extended_model_id = r.byte();
}

void put(Writer& w, const LightValueRange& range) {
  w.varint(range.min());
  w.varint(range.max());
  w.varint(range.step());
  put(w, range.unit());
}
template <>
LightValueRange get<LightValueRange>(Reader& r) {
  core::config::RawLightValueRange raw;
  raw.min = r.u16();
  raw.max = r.u16();
  raw.step = r.u16();
  read(r, raw.unit);
  auto checked = LightValueRange::from_raw(raw);
  if (!checked) Reader::fail(checked.error().to_string());
  return *checked;
}

void put(Writer& w, const LightCapabilities& l) {
  w.boolean(l.power);
  put(w, l.brightness);
  put(w, l.temperature);
  w.boolean(l.color);
  w.boolean(l.zones);
}
void read(Reader& r, LightCapabilities& l) {
  l.power = r.boolean();
  read(r, l.brightness);
  read(r, l.temperature);
  l.color = r.boolean();
  l.zones = r.boolean();
}

void put(Writer& w, const ApplicationTargetWire& a) {
  w.text(a.path);
  w.text(a.display_name);
}
void read(Reader& r, ApplicationTargetWire& a) {
  a.path = r.text();
  a.display_name = r.text();
}

// ---- inventory records

void put(Writer& w, const BatteryInfo& b) {
  w.byte(b.percentage);
  put(w, b.level);
  put(w, b.status);
}
void read(Reader& r, BatteryInfo& b) {
  b.percentage = r.byte();
  read(r, b.level);
  read(r, b.status);
}

void put(Writer& w, const PairedDevice& d) {
  w.byte(d.slot);
  put(w, d.name);
  put(w, d.wpid);
  put(w, d.kind);
  w.boolean(d.online);
  put(w, d.battery);
  put(w, d.model_info);
  put(w, d.capabilities);
}
void read(Reader& r, PairedDevice& d) {
  d.slot = r.byte();
  read(r, d.name);
  read(r, d.wpid);
  read(r, d.kind);
  d.online = r.boolean();
  read(r, d.battery);
  read(r, d.model_info);
  read(r, d.capabilities);
}

// The wire's receiver entry: the receiver's four fields, then its devices.
void put(Writer& w, const ReceiverInfo& i) {
  w.text(i.name);
  w.varint(i.vendor_id);
  w.varint(i.product_id);
  put(w, i.uid);
  put(w, i.devices);
}
void read(Reader& r, ReceiverInfo& i) {
  i.name = r.text();
  i.vendor_id = r.u16();
  i.product_id = r.u16();
  read(r, i.uid);
  read(r, i.devices);
}

void put(Writer& w, const RawRoute& a) {
  w.varint(a.vendor_id);
  w.varint(a.product_id);
  w.varint(a.usage_page);
  w.varint(a.usage_id);
  w.text(a.identity);
}
void read(Reader& r, RawRoute& a) {
  a.vendor_id = r.u16();
  a.product_id = r.u16();
  a.usage_page = r.u16();
  a.usage_id = r.u16();
  a.identity = r.text();
}

void put(Writer& w, const StandaloneDevice& d) {
  put(w, d.route);
  w.text(d.name);
  put(w, d.node_text);
  put(w, d.serial_number);
  put(w, d.id_bytes);
  put(w, d.kind);
  w.boolean(d.online);
  put(w, d.capabilities);
  put(w, d.light_capabilities);
  w.text(d.driver_id);
  put(w, d.registry_model_id);
}
void read(Reader& r, StandaloneDevice& d) {
  read(r, d.route);
  d.name = r.text();
  read(r, d.node_text);
  read(r, d.serial_number);
  read(r, d.id_bytes);
  read(r, d.kind);
  d.online = r.boolean();
  read(r, d.capabilities);
  read(r, d.light_capabilities);
  d.driver_id = r.text();
  read(r, d.registry_model_id);
}

// ---- device error and setting values

void put(Writer& w, const DeviceError& e) {
  using E = DeviceError;
  w.tag(e.value().index());
  std::visit(
      [&w](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::same_as<V, E::Hid> || std::same_as<V, E::Hidpp> || std::same_as<V, E::RuntimeInit>) {
          w.text(v.message);
        } else if constexpr (std::same_as<V, E::DeviceUnreachable>) {
          w.byte(v.index);
        } else if constexpr (std::same_as<V, E::FeatureUnsupported>) {
          w.varint(v.feature_hex);
        } else if constexpr (std::same_as<V, E::HidppFeature>) {
          put(w, v.operation);
          w.varint(v.feature_hex);
          put(w, v.kind);
        } else if constexpr (std::same_as<V, E::UnsupportedResponse>) {
          put(w, v.operation);
          w.varint(v.feature_hex);
        } else if constexpr (std::same_as<V, E::RequestTimedOut>) {
          put(w, v.operation);
        } else if constexpr (std::same_as<V, E::InvalidLightValue>) {
          w.text(v.control);
          w.varint(v.value);
        } else if constexpr (std::same_as<V, E::LightUnsupported>) {
          w.text(v.control);
        }
      },
      e.value());
}
template <>
DeviceError get<DeviceError>(Reader& r) {
  using E = DeviceError;
  switch (r.tag(E::kVariantCount)) {
    case 0: return E::Hid{r.text()};
    case 1: return E::DeviceNotFound{};
    case 2: return E::DeviceUnreachable{r.byte()};
    case 3: return E::FeatureUnsupported{r.u16()};
    case 4: return E::EmptyDpiList{};
    case 5: return E::Hidpp{r.text()};
    case 6: {
      E::HidppFeature f;
      read(r, f.operation);
      f.feature_hex = r.u16();
      read(r, f.kind);
      return f;
    }
    case 7: {
      E::UnsupportedResponse u;
      read(r, u.operation);
      u.feature_hex = r.u16();
      return u;
    }
    case 8: {
      E::RequestTimedOut t;
      read(r, t.operation);
      return t;
    }
    case 9: return E::RuntimeInit{r.text()};
    case 10: return E::AgentUnavailable{};
    case 11: {
      E::InvalidLightValue v;
      v.control = r.text();
      v.value = r.u16();
      return v;
    }
    case 12: return E::LightUnsupported{r.text()};
    default: return E::AmbiguousRawDevice{};
  }
}

void put(Writer& w, const DpiReading& d) {
  w.varint(d.current);
  put(w, d.supported);
}
void read(Reader& r, DpiReading& d) {
  d.current = r.u16();
  read(r, d.supported);
}

void put(Writer& w, const ScrollWheelMode& m) {
  put(w, m.resolution);
  w.boolean(m.inverted);
  put(w, m.target);
}
void read(Reader& r, ScrollWheelMode& m) {
  read(r, m.resolution);
  m.inverted = r.boolean();
  read(r, m.target);
}

void put(Writer& w, const BacklightState& b) {
  w.boolean(b.enabled);
  w.tag(b.mode);
  w.tag(b.status);
  w.byte(b.level);
  w.byte(b.level_count);
}
void read(Reader& r, BacklightState& b) {
  b.enabled = r.boolean();
  b.mode = static_cast<std::uint8_t>(r.tag(4));
  b.status = static_cast<std::uint8_t>(r.tag(6));
  b.level = r.byte();
  b.level_count = r.byte();
}

void put(Writer& w, const FnLockState& f) {
  w.boolean(f.on);
  w.boolean(f.on_by_default);
}
void read(Reader& r, FnLockState& f) {
  f.on = r.boolean();
  f.on_by_default = r.boolean();
}

// ---- ipc records

void put(Writer& w, const AgentStatus& s) {
  w.boolean(s.accessibility);
  w.boolean(s.input_hook);
  w.boolean(s.launch_at_login);
  put(w, s.inventory);
  w.varint(s.protocol_version);
  w.text(s.version);
  w.boolean(s.input_monitoring);
  w.boolean(s.inventory_flag);
}
void read(Reader& r, AgentStatus& s) {
  s.accessibility = r.boolean();
  s.input_hook = r.boolean();
  s.launch_at_login = r.boolean();
  read(r, s.inventory);
  s.protocol_version = r.u32();
  s.version = r.text();
  s.input_monitoring = r.boolean();
  s.inventory_flag = r.boolean();
}

void put(Writer& w, const DiscoveredDevice& d) {
  put(w, d.address);
  w.text(d.name);
}
void read(Reader& r, DiscoveredDevice& d) {
  read(r, d.address);
  d.name = r.text();
}

void put(Writer& w, const PasskeyPrompt::Digits& d) { w.text(d.passkey); }
void read(Reader& r, PasskeyPrompt::Digits& d) { d.passkey = r.text(); }
void put(Writer& w, const PasskeyPrompt::Clicks& c) {
  w.text(c.passkey);
  put(w, c.clicks);
}
void read(Reader& r, PasskeyPrompt::Clicks& c) {
  c.passkey = r.text();
  read(r, c.clicks);
}
void put(Writer& w, const PasskeyPrompt& p) { put(w, p.value); }
template <>
PasskeyPrompt get<PasskeyPrompt>(Reader& r) {
  return PasskeyPrompt{get<decltype(PasskeyPrompt::value)>(r)};
}

void put(Writer& w, const PairingFailure& f) {
  using F = PairingFailure;
  if (const auto* u = std::get_if<F::Unnamed>(&f.value)) {
    w.tag(u->tag);
    return;
  }
  w.tag(f.value.index());
  if (const auto* m = std::get_if<F::Message>(&f.value)) w.text(m->text);
  if (const auto* g = std::get_if<F::Register>(&f.value)) w.text(g->cause);
  if (const auto* d = std::get_if<F::Device>(&f.value)) w.byte(d->code);
}
void read(Reader& r, PairingFailure& f) {
  using F = PairingFailure;
  switch (const auto t = r.tag(13)) {
    case 0: f.value = F::Message{r.text()}; break;
    case 1: f.value = F::ReceiverNotFound{}; break;
    case 2: f.value = F::Register{r.text()}; break;
    case 3: f.value = F::Timeout{}; break;
    case 4: f.value = F::Device{r.byte()}; break;
    case 5: f.value = F::Cancelled{}; break;
    case 6: f.value = F::ReceiverBusy{}; break;
    default: f.value = F::Unnamed{static_cast<std::uint8_t>(t)}; break;
  }
}

template <class T>
  requires std::is_empty_v<T>
void put(Writer&, const T&) {}
template <class T>
  requires std::is_empty_v<T>
void read(Reader&, T&) {}

void put(Writer& w, const PairingState::Discovering& d) { put(w, d.devices); }
void read(Reader& r, PairingState::Discovering& d) { read(r, d.devices); }
void put(Writer& w, const PairingState::Passkey& p) { put(w, p.prompt); }
void read(Reader& r, PairingState::Passkey& p) { p.prompt = get<PasskeyPrompt>(r); }
void put(Writer& w, const PairingState::Paired& p) { w.byte(p.slot); }
void read(Reader& r, PairingState::Paired& p) { p.slot = r.byte(); }
void put(Writer& w, const PairingState::Failed& f) { put(w, f.failure); }
void read(Reader& r, PairingState::Failed& f) { read(r, f.failure); }
void put(Writer& w, const PairingState& s) { put(w, s.value); }
template <>
PairingState get<PairingState>(Reader& r) {
  return PairingState{get<decltype(PairingState::value)>(r)};
}

void put(Writer& w, const PairingEvent::DeviceDiscovered& d) { put(w, d.device); }
void read(Reader& r, PairingEvent::DeviceDiscovered& d) { read(r, d.device); }
void put(Writer& w, const PairingEvent::Passkey& p) { put(w, p.prompt); }
void read(Reader& r, PairingEvent::Passkey& p) { p.prompt = get<PasskeyPrompt>(r); }
void put(Writer& w, const PairingEvent::Paired& p) { w.byte(p.slot); }
void read(Reader& r, PairingEvent::Paired& p) { p.slot = r.byte(); }
void put(Writer& w, const PairingEvent::Failed& f) { put(w, f.failure); }
void read(Reader& r, PairingEvent::Failed& f) { read(r, f.failure); }
void put(Writer& w, const PairingEvent& e) { put(w, e.value); }
template <>
PairingEvent get<PairingEvent>(Reader& r) {
  return PairingEvent{get<decltype(PairingEvent::value)>(r)};
}

void put(Writer& w, const ActionRingEntry& e) {
  w.text(e.label);
  w.boolean(e.custom_label);
  put(w, e.icon);
}
void read(Reader& r, ActionRingEntry& e) {
  e.label = r.text();
  e.custom_label = r.boolean();
  read(r, e.icon);
}

void put(Writer& w, const ActionRingInvocation& i) {
  w.varint(i.id);
  put(w, i.entries);
  put(w, i.app_id);
}
void read(Reader& r, ActionRingInvocation& i) {
  i.id = r.u64();
  read(r, i.entries);
  read(r, i.app_id);
}

void put(Writer& w, const MonitorEvent::Button& b) {
  w.text(b.label);
  w.boolean(b.pressed);
}
void read(Reader& r, MonitorEvent::Button& b) {
  b.label = r.text();
  b.pressed = r.boolean();
}
void put(Writer& w, const MonitorEvent::Scroll& s) {
  w.f32(s.x);
  w.f32(s.y);
}
void read(Reader& r, MonitorEvent::Scroll& s) {
  s.x = r.f32();
  s.y = r.f32();
}
void put(Writer& w, const MonitorEvent& e) { put(w, e.value); }
template <>
MonitorEvent get<MonitorEvent>(Reader& r) {
  return MonitorEvent{get<decltype(MonitorEvent::value)>(r)};
}

void put(Writer& w, const AgentSnapshot& s) {
  put(w, s.status);
  put(w, s.receivers);
  put(w, s.standalone);
  w.boolean(s.camera_active);
  put(w, s.pairing);
  put(w, s.current_app);
  put(w, s.recent_apps);
}
void read(Reader& r, AgentSnapshot& s) {
  read(r, s.status);
  read(r, s.receivers);
  read(r, s.standalone);
  s.camera_active = r.boolean();
  read(r, s.pairing);
  read(r, s.current_app);
  read(r, s.recent_apps);
}

// ---- requests

using Q = AgentRequest;
void put(Writer& w, const Q::RouteOnly& q) { put(w, q.route); }

void put(Writer& w, const Q::SetDpi& q) {
  put(w, q.route);
  w.varint(q.dpi);
}
template <>
Q::SetDpi get<Q::SetDpi>(Reader& r) {
  auto route = get<DeviceRoute>(r);
  return Q::SetDpi{std::move(route), r.u16()};
}
void put(Writer& w, const Q::SetLighting& q) {
  put(w, q.route);
  put(w, q.lighting);
}
template <>
Q::SetLighting get<Q::SetLighting>(Reader& r) {
  auto route = get<DeviceRoute>(r);
  return Q::SetLighting{std::move(route), get<Lighting>(r)};
}
void put(Writer& w, const Q::SetSmartshift& q) {
  put(w, q.route);
  put(w, q.smartshift);
}
template <>
Q::SetSmartshift get<Q::SetSmartshift>(Reader& r) {
  auto route = get<DeviceRoute>(r);
  return Q::SetSmartshift{std::move(route), get<SmartShiftStatus>(r)};
}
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
void put(Writer& w, const Q::PairDevice& q) { put(w, q.address); }
void read(Reader& r, Q::PairDevice& q) { read(r, q.address); }
void put(Writer& w, const Q::SetLight& q) {
  put(w, q.route);
  put(w, q.command);
}
template <>
Q::SetLight get<Q::SetLight>(Reader& r) {
  auto route = get<DeviceRoute>(r);
  return Q::SetLight{std::move(route), get<LitraCommand>(r)};
}
void put(Writer& w, const Q::SetLightManualPower& q) {
  put(w, q.route);
  w.boolean(q.on);
}
template <>
Q::SetLightManualPower get<Q::SetLightManualPower>(Reader& r) {
  auto route = get<DeviceRoute>(r);
  return Q::SetLightManualPower{std::move(route), r.boolean()};
}
void put(Writer& w, const Q::ActionRingHover& q) {
  w.varint(q.session);
  put(w, q.position);
}
void read(Reader& r, Q::ActionRingHover& q) {
  q.session = r.u64();
  read(r, q.position);
}
void put(Writer& w, const Q::ActionRingActivate& q) {
  w.varint(q.session);
  put(w, q.position);
}
void read(Reader& r, Q::ActionRingActivate& q) {
  q.session = r.u64();
  read(r, q.position);
}
void put(Writer& w, const Q::ActionRingCancel& q) { w.varint(q.session); }
void read(Reader& r, Q::ActionRingCancel& q) { q.session = r.u64(); }
void put(Writer& w, const Q::Observe& q) { w.varint(q.since); }
void read(Reader& r, Q::Observe& q) { q.since = r.u64(); }
void put(Writer& w, const Q::ObserveActionRing& q) { w.varint(q.since); }
void read(Reader& r, Q::ObserveActionRing& q) { q.since = r.u64(); }
void put(Writer& w, const Q::DeclareClient& q) { put(w, q.kind); }
void read(Reader& r, Q::DeclareClient& q) { read(r, q.kind); }
void put(Writer& w, const Q::SetFnLock& q) {
  put(w, q.route);
  w.boolean(q.on);
}
template <>
Q::SetFnLock get<Q::SetFnLock>(Reader& r) {
  auto route = get<DeviceRoute>(r);
  return Q::SetFnLock{std::move(route), r.boolean()};
}
template <>
Q::ReadDpi get<Q::ReadDpi>(Reader& r) { return Q::ReadDpi{{get<DeviceRoute>(r)}}; }
template <>
Q::ReadSmartshift get<Q::ReadSmartshift>(Reader& r) { return Q::ReadSmartshift{{get<DeviceRoute>(r)}}; }
template <>
Q::ReadWheel get<Q::ReadWheel>(Reader& r) { return Q::ReadWheel{{get<DeviceRoute>(r)}}; }
template <>
Q::ReadBacklight get<Q::ReadBacklight>(Reader& r) { return Q::ReadBacklight{{get<DeviceRoute>(r)}}; }
template <>
Q::ReadFnLock get<Q::ReadFnLock>(Reader& r) { return Q::ReadFnLock{{get<DeviceRoute>(r)}}; }
template <>
Q::UnpairDevice get<Q::UnpairDevice>(Reader& r) { return Q::UnpairDevice{{get<DeviceRoute>(r)}}; }
void put(Writer& w, const AgentRequest& q) { put(w, q.value); }
template <>
AgentRequest get<AgentRequest>(Reader& r) {
  return AgentRequest{get<AgentRequest::Value>(r)};
}

// ---- responses

using P = AgentResponse;
template <std::size_t N, class T, class E>
void put(Writer& w, const P::Result<N, T, E>& p) {
  put(w, p.result);
}
template <std::size_t N, class T, class E>
void read(Reader& r, P::Result<N, T, E>& p) {
  read(r, p.result);
}
void put(Writer& w, const P::ProtocolVersion& p) { w.varint(p.version); }
void read(Reader& r, P::ProtocolVersion& p) { p.version = r.u32(); }
void put(Writer& w, const P::Status& p) { put(w, p.status); }
void read(Reader& r, P::Status& p) { read(r, p.status); }
void put(Writer& w, const P::Inventory& p) { put(w, p.receivers); }
void read(Reader& r, P::Inventory& p) { read(r, p.receivers); }
void put(Writer& w, const P::NextPairing& p) { put(w, p.event); }
void read(Reader& r, P::NextPairing& p) { read(r, p.event); }
void put(Writer& w, const P::Snapshot& p) { put(w, p.snapshot); }
void read(Reader& r, P::Snapshot& p) { read(r, p.snapshot); }
void put(Writer& w, const P::PollEventMonitor& p) { put(w, p.events); }
void read(Reader& r, P::PollEventMonitor& p) { read(r, p.events); }
void put(Writer& w, const P::NextActionRing& p) { put(w, p.ring); }
void read(Reader& r, P::NextActionRing& p) { read(r, p.ring); }
void put(Writer& w, const P::Identity& p) {
  w.varint(p.run_id);
  w.varint(p.protocol_version);
}
void read(Reader& r, P::Identity& p) {
  p.run_id = r.u64();
  p.protocol_version = r.u64();
}
void put(Writer& w, const P::Observe& p) {
  w.varint(p.revision);
  put(w, p.snapshot);
}
void read(Reader& r, P::Observe& p) {
  p.revision = r.u64();
  read(r, p.snapshot);
}
void put(Writer& w, const P::ObserveActionRing& p) {
  w.varint(p.revision);
  put(w, p.ring);
}
void read(Reader& r, P::ObserveActionRing& p) {
  p.revision = r.u64();
  read(r, p.ring);
}
void put(Writer& w, const AgentResponse& p) { put(w, p.value); }
template <>
AgentResponse get<AgentResponse>(Reader& r) {
  return AgentResponse{get<AgentResponse::Value>(r)};
}

// ---- envelopes

void put(Writer& w, const TraceContext& t) {
  put(w, t.trace_id);
  w.varint(t.span_id);
  put(w, t.sampling);
}
void read(Reader& r, TraceContext& t) {
  read(r, t.trace_id);
  t.span_id = r.u64();
  read(r, t.sampling);
}
void put(Writer& w, const IpcEnvelope::Request& q) {
  w.duration(q.context.deadline);
  put(w, q.context.trace);
  w.varint(q.request_id);
  put(w, q.request);
}
template <>
IpcEnvelope::Request get<IpcEnvelope::Request>(Reader& r) {
  IpcRequestContext context;
  context.deadline = r.duration();
  read(r, context.trace);
  const auto id = r.u64();
  return IpcEnvelope::Request{context, id, get<AgentRequest>(r)};
}
void put(Writer& w, const IpcEnvelope::Cancel& c) {
  put(w, c.trace);
  w.varint(c.request_id);
}
void read(Reader& r, IpcEnvelope::Cancel& c) {
  read(r, c.trace);
  c.request_id = r.u64();
}
void put(Writer& w, const IpcEnvelope& e) { put(w, e.value); }
template <>
IpcEnvelope get<IpcEnvelope>(Reader& r) {
  return IpcEnvelope{get<decltype(IpcEnvelope::value)>(r)};
}

void put(Writer& w, const IpcServerError& e) {
  w.varint(static_cast<std::uint32_t>(e.kind));
  w.text(e.detail);
}
void read(Reader& r, IpcServerError& e) {
  const auto code = r.u32();
  e.kind = code > 17 ? IpcErrorKind::Other : static_cast<IpcErrorKind>(code);
  e.detail = r.text();
}
void put(Writer& w, const IpcResponse& p) {
  w.varint(p.request_id);
  put(w, p.result);
}
template <>
IpcResponse get<IpcResponse>(Reader& r) {
  const auto id = r.u64();
  if (r.tag(2) == 0) return IpcResponse{id, get<AgentResponse>(r)};
  return IpcResponse{id, std::unexpected(get<IpcServerError>(r))};
}

}  // namespace codec

template <class T>
std::vector<std::uint8_t> encode_record(const T& value) {
  return codec::encode_exact([&value](codec::Writer& w) { codec::put(w, value); });
}
template <class T>
std::expected<T, DecodeError> decode_record(std::span<const std::uint8_t> bytes) {
  return codec::decode_whole(bytes, [](codec::Reader& r) { return codec::get<T>(r); });
}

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
QUILLFEN_IPC_RECORD(device::DeviceError)
QUILLFEN_IPC_RECORD(device::inventory::PairedDevice)
QUILLFEN_IPC_RECORD(device::inventory::ReceiverInfo)
QUILLFEN_IPC_RECORD(device::inventory::StandaloneDevice)
QUILLFEN_IPC_RECORD(core::hid::smartshift::SmartShiftStatus)
QUILLFEN_IPC_RECORD(core::config::LightValueRange)
QUILLFEN_IPC_RECORD(device::write::BacklightState)
QUILLFEN_IPC_RECORD(AgentRequest)
QUILLFEN_IPC_RECORD(AgentResponse)

std::vector<std::uint8_t> encode(const IpcEnvelope& envelope) { return encode_record(envelope); }
std::vector<std::uint8_t> encode(const IpcResponse& response) { return encode_record(response); }
bool append_frame(const IpcResponse& response, std::vector<std::uint8_t>& out) {
  codec::Writer counter;
  codec::put(counter, response);
  const auto header = transport::frame_header(counter.size());
  if (!header) return false;
  const std::size_t at = out.size();
  out.resize(at + header->size() + counter.size());
  std::copy(header->begin(), header->end(), out.begin() + static_cast<std::ptrdiff_t>(at));
  codec::Writer writer(out.data() + at + header->size());
  codec::put(writer, response);
  return true;
}

std::expected<IpcEnvelope, DecodeError> decode_envelope(std::span<const std::uint8_t> payload) {
  return decode_record<IpcEnvelope>(payload);
}
std::expected<IpcResponse, DecodeError> decode_response(std::span<const std::uint8_t> payload) {
  return decode_record<IpcResponse>(payload);
}

namespace {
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
constexpr std::array<std::string_view, 18> ERROR_KIND_NAMES{
    "not found",       "permission denied",  "connection refused",    "connection reset",
    "connection aborted", "not connected",   "address in use",        "address not available",
    "broken pipe",     "already exists",     "would block",           "invalid input",
    "invalid data",    "timed out",          "write zero",            "interrupted",
    "other",           "unexpected end of file"};
}  // namespace

std::string_view method_name(std::size_t method) noexcept {
  return method < METHOD_NAMES.size() ? METHOD_NAMES[method] : std::string_view{};
}
std::string full_method_name(std::size_t method) { return fmt::format("Agent.{}", method_name(method)); }
std::string_view to_string(IpcErrorKind kind) noexcept { return ERROR_KIND_NAMES[static_cast<std::size_t>(kind)]; }

}  // namespace quillfen::ipc

/*
 * Builds routes from probed nodes, turns routes into settings keys, and checks key texts. A device
 * goes through DeviceRoute::from_hid_device and RouteKey::from_route, then to_string writes the
 * key; stable_key gives the same text only when the key's id is usable. In the other direction
 * parse_route_key picks a helper by prefix, and the helpers cut the text into views without
 * copying it. Writer and helpers share one grammar, so a change to a printed form needs the
 * matching change in the helpers.
 */
#include "core/hid/route.hpp"

#include <algorithm>

#include "core/overloaded.hpp"
#include "core/text.hpp"
#include "log/log.hpp"

namespace quillfen::core::hid::route {

namespace {

bool is_hex_digit(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// substr cuts the length to what is there, so a text shorter than the prefix compares unequal and
// does not throw.
bool starts_with(std::string_view s, std::string_view prefix) noexcept { return s.substr(0, prefix.size()) == prefix; }

// An unsigned 8-bit decimal with one optional leading '+'.
bool is_slot_number(std::string_view s) noexcept {
  return text::parse_decimal<std::uint8_t>(s, text::PlusSign::Accept).has_value();
}

bool is_raw_identity(std::string_view s) noexcept {
  // Both prefixes are seven characters long, so a size above 7 means that at least one character
  // of identity follows.
  return s.size() > 7 && (starts_with(s, "serial:") || starts_with(s, "stable:"));
}

// Splits at the first ':'; none when there is no colon.
std::optional<std::pair<std::string_view, std::string_view>> split_colon(std::string_view s) noexcept {
  const auto pos = s.find(':');
  if (pos == std::string_view::npos) return std::nullopt;
  // A colon at the very end is fine: "a:" gives "a" and an empty view, since pos + 1 may equal the
  // size. Both views point into the caller's text and must not outlive it.
  return std::pair{s.substr(0, pos), s.substr(pos + 1)};
}

// Searches from the right, so a receiver uid may itself contain ":slot:". In "ab:slot:3" the
// marker is at 2 and the number starts at 2 + 6 = 8. A marker at 0 would mean an empty uid and is
// refused.
bool accepts_receiver(std::string_view rest) noexcept {
  const auto pos = rest.rfind(":slot:");
  if (pos == std::string_view::npos || pos == 0) return false;
  return is_slot_number(rest.substr(pos + 6));
}

// Takes "vendor:product:id" after the prefix. Only the first two colons split, so the colon inside
// "serial:ab" or "unit:0a000001" stays with the id.
bool accepts_direct(std::string_view rest) noexcept {
  auto first = split_colon(rest);
  if (!first) return false;
  auto second = split_colon(first->second);
  if (!second) return false;
  const std::string_view vendor = first->first;
  return vendor.size() == 4 && std::all_of(vendor.begin(), vendor.end(), is_hex_digit) && is_hex4(second->first) &&
         is_route_id(second->second);
}

// Peels off four groups of four hex digits: vendor, product, usage page and usage. Whatever is
// left is the identity, with its own colons intact.
bool accepts_raw(std::string_view rest) noexcept {
  for (int i = 0; i < 4; ++i) {
    auto part = split_colon(rest);
    if (!part || !is_hex4(part->first)) return false;
    rest = part->second;
  }
  return is_raw_identity(rest);
}

bool accepts_slot_only(std::string_view rest) noexcept {
  auto part = split_colon(rest);
  return part && is_slot_number(part->first) && is_route_id(part->second);
}

}  // namespace

// Without a receiver uid only slot 0xFF yields a route, a direct one; other slots give none. With
// a uid, the product id picks the receiver protocol, and the vendor id is not compared.
std::optional<DeviceRoute> DeviceRoute::from_hid_device(const ProbedNode& node, std::uint8_t slot) {
  if (!node.receiver_uid) {
    if (slot == 0xFF) return DeviceRoute{Direct{node.vendor_id, node.product_id}};
    return std::nullopt;
  }
  const auto row = std::find_if(KNOWN_RECEIVERS.begin(), KNOWN_RECEIVERS.end(),
                                [&](const KnownReceiver& r) { return r.product_id == node.product_id; });
  if (row != KNOWN_RECEIVERS.end() && row->kind() == ReceiverKind::Unifying) {
    return DeviceRoute{Unifying{*node.receiver_uid, slot}};
  }
  // An unlisted receiver still gets a route: it is logged and falls through to Bolt, as the listed
  // Bolt row does without the log line.
  if (row == KNOWN_RECEIVERS.end()) {
    QF_DEBUG("quillfen_core::hid::route", "unknown receiver PID — routing as Bolt",
             {{"pid", fmt::format("{:04x}", node.product_id)}});
  }
  return DeviceRoute{Bolt{*node.receiver_uid, slot}};
}

// Bolt and Unifying routes read the same here; debug() is the form that tells them apart.
std::string DeviceRoute::to_string() const {
  return std::visit(Overloaded{
                        [](const Bolt& r) { return fmt::format("slot {} on receiver {}", r.slot, r.receiver_uid); },
                        [](const Unifying& r) {
                          return fmt::format("slot {} on receiver {}", r.slot, r.receiver_uid);
                        },
                        [](const Direct& r) { return fmt::format("direct {:04x}:{:04x}", r.vendor_id, r.product_id); },
                        [](const RawHid& r) {
                          return fmt::format("raw {:04x}:{:04x} usage {:04x}:{:04x} ({})", r.vendor_id,
                                             r.product_id, r.usage_page, r.usage_id, r.identity);
                        },
                    },
                    value);
}

std::string DeviceRoute::debug() const {
  return std::visit(
      Overloaded{
          [](const Bolt& r) {
            return fmt::format("Bolt {{ receiver_uid: {}, slot: {} }}", text::debug_quote(r.receiver_uid), r.slot);
          },
          [](const Unifying& r) {
            return fmt::format("Unifying {{ receiver_uid: {}, slot: {} }}", text::debug_quote(r.receiver_uid),
                               r.slot);
          },
          [](const Direct& r) {
            // Ids print in decimal here, unlike the hex of to_string: 0x046D appears as 1133.
            return fmt::format("Direct {{ vendor_id: {}, product_id: {} }}", r.vendor_id, r.product_id);
          },
          [](const RawHid& r) {
            return fmt::format(
                "RawHid {{ vendor_id: {}, product_id: {}, usage_page: {}, usage_id: {}, identity: {} }}",
                r.vendor_id, r.product_id, r.usage_page, r.usage_id, text::debug_quote(r.identity));
          },
      },
      value);
}

std::string RouteId::to_string() const {
  return std::visit(Overloaded{
                        [](const Serial& s) { return "serial:" + s.serial; },
                        [](const Unit& u) {
                          // Two padded digits per byte keep the length at the eight that
                          // is_route_id demands: 0a, 00, 00, 01 gives "unit:0a000001".
                          return fmt::format("unit:{:02x}{:02x}{:02x}{:02x}", u.bytes[0], u.bytes[1], u.bytes[2],
                                             u.bytes[3]);
                        },
                    },
                    value);
}

// The slot argument counts only when there is no route; otherwise the slot comes from the route
// itself. Serial and unit id matter only for direct and unknown-slot keys, as receiver and raw
// keys carry their own identity.
RouteKey RouteKey::from_route(const std::optional<DeviceRoute>& route, std::uint8_t slot,
                              std::optional<std::string_view> serial, std::array<std::uint8_t, 4> unit_id) {
  auto make_id = [&] {
    // A missing or empty serial falls back to the unit id, even an all-zero one, which stable_key
    // later refuses. Lowercasing makes "AB12" and "ab12" the same key.
    if (serial && !serial->empty()) return RouteId{RouteId::Serial{text::to_ascii_lower(*serial)}};
    return RouteId{RouteId::Unit{unit_id}};
  };
  if (!route) return RouteKey{UnknownSlot{slot, make_id()}};
  return std::visit(
      Overloaded{
          [](const DeviceRoute::Bolt& r) { return RouteKey{Receiver{text::to_ascii_lower(r.receiver_uid), r.slot}}; },
          [](const DeviceRoute::Unifying& r) {
            // Same key form as for Bolt, so the key depends on uid and slot and not on the
            // receiver protocol.
            return RouteKey{Receiver{text::to_ascii_lower(r.receiver_uid), r.slot}};
          },
          [&](const DeviceRoute::Direct& r) { return RouteKey{Direct{r.vendor_id, r.product_id, make_id()}}; },
          [](const DeviceRoute::RawHid& r) {
            return RouteKey{Raw{r.vendor_id, r.product_id, r.usage_page, r.usage_id, text::to_ascii_lower(r.identity)}};
          },
      },
      route->value);
}

std::string RouteKey::to_string() const {
  return std::visit(Overloaded{
                        [](const Receiver& k) { return fmt::format("receiver:{}:slot:{}", k.receiver_uid, k.slot); },
                        [](const Direct& k) {
                          // The zero padding matters: product 0x00AB must print as "00ab", because
                          // is_hex4 accepts exactly four digits.
                          return fmt::format("direct:{:04x}:{:04x}:{}", k.vendor_id, k.product_id, k.id.to_string());
                        },
                        [](const Raw& k) {
                          return fmt::format("raw:{:04x}:{:04x}:{:04x}:{:04x}:{}", k.vendor_id, k.product_id,
                                             k.usage_page, k.usage_id, k.identity);
                        },
                        [](const UnknownSlot& k) { return fmt::format("unknown:slot:{}:{}", k.slot, k.id.to_string()); },
                    },
                    value);
}

std::optional<std::string> RouteKey::stable_key() const {
  // An empty serial or four zero bytes carries no identity, so a key resting on one gets no stable
  // text.
  auto id_is_stable = [](const RouteId& id) {
    return std::visit(Overloaded{
                          [](const RouteId::Serial& s) { return !s.serial.empty(); },
                          [](const RouteId::Unit& u) { return u.bytes != std::array<std::uint8_t, 4>{}; },
                      },
                      id.value);
  };
  const bool stable = std::visit(Overloaded{
                                     [](const Receiver&) { return true; },
                                     [](const Raw& k) { return is_raw_identity(k.identity); },
                                     [&](const Direct& k) { return id_is_stable(k.id); },
                                     [&](const UnknownSlot& k) { return id_is_stable(k.id); },
                                 },
                                 value);
  if (!stable) return std::nullopt;
  return to_string();
}

bool is_hex4(std::string_view text) noexcept {
  return text.size() == 4 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

// Bare ids: "serial:" needs at least one character after it, "unit:" exactly eight hex digits that
// are not all zero, in line with stable_key.
bool is_route_id(std::string_view text) noexcept {
  if (starts_with(text, "serial:")) return text.size() > 7;
  if (starts_with(text, "unit:")) {
    const std::string_view hex = text.substr(5);
    return hex.size() == 8 && std::all_of(hex.begin(), hex.end(), is_hex_digit) && hex != "00000000";
  }
  return false;
}

// Checks the text and returns it unchanged; letter case is not folded here, whereas from_route
// lowercases uids, serials and raw identities.
std::optional<std::string> parse_route_key(std::string_view text) {
  bool ok = false;
  if (starts_with(text, "receiver:")) {
    ok = accepts_receiver(text.substr(9));
  }
  if (!ok && starts_with(text, "direct:")) ok = accepts_direct(text.substr(7));
  if (!ok && starts_with(text, "raw:")) ok = accepts_raw(text.substr(4));
  if (!ok && starts_with(text, "unknown:slot:")) ok = accepts_slot_only(text.substr(13));
  // None of the prefixes above can begin a bare id, so a key that failed its own helper fails here
  // too.
  if (!ok) ok = is_route_id(text);
  if (!ok) return std::nullopt;
  return std::string(text);
}

std::optional<SplitDirectKey> split_direct_key(std::string key) {
  const std::string_view k = key;
  if (!starts_with(k, "direct:")) return std::nullopt;
  auto first = split_colon(k.substr(7));
  if (!first) return std::nullopt;
  auto second = split_colon(first->second);
  if (!second) return std::nullopt;
  // The tail may be any accepted key, not just an id, and the two parts before it are not checked
  // for hex digits.
  if (!parse_route_key(second->second)) return std::nullopt;
  // For "direct:046d:b034:serial:ab" the tail is "serial:ab" and the prefix "direct:046d:b034".
  // Both must be built before key is moved from, because the views point into its buffer.
  std::string tail(second->second);
  std::string prefix = fmt::format("direct:{}:{}", first->first, second->first);
  return SplitDirectKey{std::move(key), std::move(tail), std::move(prefix)};
}

std::uint8_t device_index(const DeviceRoute& route) noexcept {
  if (const auto* b = std::get_if<DeviceRoute::Bolt>(&route.value)) return b->slot;
  if (const auto* u = std::get_if<DeviceRoute::Unifying>(&route.value)) return u->slot;
  // Direct and raw HID routes both end here; from_hid_device asks for the same 0xFF as the slot of
  // a direct node.
  return 0xFF;
}

}  // namespace quillfen::core::hid::route

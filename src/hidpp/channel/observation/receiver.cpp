/*
 * Turns the reports of a wireless receiver into typed events and fans them out to subscribers. On
 * a Unifying receiver the listener passes each unanswered report to `device_connection`; on a Bolt
 * receiver it goes to `ReceiverNotification::decode`, which parses with `read` and then filters
 * with `observed`. Keeping the two apart lets another caller take the unfiltered result of `read`.
 * The listener and the returned `ReceiverObservation` share one `SubscriberList`, so a subscriber
 * can join at any time after registration.
 */
#include "hidpp/channel/observation/receiver.hpp"

#include <algorithm>
#include <string_view>
#include <type_traits>

#include <fmt/ranges.h>

#include "core/hid/route.hpp"
#include "core/text.hpp"
#include "hidpp/receiver/device_kind.hpp"

namespace quillfen::hidpp::channel::observation {

namespace {

namespace device_kind = receiver::device_kind;

constexpr std::uint8_t kLockStatus = 0x4A;
constexpr std::uint8_t kPasskeyRequest = kPasskeySubId;
constexpr std::uint8_t kPasskeyPressed = 0x4E;
constexpr std::uint8_t kDiscovered = 0x4F;
constexpr std::uint8_t kDiscoveryStatus = 0x53;
constexpr std::uint8_t kPairingStatus = 0x54;
constexpr std::uint8_t kReceiverIndex = 0xFF;
constexpr std::size_t kMaxNameLen = 13;
constexpr std::size_t kMaxPasskeyLen = 6;

// Report numbering throughout: byte 0 is the report id.
std::uint8_t at(const HidppMessage& m, std::size_t n) noexcept { return m.report_byte(n); }
// Low byte first: 0x34 followed by 0x12 gives 0x1234.
std::uint16_t le16(const HidppMessage& m, std::size_t n) noexcept {
  return static_cast<std::uint16_t>(at(m, n) | at(m, n + 1) << 8);
}
template <std::size_t N>
std::array<std::uint8_t, N> bytes_from(const HidppMessage& m, std::size_t first) noexcept {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = at(m, first + i);
  return out;
}
// Copies the bytes unchecked, zeros included. Whether they form UTF-8 is decided later, in
// `observed`.
std::string text_from(const HidppMessage& m, std::size_t first, std::size_t len) {
  std::string s;
  for (std::size_t i = 0; i < len; ++i) s.push_back(static_cast<char>(at(m, first + i)));
  return s;
}

// What `decode` drops of what `read` gives.
bool observed(const HidppMessage& m, const ReceiverNotification& n) {
  using N = ReceiverNotification;
  // Has to come before the index test: a connection report carries the index of the device it
  // concerns, so the test for 0xFF would drop it.
  if (std::holds_alternative<N::DeviceConnection>(n.value)) return true;
  if (m.device_index() != kReceiverIndex) return false;
  // A cut name is dropped even when its 13 bytes happen to be valid UTF-8, because a subscriber
  // could not tell it from a whole one.
  if (const auto* name = std::get_if<N::DiscoveredName>(&n.value))
    return !name->cut && core::text::is_utf8(name->name);
  if (const auto* passkey = std::get_if<N::PasskeyRequest>(&n.value)) return core::text::is_utf8(passkey->passkey);
  return true;
}

}  // namespace

ConnectionEvent ConnectionEvent::decode(const HidppMessage& m, ReceiverKind family) noexcept {
  // One byte holds the kind and two flags of opposite sense: bit 5 set means encrypted, bit 6 set
  // means no link. For example, 0x61 gives `encrypted` true and `link_established` false.
  const std::uint8_t flags = at(m, 4);
  const std::uint8_t kind =
      family == ReceiverKind::Bolt ? device_kind::bolt_code(flags) : device_kind::unifying_code(flags);
  return ConnectionEvent{le16(m, 5), m.device_index(), kind, (flags & 0x20) != 0, (flags & 0x40) == 0};
}

std::optional<ConnectionEvent> device_connection(ReceiverKind family, const HidppMessage& m) noexcept {
  // `ConnectionEvent::decode` reads its bytes without looking at the sub-id, so another report has
  // to be turned away here.
  if (m.sub_id() != kDeviceConnection) return std::nullopt;
  return ConnectionEvent::decode(m, family);
}

std::optional<std::string> ReceiverNotification::PasskeyRequest::digits() const {
  // The loop below finds nothing wrong with an empty string, so it needs its own test. A passkey
  // that passes is returned as text, which keeps leading zeros: "004521" stays six characters.
  if (passkey.empty()) return std::nullopt;
  for (const char c : passkey)
    if (c < '0' || c > '9') return std::nullopt;
  return passkey;
}

std::optional<ReceiverNotification> ReceiverNotification::read(const HidppMessage& m) {
  using N = ReceiverNotification;
  switch (at(m, 2)) {
    case kDeviceConnection: return N{ConnectionEvent::decode(m, ReceiverKind::Bolt)};
    case kLockStatus: return N{N::LockStatus{(at(m, 3) & 0x01) != 0, at(m, 4)}};
    // Zero means that discovery is running, the reverse of the lock status above, where a set bit
    // means open.
    case kDiscoveryStatus: return N{N::DiscoveryStatus{at(m, 3) == 0, at(m, 4)}};
    case kPairingStatus: return N{N::PairingStatus{at(m, 3), at(m, 4), at(m, 11)}};
    case kDiscovered: {
      // Discovery comes in two parts, the device data and the name. Both carry the counter in
      // bytes 3 and 4, so a reader can put them together.
      const std::uint8_t part = at(m, 5);
      if (part == 0) {
        return N{N::DiscoveredDevice{le16(m, 3), device_kind::bolt_code(at(m, 7)), le16(m, 8), bytes_from<6>(m, 10),
                                     at(m, 18)}};
      }
      if (part != 1) return std::nullopt;
      // A long report has room for 13 name bytes from byte 7; a short one
      // carries none past byte 6.
      const std::size_t len = at(m, 6);
      // The stated length is compared before it is limited: 13 gives 13 bytes and `cut` false, 20
      // gives 13 bytes and `cut` true.
      return N{N::DiscoveredName{le16(m, 3), text_from(m, 7, std::min(len, kMaxNameLen)), len > kMaxNameLen}};
    }
    case kPasskeyRequest: {
      // The bound is tested first, so byte 10, where the trailer starts, is never taken for a
      // passkey character. Four characters and a zero give a length of 4; six without a zero stop
      // at 6.
      std::size_t len = 0;
      while (len < kMaxPasskeyLen && at(m, 4 + len) != 0) ++len;
      return N{N::PasskeyRequest{text_from(m, 4, len), bytes_from<6>(m, 10)}};
    }
    case kPasskeyPressed: return N{N::PasskeyPressed{bytes_from<6>(m, 4), at(m, 3)}};
    default: return std::nullopt;
  }
}

std::optional<ReceiverNotification> ReceiverNotification::decode(const HidppMessage& m) {
  // The filter works on the parsed value, so it runs second, and only when there is one.
  auto n = read(m);
  if (!n || !observed(m, *n)) return std::nullopt;
  return n;
}

// Not a full dump: the discovery error, the name's `cut` flag, the passkey trailer and the pressed
// bytes are left out, so two unequal values can print the same text.
std::string debug(const ReceiverNotification& n) {
  using N = ReceiverNotification;
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, N::DeviceConnection>) {
          return fmt::format(
              "DeviceConnection {{ wireless_product_id: {}, device_index: {}, device_kind: {}, encrypted: {}, "
              "link_established: {} }}",
              v.wireless_product_id, v.device_index, v.device_kind, v.encrypted, v.link_established);
        } else if constexpr (std::is_same_v<T, N::DiscoveryStatus>) {
          return fmt::format("DiscoveryStatus {{ discovering: {} }}", v.discovering);
        } else if constexpr (std::is_same_v<T, N::DiscoveredDevice>) {
          return fmt::format(
              "DiscoveredDevice {{ counter: {}, device_kind: {}, value: {}, address: [{}], authentication: {} }}",
              v.counter, v.device_kind, v.value, fmt::join(v.address, ", "), v.authentication);
        } else if constexpr (std::is_same_v<T, N::DiscoveredName>) {
          return fmt::format("DiscoveredName {{ counter: {}, name: {} }}", v.counter, core::text::debug_quote(v.name));
        } else if constexpr (std::is_same_v<T, N::LockStatus>) {
          return fmt::format("LockStatus {{ open: {}, error: {} }}", v.open, v.error);
        } else if constexpr (std::is_same_v<T, N::PairingStatus>) {
          return fmt::format("PairingStatus {{ status: {}, error: {}, slot: {} }}", v.status, v.error, v.slot);
        } else if constexpr (std::is_same_v<T, N::PasskeyRequest>) {
          // The passkey is what the user types to pair: only its length.
          return fmt::format("PasskeyRequest {{ passkey: <{} characters> }}", v.passkey.size());
        } else {
          // An alternative added to the variant without a branch above stops the build here
          // instead of being printed as a key press.
          static_assert(std::is_same_v<T, N::PasskeyPressed>);
          return fmt::format("PasskeyPressed {{ press_kind: {} }}", v.press_kind);
        }
      },
      n.value);
}

std::optional<ReceiverObservation> observe_receiver_notifications(std::shared_ptr<HidppChannel> channel) {
  const auto kind = receiver_kind(channel->vendor_id(), channel->product_id());
  if (!kind) return std::nullopt;  // the channel reference goes with `channel`

  if (*kind == ReceiverKind::Unifying) {
    auto list = std::make_shared<SubscriberList<ConnectionEvent>>();
    // The listener captures the list but not the channel; a channel reference held by the
    // channel's own listener could keep the channel alive for good.
    auto registration = std::make_shared<ListenerRegistration>(
        channel->add_listener(make_listener([list](const HidppMessage& m, bool answered) {
          if (answered) return;
          if (auto c = device_connection(ReceiverKind::Unifying, m)) list->deliver(*c);
        })));
    // `channel` is moved only now, after `add_listener` has used it. In the aggregate the
    // registration is the last member and so is destroyed first, while the channel is still held.
    return ReceiverObservation(ReceiverObservation::Unifying{std::move(channel), std::move(list), std::move(registration)});
  }
  // Every kind other than Unifying arrives here and is read as Bolt, so a new `ReceiverKind` needs
  // its own branch above.
  auto list = std::make_shared<SubscriberList<ReceiverNotification>>();
  auto registration = std::make_shared<ListenerRegistration>(
      channel->add_listener(make_listener([list](const HidppMessage& m, bool answered) {
        if (answered) return;
        if (auto n = ReceiverNotification::decode(m)) list->deliver(*n);
      })));
  return ReceiverObservation(ReceiverObservation::Bolt{std::move(channel), std::move(list), std::move(registration)});
}

}  // namespace quillfen::hidpp::channel::observation

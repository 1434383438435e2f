#include "hidpp/channel/observation/receiver.hpp"

#include <string_view>
#include <type_traits>

#include <fmt/ranges.h>

#include "core/hid/route.hpp"
#include "core/text.hpp"

namespace quillfen::hidpp::channel::observation {

namespace {

constexpr std::uint8_t kDeviceConnection = 0x41;
constexpr std::uint8_t kPasskeyRequest = 0x4D;
constexpr std::uint8_t kPasskeyPressed = 0x4E;
constexpr std::uint8_t kDiscovered = 0x4F;
constexpr std::uint8_t kDiscoveryStatus = 0x53;
constexpr std::uint8_t kReceiverIndex = 0xFF;
constexpr std::size_t kMaxNameLen = 13;
constexpr std::size_t kMaxPasskeyLen = 6;

// Report numbering throughout: byte 0 is the report id.
std::uint8_t at(const HidppMessage& m, std::size_t n) noexcept { return m.report_byte(n); }
std::uint16_t le16(const HidppMessage& m, std::size_t n) noexcept {
  return static_cast<std::uint16_t>(at(m, n) | at(m, n + 1) << 8);
}
template <std::size_t N>
std::array<std::uint8_t, N> bytes_from(const HidppMessage& m, std::size_t first) noexcept {
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = at(m, first + i);
  return out;
}
std::optional<std::string> utf8_text(const HidppMessage& m, std::size_t first, std::size_t len) {
  std::string s;
  for (std::size_t i = 0; i < len; ++i) s.push_back(static_cast<char>(at(m, first + i)));
  if (!core::text::is_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace

ConnectionEvent ConnectionEvent::decode(const HidppMessage& m) noexcept {
  const std::uint8_t flags = at(m, 4);
  const std::uint8_t nibble = flags & 0x0F;
  return ConnectionEvent{le16(m, 5), m.device_index(), static_cast<std::uint8_t>(nibble < 8 ? nibble : 0),
                         (flags & 0x20) != 0, (flags & 0x40) == 0};
}

std::uint8_t bolt_device_kind(std::uint8_t nibble) noexcept {
  nibble &= 0x0F;
  if ((nibble >= 1 && nibble <= 4) || (nibble >= 7 && nibble <= 13)) return nibble;
  return 0;
}

std::optional<ReceiverNotification> ReceiverNotification::decode(const HidppMessage& m) {
  using N = ReceiverNotification;
  const std::uint8_t sub_id = at(m, 2);
  if (sub_id == kDeviceConnection) {
    const std::uint8_t flags = at(m, 4);
    return N{N::DeviceConnection{le16(m, 5), m.device_index(), bolt_device_kind(flags), (flags & 0x20) != 0,
                                 (flags & 0x40) == 0}};
  }
  if (sub_id != kPasskeyRequest && sub_id != kPasskeyPressed && sub_id != kDiscovered && sub_id != kDiscoveryStatus)
    return std::nullopt;
  if (m.device_index() != kReceiverIndex) return std::nullopt;

  switch (sub_id) {
    case kDiscoveryStatus: return N{N::DiscoveryStatus{at(m, 3) == 0}};
    case kDiscovered: {
      const std::uint8_t part = at(m, 5);
      if (part == 0) {
        return N{N::DiscoveredDevice{le16(m, 3), bolt_device_kind(at(m, 7)), le16(m, 8), bytes_from<6>(m, 10),
                                     at(m, 18)}};
      }
      if (part != 1) return std::nullopt;
      const std::size_t len = at(m, 6);
      if (len > kMaxNameLen) return std::nullopt;
      auto name = utf8_text(m, 7, len);
      if (!name) return std::nullopt;
      return N{N::DiscoveredName{le16(m, 3), std::move(*name)}};
    }
    case kPasskeyRequest: {
      std::size_t len = 0;
      while (len < kMaxPasskeyLen && at(m, 4 + len) != 0) ++len;
      auto passkey = utf8_text(m, 4, len);
      if (!passkey) return std::nullopt;
      return N{N::PasskeyRequest{std::move(*passkey), bytes_from<6>(m, 10)}};
    }
    default:  // kPasskeyPressed
      return N{N::PasskeyPressed{bytes_from<6>(m, 4), at(m, 3)}};
  }
}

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
        } else if constexpr (std::is_same_v<T, N::PasskeyRequest>) {
          // The passkey is what the user types to pair: only its length.
          return fmt::format("PasskeyRequest {{ passkey: <{} characters> }}", v.passkey.size());
        } else {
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
    auto registration = std::make_shared<ListenerRegistration>(
        channel->add_listener(make_listener([list](const HidppMessage& m, bool answered) {
          if (answered || m.sub_id() != kDeviceConnection) return;
          list->deliver(ConnectionEvent::decode(m));
        })));
    return ReceiverObservation(ReceiverObservation::Unifying{std::move(channel), std::move(list), std::move(registration)});
  }
  auto list = std::make_shared<SubscriberList<ReceiverNotification>>();
  auto registration = std::make_shared<ListenerRegistration>(
      channel->add_listener(make_listener([list](const HidppMessage& m, bool answered) {
        if (answered) return;
        if (auto n = ReceiverNotification::decode(m)) list->deliver(*n);
      })));
  return ReceiverObservation(ReceiverObservation::Bolt{std::move(channel), std::move(list), std::move(registration)});
}

}  // namespace quillfen::hidpp::channel::observation

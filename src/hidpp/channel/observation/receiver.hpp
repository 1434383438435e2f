// Receiver notifications: one subscription to everything a wireless
// receiver reports on its HID++ 1.0 channel, whatever the device index.
// Device connections (sub-id 0x41) on every receiver; on a Bolt receiver
// also discovery and pairing steps (0x4A, 0x4D, 0x4E, 0x4F, 0x53, 0x54 from
// the receiver itself, device index 0xFF). A pairing session reads the same
// notifications through `ReceiverNotification::read`.
//
//   auto obs = observe_receiver_notifications(channel);  // none: not a receiver
//   if (auto* bolt = obs->bolt()) { auto rx = bolt->subscribe(); ... }
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "core/hid/route.hpp"
#include "hidpp/channel.hpp"
#include "hidpp/channel/observation/subscription.hpp"
#include "hidpp/debug_form.hpp"
#include "hidpp/feature/event_bytes.hpp"
#include "hidpp/message.hpp"

namespace quillfen::hidpp::channel::observation {

using core::hid::route::ReceiverKind;
using core::hid::route::receiver_kind;

inline constexpr std::uint8_t kDeviceConnection = 0x41;

// A device connection (0x41, any device index).
struct ConnectionEvent {
  std::uint16_t wireless_product_id = 0;  // little-endian in the report
  std::uint8_t device_index = 0;
  // The kind code of the receiver's family (hidpp/receiver/device_kind),
  // 0 for a nibble that family has no code for.
  std::uint8_t device_kind = 0;
  bool encrypted = false;
  bool link_established = false;
  friend bool operator==(const ConnectionEvent&, const ConnectionEvent&) = default;

  // From a 0x41 report, whatever its sub-id.
  static ConnectionEvent decode(const HidppMessage& report, ReceiverKind family = ReceiverKind::Unifying) noexcept;
};

// The connection a report states on a receiver of `family`; none for
// another sub-id.
std::optional<ConnectionEvent> device_connection(ReceiverKind family, const HidppMessage& report) noexcept;

// A decoded Bolt receiver notification.
struct ReceiverNotification {
  using DeviceConnection = ConnectionEvent;  // the Bolt kind code
  struct LockStatus {  // 0x4A
    bool open = false;       // byte 3 bit 0
    std::uint8_t error = 0;  // byte 4
    friend bool operator==(const LockStatus&, const LockStatus&) = default;
  };
  struct DiscoveryStatus {  // 0x53
    bool discovering = false;
    std::uint8_t error = 0;  // byte 4
    friend bool operator==(const DiscoveryStatus&, const DiscoveryStatus&) = default;
  };
  struct PairingStatus {  // 0x54
    static constexpr std::uint8_t kPaired = 0x02;
    std::uint8_t status = 0;  // byte 3
    std::uint8_t error = 0;   // byte 4
    std::uint8_t slot = 0;    // byte 11
    bool paired() const noexcept { return status == kPaired; }
    friend bool operator==(const PairingStatus&, const PairingStatus&) = default;
  };
  struct DiscoveredDevice {  // 0x4F part 0
    std::uint16_t counter = 0;
    std::uint8_t device_kind = 0;
    std::uint16_t value = 0;  // LE16(byte 8, byte 9)
    std::array<std::uint8_t, 6> address{};
    std::uint8_t authentication = 0;
    friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
  };
  struct DiscoveredName {  // 0x4F part 1
    std::uint16_t counter = 0;
    std::string name;  // at most 13 bytes; UTF-8 once decoded
    bool cut = false;  // the stated length was over 13
    friend bool operator==(const DiscoveredName&, const DiscoveredName&) = default;
  };
  struct PasskeyRequest {  // 0x4D; the passkey is a secret: never log it
    std::string passkey;  // bytes 4..9 up to the first zero; UTF-8 once decoded
    std::array<std::uint8_t, 6> trailer{};
    // The passkey when it is one or more ASCII digits.
    std::optional<std::string> digits() const;
    friend bool operator==(const PasskeyRequest&, const PasskeyRequest&) = default;
  };
  struct PasskeyPressed {  // 0x4E
    std::array<std::uint8_t, 6> bytes{};
    // 0, 1 and 4 as they are; any other value is "other" with the raw byte.
    std::uint8_t press_kind = 0;
    bool press_kind_is_other() const noexcept { return press_kind != 0 && press_kind != 1 && press_kind != 4; }
    friend bool operator==(const PasskeyPressed&, const PasskeyPressed&) = default;
  };

  std::variant<DeviceConnection, DiscoveryStatus, DiscoveredDevice, DiscoveredName, PasskeyRequest, PasskeyPressed,
               LockStatus, PairingStatus>
      value;
  friend bool operator==(const ReceiverNotification&, const ReceiverNotification&) = default;

  // Every sub-id above from any device index, the passkey and name bytes
  // as sent: what a pairing session reads, which checks them its own way.
  // Nothing for another sub-id or discovery part.
  static std::optional<ReceiverNotification> read(const HidppMessage& report);
  // What the observation delivers: `read`, but nothing for a pairing sub-id
  // from a device index other than 0xFF, a name stated longer than 13 bytes,
  // or a name or passkey that is no UTF-8.
  static std::optional<ReceiverNotification> decode(const HidppMessage& report);
};

// Debug text; a passkey shows only its length.
std::string debug(const ReceiverNotification& n);

// The channel-wide subscription. Copies share one registration; the last
// copy dropped unregisters the listener. Keeps the channel alive.
class ReceiverObservation {
 public:
  template <class E>
  struct Kind {
    std::shared_ptr<HidppChannel> channel;
    std::shared_ptr<SubscriberList<E>> list;
    std::shared_ptr<ListenerRegistration> registration;
    Subscription<E> subscribe() const { return list->subscribe(); }
  };
  using Bolt = Kind<ReceiverNotification>;
  using Unifying = Kind<ConnectionEvent>;

  explicit ReceiverObservation(Bolt b) : value_(std::move(b)) {}
  explicit ReceiverObservation(Unifying u) : value_(std::move(u)) {}

  ReceiverKind kind() const noexcept { return value_.index() == 0 ? ReceiverKind::Bolt : ReceiverKind::Unifying; }
  const Bolt* bolt() const noexcept { return std::get_if<Bolt>(&value_); }
  const Unifying* unifying() const noexcept { return std::get_if<Unifying>(&value_); }
  const std::shared_ptr<HidppChannel>& channel() const noexcept {
    return bolt() ? bolt()->channel : unifying()->channel;
  }
  std::uint32_t listener_id() const noexcept {
    return bolt() ? bolt()->registration->id() : unifying()->registration->id();
  }

 private:
  std::variant<Bolt, Unifying> value_;
};

// None (and the channel reference released) when the channel's ids are not
// those of a known receiver.
std::optional<ReceiverObservation> observe_receiver_notifications(std::shared_ptr<HidppChannel> channel);

}  // namespace quillfen::hidpp::channel::observation

template <>
struct fmt::formatter<quillfen::hidpp::channel::observation::ReceiverNotification>
    : quillfen::hidpp::DebugFormatter<quillfen::hidpp::channel::observation::ReceiverNotification> {};

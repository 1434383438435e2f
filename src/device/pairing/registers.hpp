// The receiver registers of pairing and unpairing (always at device index
// 0xFF) and their payloads. The notifications a pairing session reads are
// decoded by hidpp's `ReceiverNotification::read`.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include <asio/awaitable.hpp>

#include "device/pairing/discovered.hpp"
#include "device/pairing/error.hpp"
#include "hidpp/channel.hpp"
#include "hidpp/receiver/bolt.hpp"
#include "hidpp/receiver/unifying.hpp"

namespace quillfen::device::pairing::registers {

inline constexpr std::string_view kTarget = "quillfen_device::pairing::registers";

namespace bolt = hidpp::receiver::bolt;
namespace unifying = hidpp::receiver::unifying;

// The registers and payloads of pairing and unpairing, by the names the
// session and unpairing use; their bytes are the receivers' own.
inline constexpr std::uint8_t kNotificationFlags = hidpp::receiver::kNotificationFlags;
inline constexpr std::uint8_t kUnifyingPairing = unifying::kPairingLockRegister;
inline constexpr std::uint8_t kBoltDiscovery = bolt::kDiscoveryRegister;
inline constexpr std::uint8_t kBoltPairing = bolt::kPairingRegister;

using hidpp::receiver::Long;
using hidpp::receiver::Short;

using hidpp::receiver::kNotificationsOn;
// What the inventory turns on to hear of links: wireless notifications alone.
inline constexpr Short kInventoryNotifications =
    hidpp::receiver::with_wireless_notifications(hidpp::receiver::kNotificationsOff);
using unifying::kCloseLock;
using unifying::kOpenLock;
using bolt::kCancelDiscovery;
using bolt::kStartDiscovery;
using bolt::kCancelPairing;

inline Short unifying_unpair(std::uint8_t slot) { return unifying::unpair_request(slot); }
inline Long bolt_unpair(std::uint8_t slot) { return bolt::unpair_request(slot); }
// The pair request of a discovered device.
Long bolt_pair_request(const DiscoveredDevice& device);

using Channel = std::shared_ptr<hidpp::channel::HidppChannel>;

// Short write of `reg` at 0xFF, one try, 5 s for the reply. A failure is
// logged (WARN "register write failed") and becomes `Register` with the
// HID++ 1.0 error's text.
asio::awaitable<std::expected<void, PairingError>> write_register(Channel channel, std::uint8_t reg, Short params);
// The same as a long write (WARN "long register write failed").
asio::awaitable<std::expected<void, PairingError>> write_long_register(Channel channel, std::uint8_t reg,
                                                                       Long params);

}  // namespace quillfen::device::pairing::registers

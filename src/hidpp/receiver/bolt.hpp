// A Bolt receiver, spoken to through its HID++ 1.0 registers at device
// index 0xFF.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "hidpp/channel.hpp"
#include "hidpp/protocol/v10.hpp"
#include "hidpp/receiver.hpp"

namespace quillfen::hidpp::receiver::bolt {

// The sixteen value bytes of register 0xFB as text, untrimmed (zero bytes
// stay as NUL characters); `UnsupportedResponse` when not UTF-8.
std::expected<std::string, protocol::v10::Error> parse_unique_id(const std::array<std::uint8_t, 16>& value);

// Written alone when the wireless-notification flag is clear: the other
// flags are not kept.
inline constexpr Short kWirelessNotificationsOnly{0x00, 0x01, 0x00};

// A slot's pairing information (long register 0xB5, page 0x50 | slot).
struct PairingInfo {
  std::uint8_t kind = 0;                   // the Bolt kind code of byte 1's low nibble
  bool link_established = false;           // byte 1 bit 6 clear
  std::array<std::uint8_t, 4> unit_id{};   // bytes 4 to 7
};
PairingInfo parse_pairing_info(const Long& value);

// The codename of a slot's name page (0xB5, 0x60 + slot): the length in
// byte 2, at most 13 bytes of UTF-8 after it.
std::optional<std::string> parse_device_name(const Long& value);

// Short register 0xC0: device discovery; the duration comes first.
inline constexpr std::uint8_t kDiscoveryRegister = 0xC0;
inline constexpr Short kStartDiscovery{0x1E, 0x01, 0x00};
inline constexpr Short kCancelDiscovery{0x1E, 0x02, 0x00};

// Long register 0xC1: pairing and unpairing.
inline constexpr std::uint8_t kPairingRegister = 0xC1;
inline constexpr Long kCancelPairing{0x02};
inline Long unpair_request(std::uint8_t slot) { return {0x03, slot}; }
// Entropy 20 for a keyboard (kind 1), 10 for every other kind.
Long pair_request(const std::array<std::uint8_t, 6>& address, std::uint8_t auth_method, std::uint8_t kind);

class BoltReceiver : public ReceiverHandle {
 public:
  using ReceiverHandle::ReceiverHandle;

  // The receiver's unique identity: long register 0xFB, no echo check (its
  // first value byte is identity text).
  asio::awaitable<std::expected<std::string, protocol::v10::Error>> read_unique_id() const;

  // Slots 1 to 6.
  asio::awaitable<std::expected<PairingInfo, protocol::v10::Error>> read_pairing_info(std::uint8_t slot) const;
  // None inside: the page read, but its text is no UTF-8.
  asio::awaitable<std::expected<std::optional<std::string>, protocol::v10::Error>> read_device_name(std::uint8_t slot) const;
};

}  // namespace quillfen::hidpp::receiver::bolt

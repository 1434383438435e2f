// A receiver of the Unifying family (Unifying, Lightspeed), spoken to
// through its HID++ 1.0 registers at device index 0xFF.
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

namespace quillfen::hidpp::receiver::unifying {

// Value bytes 1 to 4 of register 0xB5 page 0x03 as eight upper-case
// hexadecimal digits.
std::string format_receiver_uid(const std::array<std::uint8_t, 16>& value);

// The codename of a slot's name page (0xB5, 0x40 + slot - 1): the length in
// byte 1, at most 14 bytes of UTF-8 after it.
std::optional<std::string> parse_device_name(const Long& value);

// Short register 0xB2: the pairing lock and unpairing; the action comes
// first, the lock's 30 s last.
inline constexpr std::uint8_t kPairingLockRegister = 0xB2;
inline constexpr Short kOpenLock{0x01, 0x00, 0x1E};
inline constexpr Short kCloseLock{0x02, 0x00, 0x00};
inline Short unpair_request(std::uint8_t slot) { return {0x03, slot, 0x00}; }

class UnifyingReceiver : public ReceiverHandle {
 public:
  using ReceiverHandle::ReceiverHandle;

  // Long register 0xB5 page 0x03; the reply must echo the page.
  asio::awaitable<std::expected<std::string, protocol::v10::Error>> read_receiver_uid() const;

  // Slots 1 to 6; none inside: the page read, but its text is no UTF-8.
  asio::awaitable<std::expected<std::optional<std::string>, protocol::v10::Error>> read_device_name(std::uint8_t slot) const;
};

}  // namespace quillfen::hidpp::receiver::unifying

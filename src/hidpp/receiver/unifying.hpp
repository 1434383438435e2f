// A receiver of the Unifying family (Unifying, Lightspeed), spoken to
// through its HID++ 1.0 registers at device index 0xFF.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "hidpp/channel.hpp"
#include "hidpp/protocol/v10.hpp"

namespace quillfen::hidpp::receiver::unifying {

// Value bytes 1 to 4 of register 0xB5 page 0x03 as eight upper-case
// hexadecimal digits.
std::string format_receiver_uid(const std::array<std::uint8_t, 16>& value);

class UnifyingReceiver {
 public:
  explicit UnifyingReceiver(std::shared_ptr<channel::HidppChannel> channel) : channel_(std::move(channel)) {}

  const std::shared_ptr<channel::HidppChannel>& channel() const noexcept { return channel_; }

  // Long register 0xB5 page 0x03; the reply must echo the page.
  asio::awaitable<std::expected<std::string, protocol::v10::Error>> read_receiver_uid() const;

  // Asks the receiver to announce each paired device again (0x41
  // notifications, collected through a receiver observation). Short write
  // of register 0x02 with 02 00 00; any non-error reply is success.
  asio::awaitable<std::expected<void, protocol::v10::Error>> trigger_device_arrival() const;

 private:
  std::shared_ptr<channel::HidppChannel> channel_;
};

}  // namespace quillfen::hidpp::receiver::unifying

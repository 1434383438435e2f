// A Bolt receiver, spoken to through its HID++ 1.0 registers at device
// index 0xFF.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "hidpp/channel.hpp"
#include "hidpp/protocol/v10.hpp"

namespace quillfen::hidpp::receiver::bolt {

// The sixteen value bytes of register 0xFB as text, untrimmed (zero bytes
// stay as NUL characters); `UnsupportedResponse` when not UTF-8.
std::expected<std::string, protocol::v10::Error> parse_unique_id(const std::array<std::uint8_t, 16>& value);

class BoltReceiver {
 public:
  explicit BoltReceiver(std::shared_ptr<channel::HidppChannel> channel) : channel_(std::move(channel)) {}

  const std::shared_ptr<channel::HidppChannel>& channel() const noexcept { return channel_; }

  // The receiver's unique identity: long register 0xFB, no echo check (its
  // first value byte is identity text).
  asio::awaitable<std::expected<std::string, protocol::v10::Error>> read_unique_id() const;

 private:
  std::shared_ptr<channel::HidppChannel> channel_;
};

}  // namespace quillfen::hidpp::receiver::bolt

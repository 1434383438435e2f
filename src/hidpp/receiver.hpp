// What the Bolt and the Unifying-family receivers share: the handle over the
// receiver's channel (the receiver itself is device index 0xFF), the
// registers both families speak alike, and the name-register text form.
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

namespace quillfen::hidpp::receiver {

using Short = std::array<std::uint8_t, 3>;
using Long = std::array<std::uint8_t, 16>;

inline constexpr std::uint8_t kReceiverIndex = 0xFF;

// Short register 0x00: the notification flags.
inline constexpr std::uint8_t kNotificationFlags = 0x00;
// The flags a pairing session turns on, and all flags off.
inline constexpr Short kNotificationsOn{0x00, 0x09, 0x00};
inline constexpr Short kNotificationsOff{0x00, 0x00, 0x00};

// The wireless-notification flag: bit 0 of flags byte 1.
constexpr bool wireless_notifications(const Short& flags) noexcept { return (flags[1] & 0x01) != 0; }
// `flags` with the wireless-notification flag set, the others kept.
constexpr Short with_wireless_notifications(Short flags) noexcept {
  flags[1] = static_cast<std::uint8_t>(flags[1] | 0x01);
  return flags;
}

// Short register 0x02: the connection state.
inline constexpr std::uint8_t kConnectionState = 0x02;

// The text of a name register's value bytes: `length_at` holds the length,
// the text follows it, at most `max` bytes, valid UTF-8 or none.
std::optional<std::string> name_from(const Long& value, std::size_t length_at, std::size_t max);

// A receiver handle: a shared reference to the channel opened on the
// receiver's node. Each operation is one register request, bounded only by
// the channel's reply timeout.
class ReceiverHandle {
 public:
  explicit ReceiverHandle(std::shared_ptr<channel::HidppChannel> channel) : channel_(std::move(channel)) {}

  const std::shared_ptr<channel::HidppChannel>& channel() const noexcept { return channel_; }

  // Short read of register 0x02: byte 1 of the reply.
  asio::awaitable<std::expected<std::uint8_t, protocol::v10::Error>> read_pairing_count() const;

  // Short read and write of register 0x00.
  asio::awaitable<std::expected<Short, protocol::v10::Error>> read_notification_flags() const;
  asio::awaitable<std::expected<void, protocol::v10::Error>> write_notification_flags(Short flags) const;

  // Asks the receiver to announce each paired device again (0x41
  // notifications, collected through a receiver observation). Short write
  // of register 0x02 with 02 00 00; any non-error reply is success.
  asio::awaitable<std::expected<void, protocol::v10::Error>> trigger_device_arrival() const;

 protected:
  std::shared_ptr<channel::HidppChannel> channel_;
};

}  // namespace quillfen::hidpp::receiver

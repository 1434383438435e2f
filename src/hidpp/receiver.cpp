/*
 * Turns the receiver operations into single register accesses at device index 0xFF and passes
 * register errors on unchanged. Register 0x02 serves two of them: reading it gives the pairing
 * count, writing it asks for the announcements. The name parser stands apart and does no I/O.
 */
#include "hidpp/receiver.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace quillfen::hidpp::receiver {

namespace {

constexpr Short kAnnounceDevices{0x02, 0x00, 0x00};

}  // namespace

std::optional<std::string> name_from(const Long& value, std::size_t length_at, std::size_t max) {
  // `length_at` must be below 16, or the unsigned subtraction wraps. With 2, thirteen bytes are
  // left, so a length byte of 200 still copies only 13.
  const std::size_t available = value.size() - (length_at + 1);
  const std::size_t n = std::min({static_cast<std::size_t>(value[length_at]), max, available});
  std::string text(reinterpret_cast<const char*>(value.data() + length_at + 1), n);
  // A length of zero gives an empty string, not none. A cut inside a multi-byte character fails
  // this test and gives none.
  if (!core::text::is_utf8(text)) return std::nullopt;
  return text;
}

asio::awaitable<std::expected<std::uint8_t, protocol::v10::Error>> ReceiverHandle::read_pairing_count() const {
  auto reply = co_await protocol::v10::read_register(channel_, kReceiverIndex, kConnectionState, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return (*reply)[1];
}

asio::awaitable<std::expected<Short, protocol::v10::Error>> ReceiverHandle::read_notification_flags() const {
  auto reply = co_await protocol::v10::read_register(channel_, kReceiverIndex, kNotificationFlags, {0, 0, 0});
  co_return reply;
}

asio::awaitable<std::expected<void, protocol::v10::Error>> ReceiverHandle::write_notification_flags(Short flags) const {
  // Writes all three flag bytes, so a caller that wants to keep the other flags must read them
  // first.
  auto reply = co_await protocol::v10::write_register(channel_, kReceiverIndex, kNotificationFlags, flags);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, protocol::v10::Error>{};
}

asio::awaitable<std::expected<void, protocol::v10::Error>> ReceiverHandle::trigger_device_arrival() const {
  auto reply = co_await protocol::v10::write_register(channel_, kReceiverIndex, kConnectionState, kAnnounceDevices);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, protocol::v10::Error>{};
}

}  // namespace quillfen::hidpp::receiver

#include "hidpp/receiver/bolt.hpp"

#include "core/text.hpp"

namespace quillfen::hidpp::receiver::bolt {

namespace {

constexpr std::uint8_t kReceiverIndex = 0xFF;
constexpr std::uint8_t kUniqueIdRegister = 0xFB;

}  // namespace

std::expected<std::string, protocol::v10::Error> parse_unique_id(const std::array<std::uint8_t, 16>& value) {
  std::string text(value.begin(), value.end());
  if (!core::text::is_utf8(text)) return std::unexpected(protocol::v10::Error::unsupported_response());
  return text;
}

asio::awaitable<std::expected<std::string, protocol::v10::Error>> BoltReceiver::read_unique_id() const {
  auto value = co_await protocol::v10::read_long_register_unchecked(channel_, kReceiverIndex, kUniqueIdRegister, {0, 0, 0});
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return parse_unique_id(*value);
}

}  // namespace quillfen::hidpp::receiver::bolt

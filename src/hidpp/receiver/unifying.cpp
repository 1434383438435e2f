#include "hidpp/receiver/unifying.hpp"

namespace quillfen::hidpp::receiver::unifying {

namespace {

constexpr std::uint8_t kReceiverIndex = 0xFF;
constexpr std::uint8_t kPairingRegister = 0xB5;
constexpr std::uint8_t kUidPage = 0x03;
constexpr std::uint8_t kConnectionStateRegister = 0x02;
constexpr std::uint8_t kAnnounceDevices = 0x02;

}  // namespace

std::string format_receiver_uid(const std::array<std::uint8_t, 16>& value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(8);
  for (std::size_t i = 1; i <= 4; ++i) {
    out.push_back(kDigits[value[i] >> 4]);
    out.push_back(kDigits[value[i] & 0x0F]);
  }
  return out;
}

asio::awaitable<std::expected<std::string, protocol::v10::Error>> UnifyingReceiver::read_receiver_uid() const {
  auto value = co_await protocol::v10::read_long_register(channel_, kReceiverIndex, kPairingRegister, {kUidPage, 0, 0});
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return format_receiver_uid(*value);
}

asio::awaitable<std::expected<void, protocol::v10::Error>> UnifyingReceiver::trigger_device_arrival() const {
  auto reply =
      co_await protocol::v10::write_register(channel_, kReceiverIndex, kConnectionStateRegister, {kAnnounceDevices, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, protocol::v10::Error>{};
}

}  // namespace quillfen::hidpp::receiver::unifying

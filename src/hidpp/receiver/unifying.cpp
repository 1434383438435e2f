/*
 * Reads a receiver's identifier and its devices' names from pages of one long register, passing a
 * failed read through unchanged and handing a good value to a plain parser.
 */
#include "hidpp/receiver/unifying.hpp"

namespace quillfen::hidpp::receiver::unifying {

namespace {

constexpr std::uint8_t kPairingInfoRegister = 0xB5;
constexpr std::uint8_t kUidPage = 0x03;
constexpr std::uint8_t kDeviceNamePage = 0x40;
constexpr std::size_t kDeviceNameMax = 14;

}  // namespace

std::string format_receiver_uid(const std::array<std::uint8_t, 16>& value) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(8);
  // Byte 0 holds the echoed page and is skipped. Leading zeros stay: 0A 1B 2C 3D gives "0A1B2C3D".
  for (std::size_t i = 1; i <= 4; ++i) {
    out.push_back(kDigits[value[i] >> 4]);
    out.push_back(kDigits[value[i] & 0x0F]);
  }
  return out;
}

std::optional<std::string> parse_device_name(const Long& value) { return name_from(value, 1, kDeviceNameMax); }

asio::awaitable<std::expected<std::string, protocol::v10::Error>> UnifyingReceiver::read_receiver_uid() const {
  auto value = co_await protocol::v10::read_long_register(channel_, kReceiverIndex, kPairingInfoRegister, {kUidPage, 0, 0});
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return format_receiver_uid(*value);
}

asio::awaitable<std::expected<std::optional<std::string>, protocol::v10::Error>> UnifyingReceiver::read_device_name(
    std::uint8_t slot) const {
  // Slots count from 1 but pages from 0x40, so slot 1 reads 0x40 and slot 6 reads 0x45.
  auto value = co_await protocol::v10::read_long_register(channel_, kReceiverIndex, kPairingInfoRegister,
                                                {static_cast<std::uint8_t>(kDeviceNamePage + slot - 1), 0, 0});
  if (!value) co_return std::unexpected(std::move(value.error()));
  // A name that does not parse is still a successful read with an empty optional.
  co_return parse_device_name(*value);
}

}  // namespace quillfen::hidpp::receiver::unifying

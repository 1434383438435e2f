/*
 * Reads a Bolt receiver's identity and its slots' pairing pages, and builds the pairing request.
 * Each read fetches a long register and hands its sixteen bytes to a parser that does no I/O.
 */
#include "hidpp/receiver/bolt.hpp"

#include "core/text.hpp"
#include "hidpp/receiver/device_kind.hpp"

namespace quillfen::hidpp::receiver::bolt {

namespace {

constexpr std::uint8_t kUniqueIdRegister = 0xFB;
constexpr std::uint8_t kPairingInfoRegister = 0xB5;
constexpr std::size_t kDeviceNameMax = 13;

}  // namespace

std::expected<std::string, protocol::v10::Error> parse_unique_id(const std::array<std::uint8_t, 16>& value) {
  std::string text(value.begin(), value.end());
  if (!core::text::is_utf8(text)) return std::unexpected(protocol::v10::Error::unsupported_response());
  return text;
}

PairingInfo parse_pairing_info(const Long& value) {
  PairingInfo info;
  info.kind = device_kind::bolt_code(value[1]);
  // The bit is inverted: 0x41 in byte 1 means kind 1 with the link down, 0x01 the same kind with
  // the link up.
  info.link_established = (value[1] & 0x40) == 0;
  info.unit_id = {value[4], value[5], value[6], value[7]};
  return info;
}

// Byte 2 holds the length, so the text can fill bytes 3 to 15, which is thirteen bytes.
std::optional<std::string> parse_device_name(const Long& value) { return name_from(value, 2, kDeviceNameMax); }

Long pair_request(const std::array<std::uint8_t, 6>& address, std::uint8_t auth_method, std::uint8_t kind) {
  // Bytes not set below stay zero: the address takes 2 to 7, the method 8, the entropy 9.
  Long p{0x01, 0x00};
  std::copy(address.begin(), address.end(), p.begin() + 2);
  p[8] = auth_method;
  p[9] = kind == 1 ? 20 : 10;
  return p;
}

asio::awaitable<std::expected<std::string, protocol::v10::Error>> BoltReceiver::read_unique_id() const {
  auto value = co_await protocol::v10::read_long_register_unchecked(channel_, kReceiverIndex, kUniqueIdRegister, {0, 0, 0});
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return parse_unique_id(*value);
}

asio::awaitable<std::expected<PairingInfo, protocol::v10::Error>> BoltReceiver::read_pairing_info(std::uint8_t slot) const {
  // Slot 2 asks for page 0x52, and the echo check ensures the reply is for that slot and not
  // another read of this register.
  auto value = co_await protocol::v10::read_long_register(channel_, kReceiverIndex, kPairingInfoRegister,
                                                {static_cast<std::uint8_t>(0x50 | (slot & 0x0F)), 0x00, 0x00});
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return parse_pairing_info(*value);
}

asio::awaitable<std::expected<std::optional<std::string>, protocol::v10::Error>> BoltReceiver::read_device_name(
    std::uint8_t slot) const {
  // Same register, other page: slot 3 asks for 0x63. The echo check tells it from the pairing page
  // 0x53.
  auto value = co_await protocol::v10::read_long_register(channel_, kReceiverIndex, kPairingInfoRegister,
                                                {static_cast<std::uint8_t>(0x60 + slot), 0x01, 0x00});
  if (!value) co_return std::unexpected(std::move(value.error()));
  co_return parse_device_name(*value);
}

}  // namespace quillfen::hidpp::receiver::bolt

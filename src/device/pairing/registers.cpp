/*
 * Sends the register writes of pairing and unpairing to the receiver's own index and turns a
 * protocol error into one warning plus a `PairingError`.
 */
#include "device/pairing/registers.hpp"

#include "core/text.hpp"
#include "hidpp/protocol/v10.hpp"
#include "log/log.hpp"

namespace quillfen::device::pairing::registers {

namespace {

PairingError converted(const char* message, std::uint8_t reg, const hidpp::protocol::v10::Error& e) {
  QF_WARN(kTarget, message, {{"register", core::text::hex2(reg)}, {"e", e.debug()}});
  // Only the text survives the conversion, so callers cannot branch on the HID++ error; its debug
  // form goes to the log alone.
  return PairingError::register_failed(std::string(e.to_string()));
}

}  // namespace

Long bolt_pair_request(const DiscoveredDevice& device) {
  return bolt::pair_request(device.address, device.auth_method, device.kind);
}

// Channel and payload are taken by value, since an asio coroutine starts only when awaited and
// must not depend on the caller's arguments still being alive.
asio::awaitable<std::expected<void, PairingError>> write_register(Channel channel, std::uint8_t reg, Short params) {
  auto r = co_await hidpp::protocol::v10::write_register(std::move(channel), hidpp::receiver::kReceiverIndex, reg, params);
  if (!r) co_return std::unexpected(converted("register write failed", reg, r.error()));
  co_return std::expected<void, PairingError>{};
}

asio::awaitable<std::expected<void, PairingError>> write_long_register(Channel channel, std::uint8_t reg,
                                                                       Long params) {
  auto r =
      co_await hidpp::protocol::v10::write_long_register(std::move(channel), hidpp::receiver::kReceiverIndex, reg, params);
  if (!r) co_return std::unexpected(converted("long register write failed", reg, r.error()));
  co_return std::expected<void, PairingError>{};
}

}  // namespace quillfen::device::pairing::registers

/*
 * Turns the replies of two requests into the device's model data and its serial text. Each call
 * sends one request with zero parameters, passes a failed call's error on unchanged, and decodes
 * the reply by fixed byte positions. The two share no state; has_serial from the first tells a
 * caller whether the second is worth making.
 */
#include "hidpp/feature/device_information.hpp"

#include "core/text.hpp"
#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::device_information {

namespace {

constexpr std::size_t kSerialLen = 12;

}  // namespace

// The handle is taken by value, so the coroutine frame owns it while the call is suspended.
asio::awaitable<std::expected<DeviceInfo, Error>> get_device_info(FeatureHandle handle) {
  auto reply = co_await handle.call(0, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto& r = *reply;
  DeviceInfo info;
  auto& model = info.model;
  model.entity_count = r.param(0);
  model.unit_id = {r.param(1), r.param(2), r.param(3), r.param(4)};
  const std::uint8_t transports = r.param(6);
  // Bits 3 down to 0 fill the four flags in that order, so 0x05 gives false, true, false, true.
  // The order must match the field order of the transports type.
  model.transports = {(transports & 0x08) != 0, (transports & 0x04) != 0, (transports & 0x02) != 0,
                      (transports & 0x01) != 0};
  // Each id is high byte first: p7-8, p9-10, then p11-12.
  for (std::size_t i = 0; i < model.model_ids.size(); ++i) model.model_ids[i] = be16(r.param(7 + 2 * i), r.param(8 + 2 * i));
  model.extended_model_id = r.param(13);
  info.has_serial = (r.param(14) & 0x01) != 0;
  co_return info;
}

asio::awaitable<std::expected<std::string, Error>> get_serial_number(FeatureHandle handle) {
  auto reply = co_await handle.call(2, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::string field;
  // The length is fixed, so a NUL does not end the text and the result holds 12 bytes. NUL is
  // valid UTF-8 and passes the check below.
  for (std::size_t i = 0; i < kSerialLen; ++i) field.push_back(static_cast<char>(reply->param(i)));
  if (!core::text::is_utf8(field)) co_return std::unexpected(Error::unsupported_response());
  co_return field;
}

}  // namespace quillfen::hidpp::feature::device_information

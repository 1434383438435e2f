/*
 * Two requests on a feature handle, where a failed call hands its error on unchanged and only the
 * slot status is range-checked before it is returned.
 */
#include "hidpp/feature/hosts_info.hpp"

namespace quillfen::hidpp::feature::hosts_info {

namespace {

constexpr std::uint8_t kMaxStatus = 1;
constexpr std::uint8_t kMaxBusType = 5;

}  // namespace

asio::awaitable<std::expected<std::uint8_t, Error>> get_current_host(FeatureHandle handle) {
  auto reply = co_await handle.call(0, {0x00, 0x00, 0x00});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->param(3);
}

asio::awaitable<std::expected<std::uint8_t, Error>> get_host_status(FeatureHandle handle, std::uint8_t host) {
  auto reply = co_await handle.call(1, {host, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto status = reply->param(1);
  // The bus type is checked although it is not returned: status 1 with bus type 6 fails the whole
  // call.
  if (status > kMaxStatus || reply->param(2) > kMaxBusType) co_return std::unexpected(Error::unsupported_response());
  co_return status;
}

}  // namespace quillfen::hidpp::feature::hosts_info

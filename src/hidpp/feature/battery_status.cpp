/*
 * Fetches the battery status with one short request and keeps the first three reply bytes
 * unconverted and without range checks.
 */
#include "hidpp/feature/battery_status.hpp"

namespace quillfen::hidpp::feature::battery_status {

asio::awaitable<std::expected<BatteryStatus, Error>> get_status(FeatureHandle handle) {
  auto reply = co_await handle.call(0, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return BatteryStatus{reply->param(0), reply->param(1), reply->param(2)};
}

}  // namespace quillfen::hidpp::feature::battery_status

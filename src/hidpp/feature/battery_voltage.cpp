/*
 * Reads the battery voltage with one short request, joining p0 and p1 high byte first, so 0x10 and
 * 0x04 give 4100.
 */
#include "hidpp/feature/battery_voltage.hpp"

#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::battery_voltage {

asio::awaitable<std::expected<BatteryVoltage, Error>> get_voltage(FeatureHandle handle) {
  auto reply = co_await handle.call(0, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return BatteryVoltage{be16(reply->param(0), reply->param(1)), reply->param(2)};
}

}  // namespace quillfen::hidpp::feature::battery_voltage

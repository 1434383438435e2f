/*
 * Reads the measured voltage with one short request, joining p0 and p1 high byte first, so 0x0F
 * and 0xA0 give 4000; a failed call's error is passed on unchanged.
 */
#include "hidpp/feature/adc_measurement.hpp"

#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::adc_measurement {

asio::awaitable<std::expected<AdcMeasurement, Error>> get_measurement(FeatureHandle handle) {
  auto reply = co_await handle.call(0, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return AdcMeasurement{be16(reply->param(0), reply->param(1)), reply->param(2)};
}

}  // namespace quillfen::hidpp::feature::adc_measurement

/*
 * Reads the battery status on request and decodes it from notifications. Both paths end in
 * parse_status, so they accept exactly the same values; a bad reply becomes an error, while a bad
 * notification gives no event.
 */
#include "hidpp/feature/unified_battery.hpp"

namespace quillfen::hidpp::feature::unified_battery {

std::optional<UnifiedBatteryStatus> parse_status(std::uint8_t function, std::uint8_t p0, std::uint8_t p1,
                                                 std::uint8_t p2) noexcept {
  // Compared one by one, so 0 and combined bits such as 3 are refused.
  const bool one_level = p1 == 1 || p1 == 2 || p1 == 4 || p1 == 8;
  if (function != 0 || !one_level || p2 >= 8) return std::nullopt;
  // p0 is the charge but the struct's last field, hence the order; p0 is passed on without a range
  // check.
  return UnifiedBatteryStatus{p1, p2, p0};
}

asio::awaitable<std::expected<UnifiedBatteryStatus, Error>> get_status(FeatureHandle handle) {
  auto reply = co_await handle.call(1, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The literal 0 meets the parser's function test, though the request itself used function 1.
  auto status = parse_status(0, reply->param(0), reply->param(1), reply->param(2));
  if (!status) co_return std::unexpected(Error::unsupported_response());
  co_return *status;
}

std::optional<UnifiedBatteryEvent> decode_event(const HidppMessage& m) {
  // Only report byte 3 = 0: function 0 with software id 0.
  if (m.function_byte() != 0) return std::nullopt;
  return parse_status(m.function(), m.param(0), m.param(1), m.param(2));
}

UnifiedBatteryObservation observe_unified_battery(std::shared_ptr<channel::HidppChannel> channel,
                                                  std::uint8_t device_index, std::uint8_t feature_index) {
  return channel::observation::observe<UnifiedBatteryEvent>(std::move(channel), device_index, feature_index,
                                                            &decode_event);
}

}  // namespace quillfen::hidpp::feature::unified_battery

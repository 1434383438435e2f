/*
 * Both calls send the wheel's reporting mode and direction byte together, so a switch to native
 * also sets the direction back to 0, whatever an earlier diversion had set.
 */
#include "device/thumbwheel.hpp"

#include "hidpp/feature/thumbwheel.hpp"

namespace quillfen::device::thumbwheel {

namespace tw = hidpp::feature::thumbwheel;

asio::awaitable<std::expected<void, hidpp::Error>> set_reporting(const hidpp::feature::FeatureHandle& feature,
                                                                 std::uint8_t invert) {
  co_return co_await tw::set_reporting(feature, tw::Reporting::Diverted, invert);
}

asio::awaitable<std::expected<void, hidpp::Error>> set_native(const hidpp::feature::FeatureHandle& feature) {
  co_return co_await tw::set_reporting(feature, tw::Reporting::Native, 0x00);
}

}  // namespace quillfen::device::thumbwheel

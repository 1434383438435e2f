#include "device/thumbwheel.hpp"

#include <array>

namespace quillfen::device::thumbwheel {

namespace {

// setReporting always goes out as a long request.
asio::awaitable<std::expected<void, hidpp::Error>> write(const hidpp::feature::FeatureHandle& feature,
                                                         std::uint8_t mode, std::uint8_t invert) {
  std::array<std::uint8_t, 16> p{};
  p[0] = mode;
  p[1] = invert;
  auto reply = co_await feature.call_long(2, p);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, hidpp::Error>{};
}

}  // namespace

asio::awaitable<std::expected<WheelInfo, hidpp::Error>> get_info(const hidpp::feature::FeatureHandle& feature) {
  auto reply = co_await feature.call_long(0, {});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  WheelInfo info;
  info.native_resolution = static_cast<std::uint16_t>(reply->param(0) << 8 | reply->param(1));
  info.diverted_resolution = static_cast<std::uint16_t>(reply->param(2) << 8 | reply->param(3));
  info.default_direction = (reply->param(4) & 0x01) != 0;
  info.single_tap = (reply->param(5) & 0x08) != 0;
  co_return info;
}

asio::awaitable<std::expected<void, hidpp::Error>> set_reporting(const hidpp::feature::FeatureHandle& feature,
                                                                 std::uint8_t invert) {
  co_return co_await write(feature, 0x01, invert);
}

asio::awaitable<std::expected<void, hidpp::Error>> set_native(const hidpp::feature::FeatureHandle& feature) {
  co_return co_await write(feature, 0x00, 0x00);
}

}  // namespace quillfen::device::thumbwheel

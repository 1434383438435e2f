/*
 * Queries and sets lighting effects and the two control bytes. The three description getters send
 * the same request through get_info and differ in which indexes they fill in and which reply bytes
 * they read. Errors are passed on as they come, and a successful effect write discards the reply's
 * content.
 */
#include "hidpp/feature/rgb_effects.hpp"

#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::rgb_effects {

namespace {

constexpr std::uint8_t kAll = 0xFF;

// Returns the whole reply because the meaning of its bytes depends on the indexes sent: p2 is a
// count for the device but the high half of an id for an effect.
asio::awaitable<std::expected<v20::Reply, Error>> get_info(FeatureHandle handle, std::uint8_t cluster,
                                                           std::uint8_t effect) {
  co_return co_await handle.call(0, {cluster, effect, 0x00});
}

}  // namespace

asio::awaitable<std::expected<std::uint8_t, Error>> get_cluster_count(FeatureHandle handle) {
  auto reply = co_await get_info(std::move(handle), kAll, kAll);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->param(2);
}

asio::awaitable<std::expected<std::uint8_t, Error>> get_effect_count(FeatureHandle handle, std::uint8_t cluster) {
  auto reply = co_await get_info(std::move(handle), cluster, kAll);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->param(4);
}

asio::awaitable<std::expected<std::uint16_t, Error>> get_effect_id(FeatureHandle handle, std::uint8_t cluster,
                                                                   std::uint8_t effect) {
  auto reply = co_await get_info(std::move(handle), cluster, effect);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // An `effect` of 0xFF would ask for the cluster's description instead, so these bytes would not
  // be an effect id.
  co_return be16(reply->param(2), reply->param(3));
}

asio::awaitable<std::expected<void, Error>> set_effect_colour(FeatureHandle handle, std::uint8_t cluster,
                                                              std::uint8_t effect, std::uint8_t r, std::uint8_t g,
                                                              std::uint8_t b) {
  // Parameters not set here, p5 to p11 and p13 to p15, go out as zero.
  std::array<std::uint8_t, 16> params{cluster, effect, r, g, b};
  params[12] = 0x01;
  auto reply = co_await handle.call_long(1, params);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<ControlState, Error>> get_control_state(FeatureHandle handle) {
  auto reply = co_await handle.call(5, {0x00, 0x00, 0x00});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // p0 is skipped; the control bytes sit at p1 and p2, the same places set_control_state writes
  // them.
  co_return ControlState{reply->param(1), reply->param(2)};
}

asio::awaitable<std::expected<v20::Reply, Error>> set_control_state(FeatureHandle handle, std::uint8_t a,
                                                                    std::uint8_t b) {
  // The header is built by hand because the request goes through request_echoed, not handle.call.
  // A leading 0x01 makes function 5 a write, where the read sends 0x00.
  const RequestHeader header = handle.request_header(5);
  co_return co_await v20::request_echoed(handle.channel, header, std::array<std::uint8_t, 3>{0x01, a, b});
}

}  // namespace quillfen::hidpp::feature::rgb_effects

/*
 * Reads and writes the haptic on/off flag with its intensity, and plays a pattern. Each operation
 * is a single request, and nothing is remembered between them. Only the read checks the reply's
 * contents.
 */
#include "hidpp/feature/haptic_feedback.hpp"

namespace quillfen::hidpp::feature::haptic_feedback {

namespace {

constexpr std::uint8_t kMaxIntensity = 100;

}  // namespace

asio::awaitable<std::expected<HapticState, Error>> get_state(FeatureHandle handle) {
  auto reply = co_await handle.call(1, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const std::uint8_t enabled = reply->param(0);
  const std::uint8_t intensity = reply->param(1);
  // Both bytes are checked before the state is built, so a returned state has an intensity from 0
  // to 100.
  if (enabled > 1 || intensity > kMaxIntensity) co_return std::unexpected(Error::unsupported_response());
  co_return HapticState{enabled == 1, intensity};
}

asio::awaitable<std::expected<void, Error>> set_state(FeatureHandle handle, HapticState state) {
  // Flag and intensity are written together, so a caller changing one must supply the current
  // value of the other.
  auto reply = co_await handle.call(2, {static_cast<std::uint8_t>(state.enabled ? 1 : 0), state.intensity, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> play(FeatureHandle handle, std::uint8_t pattern) {
  auto reply = co_await handle.call(4, {pattern, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, Error>{};
}

}  // namespace quillfen::hidpp::feature::haptic_feedback

#include "hidpp/feature/haptic_feedback.hpp"

namespace quillfen::hidpp::feature::haptic_feedback {

asio::awaitable<std::expected<void, Error>> play(FeatureHandle handle, std::uint8_t pattern) {
  auto reply = co_await handle.call(4, {pattern, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, Error>{};
}

}  // namespace quillfen::hidpp::feature::haptic_feedback

#include "agent_core/hardware/setting_generations.hpp"

#include <utility>

namespace quillfen::agent_core::hardware {

asio::awaitable<std::optional<rt::AsyncMutex::Guard>> take_turn(const WriteGeneration& generation) {
  auto turn = co_await generation.slot->turn.lock();
  // Past this point the write counts even if it is stopped.
  generation.keep();
  if (!generation.is_current()) co_return std::nullopt;
  co_return std::optional<rt::AsyncMutex::Guard>(std::move(turn));
}

}  // namespace quillfen::agent_core::hardware

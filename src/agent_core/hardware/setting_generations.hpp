// Writes of one setting to one route take the route's turn one at a time
// and check their generation once they hold it. A write that holds the turn
// has the device to itself for that setting, read and write together, and
// one drawn after it waits and then writes; so the newest intent is the
// last to reach the device, however the threads are scheduled.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>

#include "agent_core/hardware/write_generations.hpp"
#include "rt/mutex.hpp"

namespace quillfen::agent_core::hardware {

// What a write that found a newer one of its setting did: nothing.
struct Superseded {};

// Waits for the route's turn, after which `generation` counts; the held
// turn while it is still the newest, none (the turn let go) once a newer
// one was drawn.
asio::awaitable<std::optional<rt::AsyncMutex::Guard>> take_turn(const WriteGeneration& generation);

// One registry per setting that several writers change, so that a write of
// one setting never supersedes a write of another.
struct SettingGenerations {
  WriteGenerations wheel_mode;
  WriteGenerations dpi;
  WriteGenerations smartshift;
};

}  // namespace quillfen::agent_core::hardware

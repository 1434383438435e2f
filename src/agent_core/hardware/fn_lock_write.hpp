// The background Fn-lock write. Every request draws a generation for its
// route before its target is resolved; writes to one route take the
// route's turn one at a time, and a write that finds a newer generation
// when its turn comes sends nothing. So the newest request wins even when
// threads overtake each other.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <variant>

#include "agent_core/hardware/background_write.hpp"
#include "agent_core/hardware/write_generations.hpp"

namespace quillfen::agent_core::hardware {

inline constexpr std::string_view kFnLockWriteLabel = "Fn-lock write";

namespace fn_lock {

struct Written {
  bool default_on = false;  // the keyboard's default state, from the write's reply
};
struct Superseded {};
using FnLockOutcome = std::variant<Written, Superseded>;

// Waits for the route's turn, then writes unless a newer generation was
// drawn meanwhile. Used by the background write and by a client's request.
asio::awaitable<std::expected<FnLockOutcome, device::DeviceError>> apply_fn_lock(
    const device::inventory::channel_cache::RoutedChannel& target, const WriteGeneration& generation, bool on);

}  // namespace fn_lock

struct FnLockWriteArgs {
  WriteGeneration generation;
  bool on = false;
};

using FnLockWrite = BackgroundWrite<FnLockWriteArgs>;

// Draws the route's generation, resolves a job on the Fn-lock side and
// starts the write thread; never waits on the device. A skipped request
// still supersedes the older ones.
void fn_lock_background_write(const context::HardwareContext& fn_lock_side, const WriteGenerations& generations,
                              const core::hid::route::DeviceRoute& route, bool on, WriteTimings timings = {});

// Receiver access, the gate, then turn and write inside the deadline.
asio::awaitable<WriteOutcome<fn_lock::FnLockOutcome>> run_fn_lock_write(const FnLockWrite& write);

void fn_lock_write_thread_main(FnLockWrite write) noexcept;

}  // namespace quillfen::agent_core::hardware

// The caller's cost of a background write next to a bare thread start, and
// shared receiver access next to the bare lock it wraps.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <thread>

#include "agent_core/hardware/background_write.hpp"
#include "device/receiver_access.hpp"
#include "rt/rwlock.hpp"

namespace {

using namespace quillfen;
using agent_core::hardware::BackgroundWrite;
using core::hid::route::DeviceRoute;

// Times only what the caller pays to hand over a job; the loop does not wait for the write's
// callback.
void BM_SpawnBackgroundWrite(benchmark::State& state) {
  int token = 0;
  // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing and
  // deletes nothing. It points at an int, so it serves as an identity only and must never be
  // dereferenced as a channel.
  device::inventory::channel_cache::ChannelPtr channel(std::shared_ptr<void>(),
                                                       reinterpret_cast<hidpp::channel::HidppChannel*>(&token));
  const DeviceRoute route{DeviceRoute::Bolt{"ABCD", 1}};
  auto gate = hid::device_io::make_gate();
  agent_core::hardware::context::HardwareContext ctx{{}, {}, {}, gate.second, {}};
  // The cache and the current target both name the same route and channel, so the context is
  // consistent for the job created from it.
  ctx.channel_cache.upsert("node", {route}, channel);
  ctx.target.set(device::inventory::channel_cache::RoutedChannel{route, channel});
  for (auto _ : state) {
    agent_core::hardware::spawn_background_write(agent_core::hardware::WriteJob::create(route, ctx), "bench write", 0,
                                                 [](BackgroundWrite<int> w) { benchmark::DoNotOptimize(w.index); });
  }
}
BENCHMARK(BM_SpawnBackgroundWrite);

void BM_StartAndDetachThread(benchmark::State& state) {
  for (auto _ : state) {
    std::thread([] {}).detach();
  }
}
BENCHMARK(BM_StartAndDetachThread);

// Works with a lock whose shared() can be awaited and yields a guard. One coroutine per iteration
// takes the lock and drops the guard as it ends, so no holder is left for the next iteration.
template <class Lock>
void acquire_shared(benchmark::State& state, Lock& lock) {
  asio::io_context io;
  for (auto _ : state) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await lock.shared();
          benchmark::DoNotOptimize(guard);
        },
        asio::detached);
    // An io_context that has run out of work is stopped, and poll() would then return without
    // running the new coroutine.
    io.restart();
    io.poll();
  }
}

// Goes through the same helper as the bare lock below, so the coroutine overhead is equal in both
// and the difference is the wrapper's.
void BM_ReceiverAccessShared(benchmark::State& state) {
  device::receiver_access::ReceiverAccess access;
  acquire_shared(state, access);
}
BENCHMARK(BM_ReceiverAccessShared);

void BM_AsyncRwLockShared(benchmark::State& state) {
  rt::AsyncRwLock lock;
  acquire_shared(state, lock);
}
BENCHMARK(BM_AsyncRwLockShared);

}  // namespace

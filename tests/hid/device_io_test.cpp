#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "hid/device_io.hpp"

namespace quillfen::hid::device_io {
namespace {

// Coroutines take their state as parameters: a lambda's captures would not
// outlive the call that starts them.
asio::awaitable<void> wait_resumed(DeviceIoGate gate, std::optional<bool>* done) {
  *done = co_await gate.wait_until_resumed();
}
asio::awaitable<void> poll_once(DeviceIoGate* gate, std::optional<std::optional<bool>>* out) {
  *out = co_await gate->poll_changed();
}
asio::awaitable<void> poll_all(DeviceIoGate gate, std::vector<bool>* seen) {
  for (;;) {
    auto v = co_await gate.poll_changed();
    if (!v) co_return;
    seen->push_back(*v);
  }
}

// Runs `wait_until_resumed` as a task; `done` holds its result once it ends.
struct Waiter {
  std::optional<bool> done;
  void start(asio::io_context& ctx, DeviceIoGate gate) {
    asio::co_spawn(ctx, wait_resumed(std::move(gate), &done), asio::detached);
  }
};

TEST(DeviceIoGate, FreshGateIsOpenAndDoesNotWait) {
  auto [writer, gate] = make_gate();
  EXPECT_TRUE(gate.is_open());
  asio::io_context ctx;
  Waiter w;
  w.start(ctx, gate);
  ctx.poll();
  EXPECT_EQ(w.done, true);
  EXPECT_TRUE(DeviceIoGate::subscribe().is_open());  // the process-wide gate starts open
}

TEST(DeviceIoGate, WaitsWhileSuspended) {
  auto [writer, gate] = make_gate();
  asio::io_context ctx;
  writer.set_suspended(true);
  EXPECT_FALSE(gate.is_open());
  Waiter w;
  w.start(ctx, gate);
  ctx.poll();
  EXPECT_FALSE(w.done);
  writer.set_suspended(false);
  ctx.poll();
  EXPECT_EQ(w.done, true);
}

TEST(DeviceIoGate, RepeatedValueIsNoChange) {
  auto [writer, gate] = make_gate();
  asio::io_context ctx;
  std::vector<bool> seen;
  asio::co_spawn(ctx, poll_all(gate, &seen), asio::detached);
  ctx.poll();
  writer.set_suspended(true);
  ctx.poll();
  writer.set_suspended(true);
  ctx.poll();
  EXPECT_EQ(seen, std::vector<bool>{false});  // one change: I/O no longer allowed
  ctx.stop();
}

TEST(DeviceIoGate, StaleReaderSeesTheChangeAtOnceCurrentReaderWaits) {
  auto [writer, gate] = make_gate();
  DeviceIoGate stale = gate;  // copies what it has seen
  writer.set_suspended(true);
  DeviceIoGate current = writer.subscribe();
  asio::io_context ctx;
  std::optional<std::optional<bool>> a, b;
  asio::co_spawn(ctx, poll_once(&stale, &a), asio::detached);
  asio::co_spawn(ctx, poll_once(&current, &b), asio::detached);
  ctx.poll();
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, false);
  EXPECT_FALSE(b);
  writer.set_suspended(false);
  ctx.poll();
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, true);
}

TEST(DeviceIoGate, WaiterReadsTheCurrentValueWhenItRuns) {
  auto [writer, gate] = make_gate();
  asio::io_context ctx;
  writer.set_suspended(true);
  Waiter quick;
  quick.start(ctx, gate);
  ctx.poll();
  // Resume and suspend again before the waiter runs: it keeps waiting.
  writer.set_suspended(false);
  writer.set_suspended(true);
  ctx.poll();
  EXPECT_FALSE(quick.done);
  // Suspend... and resume right after: the wait ends.
  writer.set_suspended(false);
  ctx.poll();
  EXPECT_EQ(quick.done, true);
}

}  // namespace
}  // namespace quillfen::hid::device_io

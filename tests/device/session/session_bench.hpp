// A running capture session against an emulated device: the session is
// spawned on the bench's context and keeps running while the test waits for
// what it sends (captured input, log events, the device's state).
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>

#include "device/session/capture.hpp"
#include "device/session/support.hpp"
#include "hid/device_io.hpp"
#include "log/capture.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/timeout.hpp"

namespace quillfen::device::testing {

using inventory::channel_cache::RoutedChannel;
using session::gesture::accum::CaptureInput;
using CaptureTag = session::gesture::accum::CaptureTag;

// Waits for a condition by looking again every few milliseconds.
inline asio::awaitable<bool> until(std::function<bool()> pred, std::chrono::milliseconds limit = 10s) {
  // The condition is looked at before the clock, so one that holds at the last look counts even if
  // the limit has just passed. The timer suspends this coroutine between looks, which lets the
  // session on the same context make progress.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) co_return true;
    if (std::chrono::steady_clock::now() >= end) co_return false;
    asio::steady_timer t(co_await asio::this_coro::executor, 2ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

// What a spawned coroutine leaves behind. The result is stored before done is set, so once done is
// true the result can be read; if the coroutine throws, done stays false.
template <class T>
struct Running {
  std::optional<T> result;
  bool done = false;
};

template <class T>
asio::awaitable<void> keep_result(asio::awaitable<T> aw, std::shared_ptr<Running<T>> out) {
  out->result.emplace(co_await std::move(aw));
  out->done = true;
}

// Holds the test's ends of a session's channels. Call links first, since it creates stop and
// inputs, then spawn the session with what it returns, and end with finish.
struct SessionBench : ControlsBench {
  log::ScopedCapture logs;
  std::pair<hid::device_io::DeviceIoGateWriter, hid::device_io::DeviceIoGate> gate = hid::device_io::make_gate();
  std::optional<rt::OneshotSender<session::StopCause>> stop;
  std::optional<rt::MpscReceiver<CaptureInput>> inputs;
  std::shared_ptr<session::ActiveCapture> active = std::make_shared<session::ActiveCapture>();

  explicit SessionBench(emu::DeviceSpec spec = controls_spec()) : ControlsBench(std::move(spec)) {}

  // Each call makes new channels and replaces the test's ends of the earlier ones, so a bench
  // drives one session at a time.
  session::SessionLinks links(session::CaptureTimings timings = {}) {
    auto [stop_tx, stop_rx] = rt::oneshot<session::StopCause>();
    auto [tx, rx] = rt::unbounded_mpsc<CaptureInput>();
    stop.emplace(std::move(stop_tx));
    inputs.emplace(std::move(rx));
    return session::SessionLinks{cache, gate.second, std::move(stop_rx), active, std::move(tx), timings};
  }

  // Starts `aw` beside the test; it runs whenever the test waits.
  template <class T>
  std::shared_ptr<Running<T>> spawn(asio::awaitable<T> aw) {
    auto out = std::make_shared<Running<T>>();
    // The small coroutine exists to reach the bench's executor, and it returns as soon as the
    // session is spawned. Its arguments are passed as parameters and not captured, so they live in
    // the coroutine frame. The shared pointer keeps the result's storage alive even if the test
    // drops its copy.
    run([](asio::awaitable<T> a, std::shared_ptr<Running<T>> o) -> asio::awaitable<bool> {
      asio::co_spawn(co_await asio::this_coro::executor, keep_result(std::move(a), o), asio::detached);
      co_return true;
    }(std::move(aw), out));
    return out;
  }

  bool wait(std::function<bool()> pred, std::chrono::milliseconds limit = 10s) {
    // The outer limit is five seconds longer, so an unmet condition ends as false from until
    // before the run itself times out.
    return bench.run(until(std::move(pred), limit), limit + 5s);
  }
  bool logged(std::string_view message, std::size_t times = 1) {
    // Counts the captured messages so far, including ones logged before the call; to wait for a
    // repeat, raise times.
    return wait([&] { return logs.count(message) >= times; });
  }

  std::optional<CaptureInput> next_input() {
    return run([](rt::MpscReceiver<CaptureInput>& rx) -> asio::awaitable<std::optional<CaptureInput>> {
      // Ten seconds without an input gives nullopt, so a missing event fails the test instead of
      // hanging it.
      auto got = co_await rt::with_timeout(10s, rx.recv());
      if (!got) co_return std::nullopt;
      co_return *got;
    }(*inputs));
  }
  // The next `n` inputs; fewer when they do not come.
  std::vector<CaptureInput> next_inputs(std::size_t n) {
    std::vector<CaptureInput> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto in = next_input();
      // Stopping at the first gap means at most one full timeout is spent, and the caller's
      // comparison then shows the inputs that did come.
      if (!in) break;
      out.push_back(*in);
    }
    return out;
  }

  template <class T>
  T finish(const std::shared_ptr<Running<T>>& running) {
    if (stop) stop->send(session::StopCause::Stop);
    EXPECT_TRUE(wait([&] { return running->done; }));
    // The result is moved out, so call this once for each Running.
    return std::move(*running->result);
  }
};

inline CaptureInput button_input(CaptureTag tag, core::binding::BindingButton b, std::uint8_t payload = 0) {
  return CaptureInput::button(tag, b, payload);
}

}  // namespace quillfen::device::testing

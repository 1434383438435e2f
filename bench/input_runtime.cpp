// Press to injected event on the agent side: a grabbed mouse's Back press
// bound to Copy goes through the input-hook handler, the lifecycle queue,
// `quillfen-buttons`, the executor and the injector, and is timed to the
// press batch (72 bytes) on the read end of a pipe standing in for the
// action device. Beside it, in the same run, a bare cross-thread hand-off to
// a thread that writes the same 72 bytes. The log keeps the default "info"
// filter with a file sink, so the INFO line of each remapped press counts.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "action_device.hpp"
#include "agent_core/runtime/button.hpp"
#include "agent_core/runtime/executor.hpp"
#include "agent_core/runtime/hook.hpp"
#include "agent_core/runtime/scroll.hpp"
#include "log/log.hpp"
#include "log/rolling_file.hpp"
#include "rt/mpsc.hpp"

namespace {

using namespace quillfen;
using namespace quillfen::agent_core;
using Clock = std::chrono::steady_clock;
using core::binding::ActionKind;
using core::binding::BindingButton;

constexpr std::size_t kBatch = 72;  // three input_event records

void read_exact(int fd, std::size_t n) {
  std::array<char, 256> buf;
  while (n > 0) {
    ssize_t got = ::read(fd, buf.data(), std::min(n, buf.size()));
    if (got <= 0) std::abort();
    n -= static_cast<std::size_t>(got);
  }
}

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

void BM_PressToInjectedBatch(benchmark::State& state) {
  // The log as the agent starts it by default: "info", to a file.
  const auto dir = std::filesystem::temp_directory_path() / "quillfen-bench-log";
  std::filesystem::create_directories(dir);
  auto file = log::RollingFile::open({dir.string(), 2, {}, {}, {}});
  if (!file) {
    state.SkipWithError("no log file");
    return;
  }
  log::install(log::Filter::from_env(nullptr), {*file});

  // The action device writes into a pipe for this run.
  const int device = bench::action_device_fd();
  const int saved = ::dup(device);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) std::abort();
  ::dup2(pipe_fds[1], device);

  {
    auto [ring_tx, ring_rx] = rt::unbounded_mpsc<runtime::ActionRingTrigger>();
    auto gate = hid::device_io::make_gate();
    runtime::ActionExecutor executor{orchestrator::make_shared_table<orchestrator::DpiCycle>(),
                                     {{}, {}, {}, gate.second, {}},
                                     ring_tx,
                                     runtime::PointerQueries::x11(),
                                     std::make_shared<runtime::NavigationDebounce>(),
                                     {},
                                     {}};
    auto buttons =
        runtime::button::ButtonLifecycleWorker::start(std::make_shared<runtime::ExecutorEffects>(executor)).value();
    auto scrolling = runtime::scroll::ScrollWorker::start(runtime::scroll::preferences::cell(runtime::scroll::preferences::pack(false, 14))).value();
    orchestrator::HookMaps maps;  // no pointer target: the press is Unchecked
    maps.tap_bindings = {{BindingButton::Form::Back, core::binding::Binding{ActionKind::Copy}}};
    runtime::hook::InputHookHandler handler(
        {buttons.producer(), scrolling.producer(), nullptr, orchestrator::make_shared_table<orchestrator::HookMaps>(maps)},
        rt::mpsc<runtime::ActionRequest>(runtime::kActionQueueCapacity).first);

    // The bare hand-off: a plain thread woken by a queue writes 72 bytes.
    int bare_fds[2];
    if (::pipe2(bare_fds, O_CLOEXEC) != 0) std::abort();
    auto [bare_tx, bare_rx] = rt::mpsc<int>(128);
    std::thread bare([rx = std::move(bare_rx), fd = bare_fds[1]]() mutable {
      const std::array<char, kBatch> payload{};
      while (rx.blocking_recv()) {
        if (::write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) std::abort();
      }
    });

    const hook::linux::HookEvent press = hook::linux::ButtonEvent{BindingButton::Form::Back, true};
    const hook::linux::HookEvent release = hook::linux::ButtonEvent{BindingButton::Form::Back, false};
    std::vector<double> press_us, bare_us;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      if (!handler.on_input_event(press)) std::abort();
      read_exact(pipe_fds[0], kBatch);
      const auto t1 = Clock::now();
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
      press_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      read_exact(pipe_fds[0], kBatch);  // the tap's release batch
      handler.on_input_event(release);

      const auto b0 = Clock::now();
      if (!bare_tx.try_send(1)) std::abort();
      read_exact(bare_fds[0], kBatch);
      bare_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - b0).count());
    }
    { auto gone = std::move(bare_tx); }
    bare.join();
    ::close(bare_fds[0]);
    ::close(bare_fds[1]);
    const double press_p99 = p99(press_us);
    const double bare_p99 = p99(bare_us);
    state.counters["p99_us"] = press_p99;
    state.counters["bare_p99_us"] = bare_p99;
    state.counters["p99_ratio"] = bare_p99 > 0 ? press_p99 / bare_p99 : 0;
    buttons.shutdown();
  }
  ::dup2(saved, device);
  ::close(saved);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  log::install(log::Filter(), {});
}
BENCHMARK(BM_PressToInjectedBatch)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

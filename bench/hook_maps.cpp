// Hook-maps lookups as the input-hook threads make them, while installs of a
// freshly built value run back to back on another thread, beside the same
// lookups with no writer.
#include <benchmark/benchmark.h>

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "agent_core/orchestrator/hook_maps.hpp"

namespace {

using namespace quillfen;
using namespace quillfen::agent_core::orchestrator;

using quillfen::core::binding::ActionKind;
using quillfen::core::binding::Binding;
using quillfen::core::binding::BindingButton;
using quillfen::core::binding::GestureDirection;
using quillfen::hook::linux::pointer::PointerTarget;
using quillfen::hook::linux::pointer::PointerWindow;

core::config::Config bench_config() {
  core::config::Config config;
  auto& b = config.devices["serial:bench"].bindings;
  b[BindingButton::Form::Back] = Binding::gestures({{GestureDirection::Up, ActionKind::Copy}});
  b[BindingButton::Form::Forward] = ActionKind::Paste;
  return config;
}

const PointerWindow kPointer{std::nullopt, PointerTarget::of(PointerTarget::Kind::Unknown)};

bool lookup(const HookMapsLock& lock) {
  return lock->read([](const HookMaps& m) {
    auto it = m.gesture_maps.find(BindingButton::Form::Back);
    if (it != m.gesture_maps.end()) return true;
    return m.tap_bindings.contains(BindingButton::Form::Forward);
  });
}

void install(const HookMapsLock& lock, const core::config::Config& config) {
  install_hook_maps(lock, build_hook_maps(config, std::nullopt, kPointer, std::string("serial:bench")));
}

void BM_HookMapsLookup(benchmark::State& state) {
  const core::config::Config config = bench_config();
  HookMapsLock lock = make_shared_table<HookMaps>();
  install(lock, config);
  std::atomic<bool> stop{false};
  std::thread writer;
  if (state.range(0) != 0) {
    writer = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) install(lock, config);
    });
  }
  for (auto _ : state) benchmark::DoNotOptimize(lookup(lock));
  stop = true;
  if (writer.joinable()) writer.join();
}
BENCHMARK(BM_HookMapsLookup)->ArgName("installing")->Arg(0)->Arg(1)->UseRealTime();

// The installer, paused and resumed between batches so that the bare and the
// installing lookups alternate in one run.
class Installer {
 public:
  Installer(const HookMapsLock& lock, const core::config::Config& config)
      : thread_([this, &lock, &config] {
          for (;;) {
            int phase = phase_.load();
            if (phase == kStop) return;
            if (phase == kPaused) {
              paused_.store(true);
              paused_.notify_all();
              phase_.wait(kPaused);
              continue;
            }
            install(lock, config);
            installs_.fetch_add(1, std::memory_order_relaxed);
          }
        }) {}
  ~Installer() {
    phase_.store(kStop);
    phase_.notify_all();
    thread_.join();
  }

  // Returns once the installer is running its loop.
  void resume() {
    const std::uint64_t before = installs();
    paused_.store(false);
    phase_.store(kRunning);
    phase_.notify_all();
    while (installs() == before) std::this_thread::yield();
  }
  // Returns once no install is in progress.
  void pause() {
    phase_.store(kPaused);
    paused_.wait(false);
  }
  std::uint64_t installs() const { return installs_.load(std::memory_order_relaxed); }

 private:
  static constexpr int kPaused = 0, kRunning = 1, kStop = 2;
  std::atomic<int> phase_{kPaused};
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> installs_{0};
  std::thread thread_;
};

double thread_cpu_ns() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

struct Batch {
  double wall_ns = 0;
  double cpu_ns = 0;
};

Batch time_lookups(const HookMapsLock& lock, int count) {
  const auto w0 = std::chrono::steady_clock::now();
  const double c0 = thread_cpu_ns();
  for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(lookup(lock));
  const double c1 = thread_cpu_ns();
  const auto w1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::nano>(w1 - w0).count(), c1 - c0};
}

// One iteration: a batch of lookups with the installer paused, then one with
// it running. `ratio` compares the reading thread's CPU time per lookup (on
// one CPU the installer's turns do not count against the reader);
// `wall_ratio` the elapsed time, which is the figure when each thread has a
// CPU of its own.
void BM_HookMapsLookupRatio(benchmark::State& state) {
  constexpr int kBatch = 1 << 20;  // long enough for a shared CPU to switch threads within it
  const core::config::Config config = bench_config();
  HookMapsLock lock = make_shared_table<HookMaps>();
  install(lock, config);
  Installer installer(lock, config);
  Batch bare, installing;
  std::uint64_t installs = 0;
  for (auto _ : state) {
    installer.pause();
    const Batch b = time_lookups(lock, kBatch);
    installer.resume();
    const std::uint64_t before = installer.installs();
    const Batch i = time_lookups(lock, kBatch);
    installs += installer.installs() - before;
    state.SetIterationTime(i.wall_ns / 1e9);
    bare.wall_ns += b.wall_ns;
    bare.cpu_ns += b.cpu_ns;
    installing.wall_ns += i.wall_ns;
    installing.cpu_ns += i.cpu_ns;
  }
  installer.pause();
  const double lookups = static_cast<double>(state.iterations()) * kBatch;
  state.counters["bare_ns"] = bare.cpu_ns / lookups;
  state.counters["installing_ns"] = installing.cpu_ns / lookups;
  state.counters["ratio"] = bare.cpu_ns > 0 ? installing.cpu_ns / bare.cpu_ns : 0;
  state.counters["wall_ratio"] = bare.wall_ns > 0 ? installing.wall_ns / bare.wall_ns : 0;
  state.counters["installs_per_batch"] = static_cast<double>(installs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HookMapsLookupRatio)->UseManualTime()->Iterations(10);

}  // namespace

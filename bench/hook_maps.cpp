// Hook-maps lookups as the input-hook threads make them: under the shared
// lock while installs of a freshly built value run back to back on another
// thread, beside the same lookups with no writer.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "agent_core/orchestrator/hook_maps.hpp"

namespace {

using namespace quillfen;
using namespace quillfen::agent_core::orchestrator;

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

void BM_HookMapsLookup(benchmark::State& state) {
  const core::config::Config config = bench_config();
  HookMapsLock lock = make_shared_table<HookMaps>();
  install_hook_maps(lock, build_hook_maps(config, std::nullopt, kPointer, std::string("serial:bench")));
  std::atomic<bool> stop{false};
  std::thread writer;
  if (state.range(0) != 0) {
    writer = std::thread([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        install_hook_maps(lock, build_hook_maps(config, std::nullopt, kPointer, std::string("serial:bench")));
      }
    });
  }
  for (auto _ : state) benchmark::DoNotOptimize(lookup(lock));
  stop = true;
  if (writer.joinable()) writer.join();
}
BENCHMARK(BM_HookMapsLookup)->ArgName("installing")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace

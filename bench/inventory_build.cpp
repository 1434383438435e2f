// One inventory pass against emulated hardware that answers every request
// after a delay: one receiver with a single device against two receivers
// with six devices each. The probes run side by side, so the larger pass
// should cost little more than the smaller one (a serial build would cost
// about twelve times as much).
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>

#include "device/inventory/build.hpp"
#include "hid/bench.hpp"

namespace {

using namespace quillfen;
namespace emulator = kit::emulator;
using namespace std::chrono_literals;

constexpr auto kDelay = emulator::Millis{4};

void slow(emulator::Model& m) {
  emulator::Fault f;
  f.kind = emulator::Fault::Kind::Delay;
  f.delay = kDelay;
  f.count = -1;
  m.add_fault(f);
}

void run_pass(benchmark::State& state, int receivers, int devices) {
  for (auto _ : state) {
    state.PauseTiming();
    hid::testing::Bench bench;
    for (int r = 0; r < receivers; ++r) {
      auto rx = r == 0 ? emulator::Receiver::bolt() : emulator::Receiver::unifying();
      slow(*rx);
      for (int d = 1; d <= devices; ++d) {
        auto dev = rx->pair(static_cast<std::uint8_t>(d), d % 2 ? emulator::presets::mouse() : emulator::presets::keyboard());
        slow(*dev);
      }
      bench.serve(rx);
    }
    device::inventory::InventoryState inv;
    inv.transport = bench.transport();
    auto parts = device::inventory::default_parts();
    asio::io_context ctx;
    state.ResumeTiming();
    auto result = kit::run_awaitable(ctx, device::inventory::build_inventory(inv, parts), 120s);
    state.PauseTiming();
    if (!result) state.SkipWithError("build failed");
    std::size_t found = 0;
    for (const auto& r : *result) found += r.devices.size();
    state.counters["devices"] = static_cast<double>(found);
    state.ResumeTiming();
  }
}

void BM_InventoryBuild_OneReceiverOneDevice(benchmark::State& state) { run_pass(state, 1, 1); }
void BM_InventoryBuild_TwoReceiversSixDevices(benchmark::State& state) { run_pass(state, 2, 6); }

BENCHMARK(BM_InventoryBuild_OneReceiverOneDevice)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InventoryBuild_TwoReceiversSixDevices)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

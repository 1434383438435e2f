// One turn of a loop's select against a bare receive, as the capture
// manager takes a press: a plain thread sends a value and waits for the
// answer; the loop on its own context takes it and answers. The select
// waits on eight arms as the manager's does (a stop, the queue, three
// watches, a restore signal that is off, a retry instant far away and an
// inventory watch); the bare loop only receives.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>

#include "pinned.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/select.hpp"
#include "rt/watch.hpp"

namespace {

using namespace quillfen;
using Clock = std::chrono::steady_clock;

struct Sources {
  rt::OneshotReceiver<int> stop;
  rt::MpscReceiver<int> values;
  rt::WatchReceiver<int> plan;
  rt::WatchReceiver<int> holds;
  rt::WatchReceiver<bool> gate;
  rt::WatchReceiver<std::uint64_t> restore;
  rt::WatchReceiver<int> inventory;
};

asio::awaitable<void> select_loop(Sources& s, rt::UnboundedSender<int>& answers) {
  rt::Selector selector;
  const auto far = Clock::now() + std::chrono::hours(1);
  for (;;) {
    auto turn = co_await selector.biased(rt::recv(s.stop), rt::recv(s.values), rt::changed(s.plan),
                                         rt::changed(s.holds), rt::changed(s.gate),
                                         rt::when(false, rt::changed(s.restore)), rt::deadline(far),
                                         rt::changed(s.inventory));
    if (turn.index() != 1) co_return;
    const auto& v = std::get<1>(turn);
    if (!v) co_return;
    answers.send(*v);
  }
}

asio::awaitable<void> bare_loop(rt::MpscReceiver<int>& values, rt::UnboundedSender<int>& answers) {
  for (;;) {
    auto v = co_await values.recv();
    if (!v) co_return;
    answers.send(*v);
  }
}

// Round trips through the loop that `spawn_loop` starts, in batches, timed
// on the sending thread.
template <class Spawn>
double round_trips_ns(int count, Spawn spawn_loop) {
  auto [tx, rx] = rt::unbounded_mpsc<int>();
  auto [atx, arx] = rt::unbounded_mpsc<int>();
  asio::io_context io;
  spawn_loop(io, std::move(rx), std::move(atx));
  std::thread runner([&io] { io.run(); });
  const auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) {
    tx.send(i);
    (void)arx.blocking_recv();
  }
  const auto t1 = Clock::now();
  { auto gone = std::move(tx); }
  runner.join();
  return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

struct SelectRig {
  rt::OneshotSender<int> stop_tx;
  rt::WatchSender<int> plan_tx, holds_tx, inventory_tx;
  rt::WatchSender<bool> gate_tx;
  rt::WatchSender<std::uint64_t> restore_tx;
  Sources sources;
  std::optional<rt::UnboundedSender<int>> answers;
};

SelectRig make_rig(rt::MpscReceiver<int> values) {
  auto [stop_tx, stop] = rt::oneshot<int>();
  auto [plan_tx, plan] = rt::watch<int>(0);
  auto [holds_tx, holds] = rt::watch<int>(0);
  auto [gate_tx, gate] = rt::watch<bool>(false);
  auto [restore_tx, restore] = rt::watch<std::uint64_t>(0);
  auto [inventory_tx, inventory] = rt::watch<int>(0);
  return SelectRig{std::move(stop_tx),
                   std::move(plan_tx),
                   std::move(holds_tx),
                   std::move(inventory_tx),
                   std::move(gate_tx),
                   std::move(restore_tx),
                   Sources{std::move(stop), std::move(values), std::move(plan), std::move(holds), std::move(gate),
                           std::move(restore), std::move(inventory)},
                   std::nullopt};
}

// Batches of select turns and of bare receives, alternating in one run.
void BM_SelectTurnRatioToBare(benchmark::State& state) {
  constexpr int kBatch = 256;
  std::optional<quillfen::bench::PinnedToOneCpu> pin;
  if (state.range(0) != 0) pin.emplace();
  double select_ns = 0;
  double bare_ns = 0;
  for (auto _ : state) {
    std::optional<SelectRig> rig;
    const double s = round_trips_ns(kBatch, [&rig](asio::io_context& io, rt::MpscReceiver<int> rx,
                                                   rt::UnboundedSender<int> answers) {
      rig.emplace(make_rig(std::move(rx)));
      rig->answers.emplace(std::move(answers));
      asio::co_spawn(io, select_loop(rig->sources, *rig->answers), asio::detached);
    });
    std::optional<rt::MpscReceiver<int>> bare_rx;
    std::optional<rt::UnboundedSender<int>> bare_answers;
    const double b = round_trips_ns(kBatch, [&](asio::io_context& io, rt::MpscReceiver<int> rx,
                                                rt::UnboundedSender<int> answers) {
      bare_rx.emplace(std::move(rx));
      bare_answers.emplace(std::move(answers));
      asio::co_spawn(io, bare_loop(*bare_rx, *bare_answers), asio::detached);
    });
    select_ns += s;
    bare_ns += b;
    state.SetIterationTime(s / 1e9);
  }
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["select_ns"] = select_ns / n;
  state.counters["bare_ns"] = bare_ns / n;
  state.counters["ratio"] = bare_ns > 0 ? select_ns / bare_ns : 0;
}
BENCHMARK(BM_SelectTurnRatioToBare)->ArgName("pinned")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

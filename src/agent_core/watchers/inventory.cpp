#include "agent_core/watchers/inventory.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "device/inventory/build.hpp"
#include "device/inventory/upkeep.hpp"
#include "log/log.hpp"
#include "log/repeat.hpp"
#include "rt/select.hpp"
#include "rt/sleep.hpp"
#include "rt/thread.hpp"

namespace quillfen::agent_core::watchers::inventory {

namespace {

namespace inv = device::inventory;
using K = ReconcileTrigger::Kind;

std::string_view hotplug_debug(hid::transport::HotplugKind k) {
  return k == hid::transport::HotplugKind::Added ? "Connected" : "Disconnected";
}

using rt::sleep_for;

struct Watcher {
  WatcherTimings timings;
  ReconcileSchedule schedule;
  ClockReadings last;
  inv::InventoryState build;
  inv::InventoryParts parts;
  StandaloneState standalone;
  std::uint8_t failed_builds = 0;
  bool published = false;
  // A failing enumeration fails again on every retry and scan.
  std::shared_ptr<log::RepeatGate> told = std::make_shared<log::RepeatGate>();
  rt::UnboundedSender<InventoryUpdate> updates;
  rt::MpscReceiver<Request> confirmations;
  bool confirmations_open = true;
  rt::MpscReceiver<Request> rescans;
  bool rescans_open = true;
  rt::MpscReceiver<inv::HidEventSource> lifecycle_events;
  bool lifecycle_open = true;
  std::shared_ptr<hid::transport::HidTransport> transport;
  hid::device_io::DeviceIoGate io_gate;
  std::unique_ptr<hid::transport::HotplugStream> hotplug;
  std::function<WallTime()> wall_clock;

  ClockReadings read_clocks() const {
    const auto wall = wall_clock();
    return ClockReadings{wall, std::chrono::steady_clock::now()};
  }

  void drop_hotplug() {
    hotplug.reset();
    QF_WARN(kTarget, "hotplug stream ended — recovery scan remains active");
  }

  // A hotplug stream whose next() fails has ended.
  std::optional<hid::transport::HotplugKind> try_hotplug() {
    try {
      return hotplug->try_next();
    } catch (...) {
      drop_hotplug();
      return std::nullopt;
    }
  }

  asio::awaitable<void> settle(const ReconcileTrigger& trigger) {
    switch (trigger.kind) {
      case K::HidEvent:
        QF_DEBUG(kTarget, "HID++ lifecycle event — reconciling inventory",
                 {{"source", std::string(inv::to_string(trigger.source))}});
        co_await sleep_for(timings.hid_event_settle);
        while (lifecycle_events.try_recv()) {
        }
        break;
      case K::Hotplug:
        co_await sleep_for(timings.hotplug_settle);
        while (hotplug && try_hotplug()) {
        }
        break;
      case K::SystemResume:
        QF_INFO(kTarget, "system resume — replaying settings on a settled inventory");
        co_await sleep_for(timings.resume_settle);
        break;
      default:
        break;
    }
  }

  struct PassResult {
    std::optional<InventoryUpdate> update;
    bool repair = false;
  };

  asio::awaitable<PassResult> pass() {
    auto built = co_await inv::build_inventory(build, parts);
    if (!built) {
      const std::string error = "Hid(" + built.error().debug() + ")";
      const auto level = told->level("enumerate", error, log::Level::Warn);
      QF_LOG(level, kTarget, "enumerate failed during reconciliation — keeping last snapshot", {{"error", error}});
      PassResult r;
      r.repair = true;
      if (!published) {
        if (failed_builds < 255) ++failed_builds;
        if (failed_builds == timings.unavailable_after_failed_builds) r.update = InventoryUpdate{};
      }
      co_return r;
    }
    told->forget("enumerate");
    RawResult raw = std::unexpected(RawEnumerateError{});
    auto nodes = co_await transport->enumerate_nodes();
    if (!nodes) {
      raw = std::unexpected(RawEnumerateError{nodes.error()});
    } else {
      raw = check_raw_ambiguity(collect_litra_routes(*nodes));
    }
    auto snap = reconcile_standalone(standalone, published, std::move(*built), raw, build.open_failed);
    PassResult r;
    r.update = InventoryUpdate{std::move(snap)};
    r.repair = !raw || build.repair_wanted || any_missing(standalone);
    co_return r;
  }
};

// The arms of the wait for the next trigger, in their order in its select.
namespace arm {
enum : std::size_t { kHotplug, kLifecycle, kGate, kConfirmation, kRescan, kTimer, kUpdatesClosed };
}  // namespace arm

asio::awaitable<void> reconcile_loop(Watcher& w) {
  // The hotplug and gate arms keep a result the select did not take.
  auto hotplug_arm = rt::op([&w]() -> asio::awaitable<std::optional<hid::transport::HotplugKind>> {
    try {
      co_return co_await w.hotplug->next();
    } catch (const std::system_error& e) {
      if (e.code() == asio::error::operation_aborted) throw;
      co_return std::nullopt;
    }
  });
  rt::Selector selector;

  ReconcileTrigger trigger = ReconcileTrigger::of(K::Initial);
  for (;;) {
    // No pass while device I/O is suspended; the one after it is a resume.
    if (w.io_gate.is_suspended()) {
      (void)co_await w.io_gate.wait_until_resumed();
      trigger = ReconcileTrigger::of(K::SystemResume);
    }
    // Let the trigger's burst settle, then run the pass.
    co_await w.settle(trigger);
    w.build.timer_pass = trigger.kind == K::RecoveryScan || trigger.kind == K::SettingsConfirmation;
    auto result = co_await w.pass();
    // Publish, unless I/O was suspended meanwhile.
    if (w.io_gate.is_suspended()) {
      QF_DEBUG(kTarget, "device I/O suspended during inventory reconciliation — result discarded",
               {{"trigger", debug(trigger)}});
      continue;
    }
    // A device that stayed online across the sleep kept its channel but lost
    // its volatile settings: ask for the replay ahead of the snapshot, so the
    // apply pass of that snapshot writes every online device again.
    const bool replay = trigger.kind == K::SystemResume;
    if ((replay && !w.updates.send(InventoryUpdate::force_reapply())) ||
        (result.update && !w.updates.send(std::move(*result.update)))) {
      QF_DEBUG(kTarget, "inventory watcher receiver dropped — exiting");
      co_return;
    }
    // The next retry, confirmation and recovery scan count from this pass.
    w.schedule.finish_pass(std::chrono::steady_clock::now(), trigger, result.repair);
    if (w.io_gate.is_suspended()) continue;

    // Wait for the next trigger.
    std::optional<ReconcileTrigger> next;
    while (!next) {
      const auto wake = w.schedule.next_wake();
      // Built outside the co_await expression: g++ 12 destroys temporaries
      // of such expressions twice.
      auto select = selector.random(
          rt::at<arm::kHotplug>(rt::when(w.hotplug != nullptr, hotplug_arm)),
          rt::at<arm::kLifecycle>(rt::when(w.lifecycle_open, rt::recv(w.lifecycle_events))),
          rt::at<arm::kGate>(w.io_gate.changed_arm()),
          rt::at<arm::kConfirmation>(rt::when(w.confirmations_open, rt::recv(w.confirmations))),
          rt::at<arm::kRescan>(rt::when(w.rescans_open, rt::recv(w.rescans))),
          rt::at<arm::kTimer>(rt::deadline(wake.at)), rt::at<arm::kUpdatesClosed>(rt::closed(w.updates)));
      auto fired = co_await std::move(select);
      bool gap_check = true;
      switch (fired.index()) {
        case arm::kHotplug: {
          auto e = std::get<arm::kHotplug>(fired);
          if (!e) {
            w.drop_hotplug();
            continue;
          }
          QF_DEBUG(kTarget, "hotplug event — scheduling settled reconciliation",
                   {{"event", std::string(hotplug_debug(*e))}});
          next = ReconcileTrigger::of(K::Hotplug);
          break;
        }
        case arm::kLifecycle: {
          auto s = std::get<arm::kLifecycle>(fired);
          if (!s) {
            w.lifecycle_open = false;
            continue;
          }
          next = ReconcileTrigger::hid_event(*s);
          break;
        }
        case arm::kGate:
          (void)co_await w.io_gate.wait_until_resumed();
          next = ReconcileTrigger::of(K::SystemResume);
          gap_check = false;
          break;
        case arm::kConfirmation:
          if (!std::get<arm::kConfirmation>(fired)) {
            w.confirmations_open = false;
          } else {
            w.schedule.confirm_settings(std::chrono::steady_clock::now());
          }
          continue;
        case arm::kRescan:
          if (!std::get<arm::kRescan>(fired)) {
            w.rescans_open = false;
            continue;
          }
          next = ReconcileTrigger::hid_event(inv::HidEventSource::ReceiverConnection);
          break;
        case arm::kTimer:
          next = trigger_of(wake.timer);
          break;
        default:  // arm::kUpdatesClosed
          // Nobody is left to publish to; waiting on would outlive the agent.
          QF_DEBUG(kTarget, "inventory watcher receiver dropped — exiting");
          co_return;
      }
      if (next && gap_check) next = check_clock_gap(w.last, w.read_clocks(), *next);
    }
    trigger = *next;
  }
}

// Runs the watcher to its end on the thread's runtime; what it left behind
// goes with the runtime.
void run_thread(asio::io_context& runtime, asio::awaitable<void> watcher) {
  asio::co_spawn(runtime, std::move(watcher), [&runtime](std::exception_ptr e) {
    if (e) rt::report_thread_panic(kThreadName, e);
    runtime.stop();
  });
  runtime.run();
}

}  // namespace

asio::awaitable<void> watch_inventory(WatcherHandles handles, rt::UnboundedSender<InventoryUpdate> updates,
                                      rt::MpscReceiver<Request> confirmations, rt::MpscReceiver<Request> rescans) {
  auto [lifecycle_tx, lifecycle_rx] = rt::mpsc<inv::HidEventSource>(1);
  Watcher w{.timings = handles.timings,
            .schedule = ReconcileSchedule::create(std::chrono::steady_clock::now(), handles.timings.schedule),
            .last = {},
            .build = {},
            .parts = std::move(handles.parts),
            .standalone = {},
            .updates = std::move(updates),
            .confirmations = std::move(confirmations),
            .rescans = std::move(rescans),
            .lifecycle_events = std::move(lifecycle_rx),
            .transport = handles.transport,
            .io_gate = handles.io_gate,
            .hotplug = nullptr,
            .wall_clock = handles.wall_clock};
  w.build.transport = handles.transport;
  w.build.channel_cache = handles.channel_cache;
  w.build.probe_cache_store = handles.probe_cache_store;
  w.build.timings = handles.timings.build;
  w.build.lifecycle_events = std::move(lifecycle_tx);

  // Warm-start the probe cache from its file, when the file has this schema.
  if (w.build.probe_cache_store) {
    auto snap = w.build.probe_cache_store->load();
    if (snap.version == handles.timings.accepted_schema_version) {
      const auto n = inv::warm_start(w.build, snap, std::chrono::system_clock::now());
      if (n > 0) QF_DEBUG(inv::kTarget, "probe cache warm-started", {{"entries", n}});
    } else {
      QF_DEBUG(inv::kPersistTarget, "probe cache from another schema — starting cold", {{"version", snap.version}});
    }
  }
  // Without a hotplug stream, the recovery scan still finds what changed.
  auto stream = w.transport->watch_hotplug();
  if (stream) {
    w.hotplug = std::move(*stream);
  } else {
    QF_WARN(kTarget, "hotplug watch unavailable — recovery scan remains active", {{"error", stream.error().to_string()}});
  }
  // The clock readings the first clock-gap check compares against.
  w.last = w.read_clocks();
  co_await reconcile_loop(w);
}

WatcherEnds spawn_inventory_watcher(WatcherHandles handles, const RuntimeSpawner& spawn) {
  auto [updates_tx, updates_rx] = rt::unbounded_mpsc<InventoryUpdate>();
  auto [confirm_tx, confirm_rx] = rt::mpsc<Request>(1);
  auto [rescan_tx, rescan_rx] = rt::mpsc<Request>(1);
  auto updates_keep = updates_tx;
  // The runtime is built before the thread starts, so a runtime that cannot
  // be built (out of descriptors) is refused here like a thread.
  auto started = spawn(kThreadName, [h = std::move(handles), tx = std::move(updates_tx), c = std::move(confirm_rx),
                                     r = std::move(rescan_rx)](std::unique_ptr<asio::io_context> runtime) mutable {
    run_thread(*runtime, watch_inventory(std::move(h), std::move(tx), std::move(c), std::move(r)));
  });
  if (!started) {
    QF_WARN(kTarget, "could not start the inventory watcher — device scanning unavailable",
            {{"error", started.error().message()}});
    updates_keep.send(InventoryUpdate{});
  }
  return WatcherEnds{std::move(updates_rx), std::move(confirm_tx), std::move(rescan_tx)};
}

}  // namespace quillfen::agent_core::watchers::inventory

// The inventory watcher's loop over a scripted transport: what it publishes
// on each trigger, and when it gives up or ends.
#include "agent_core/watchers/inventory.hpp"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "hid/bench.hpp"
#include "kit/child.hpp"
#include "kit/log_text.hpp"
#include "kit/owned_threads.hpp"
#include "kit/run_awaitable.hpp"
#include "kit/waits.hpp"
#include "log/capture.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <system_error>
#include <thread>

namespace quillfen::agent_core::watchers::inventory {
namespace {

using namespace std::chrono_literals;
namespace tr = hid::transport;

class ScriptedTransport final : public tr::HidTransport {
 public:
  int fail_builds = 0;
  int builds = 0;
  std::vector<hid::HidDeviceInfo> raw_nodes;
  // Runs inside each build, given its number (from 1).
  std::function<void(int)> on_build;

  asio::awaitable<std::expected<std::vector<hid::HidDeviceInfo>, tr::Error>> enumerate_nodes() override {
    co_return raw_nodes;
  }
  asio::awaitable<std::expected<std::vector<hid::HidDeviceInfo>, tr::Error>> enumerate_hidpp_nodes() override {
    ++builds;
    if (on_build) on_build(builds);
    if (fail_builds > 0) {
      --fail_builds;
      co_return std::unexpected(tr::Error::message("sysfs gone"));
    }
    co_return std::vector<hid::HidDeviceInfo>{};
  }
  asio::awaitable<std::expected<tr::ChannelPtr, tr::Error>> open_hidpp_channel(const hid::HidDeviceInfo&) override {
    co_return std::unexpected(tr::Error::message("unused"));
  }
  asio::awaitable<std::expected<std::unique_ptr<tr::RawDevice>, tr::Error>> open_raw_device(
      const hid::HidDeviceInfo&) override {
    co_return std::unexpected(tr::Error::message("unused"));
  }
  std::expected<std::unique_ptr<tr::HotplugStream>, tr::Error> watch_hotplug() override {
    return std::unexpected(tr::Error::message("no netlink here"));
  }
};

hid::HidDeviceInfo litra_info() {
  hid::HidDeviceInfo n;
  n.id = "DevPath(\"/l\")";
  n.name = "Litra Glow";
  n.serial_number = "S1";
  n.vendor_id = 0x046D;
  n.product_id = 0xC900;
  n.usage_page = 0xFF43;
  n.usage_id = 0x0202;
  return n;
}

class Watcher : public ::testing::Test {
 protected:
  Watcher() : gate(hid::device_io::make_gate()) {
    handles.transport = transport;
    handles.io_gate = gate.second;
    handles.timings.schedule.repair_retry_delay = 5ms;
    handles.timings.schedule.recovery_interval = 1h;
    handles.timings.schedule.confirmation_delay = 5ms;
    handles.timings.hotplug_settle = handles.timings.hid_event_settle = handles.timings.resume_settle = 1ms;
    handles.wall_clock = [this] {
      return wall_base + wall_moved +
             std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::steady_clock::now() -
                                                                             steady_base);
    };
  }

  void start() {
    auto [utx, urx] = rt::unbounded_mpsc<InventoryUpdate>();
    auto [ctx_, crx] = rt::mpsc<Request>(1);
    auto [rtx, rrx] = rt::mpsc<Request>(1);
    updates.emplace(std::move(urx));
    confirm.emplace(std::move(ctx_));
    rescan.emplace(std::move(rtx));
    asio::co_spawn(io, watch_inventory(handles, std::move(utx), std::move(crx), std::move(rrx)),
                   [this](std::exception_ptr e) {
                     ended = true;
                     error = e;
                   });
  }

  // Runs the watcher until `cond` holds (bounded).
  template <class F>
  bool run_until(F cond) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      io.run_one_for(20ms);
    }
    return true;
  }
  std::optional<InventoryUpdate> next_update() {
    std::optional<InventoryUpdate> got;
    run_until([&] {
      auto r = updates->try_recv();
      if (r) got = std::move(*r);
      return got.has_value();
    });
    return got;
  }

  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();
  std::pair<hid::device_io::DeviceIoGateWriter, hid::device_io::DeviceIoGate> gate;
  WatcherHandles handles;
  asio::io_context io;
  std::optional<rt::MpscReceiver<InventoryUpdate>> updates;
  std::optional<rt::MpscSender<Request>> confirm, rescan;
  bool ended = false;
  std::exception_ptr error;
  // The watcher's wall clock: it runs with the monotonic clock, moved by
  // the test.
  const std::chrono::system_clock::time_point wall_base = std::chrono::system_clock::now();
  const std::chrono::steady_clock::time_point steady_base = std::chrono::steady_clock::now();
  std::chrono::system_clock::duration wall_moved{};
};

TEST_F(Watcher, ThirdFailedFirstBuildSendsUnavailableOnceThenSnapshot) {
  transport->fail_builds = 5;  // Initial and four retries
  handles.timings.schedule.recovery_interval = 50ms;
  // Each update with the number of builds done when it was published. A
  // slow pass can run straight into the next retry before the test looks,
  // so a build takes what was published before it.
  std::vector<std::pair<int, InventoryUpdate>> published;
  auto take = [&](int builds_done) {
    while (auto u = updates->try_recv()) published.emplace_back(builds_done, std::move(*u));
  };
  transport->on_build = [&](int n) { take(n - 1); };
  log::ScopedCapture capture;
  start();
  ASSERT_TRUE(run_until([&] {
    take(transport->builds);
    return published.size() >= 2;
  }));
  EXPECT_TRUE(published[0].second.unavailable());
  EXPECT_EQ(published[0].first, 3);
  ASSERT_FALSE(published[1].second.unavailable());
  // No fifth retry: the snapshot came from the recovery scan.
  EXPECT_EQ(published[1].first, 6);
  EXPECT_EQ(capture.count("enumerate failed during reconciliation — keeping last snapshot", kTarget), 5u);
  auto warn = capture.find("enumerate failed during reconciliation — keeping last snapshot", kTarget);
  EXPECT_EQ(log::to_text(*warn[0].field("error")), "Hid(Message(\"sysfs gone\"))");
  EXPECT_EQ(capture.count("hotplug watch unavailable — recovery scan remains active", kTarget), 1u);
}

TEST_F(Watcher, PublishesOnRescanAndConfirmationRequests) {
  transport->raw_nodes = {litra_info()};
  log::ScopedCapture capture;
  start();
  auto initial = next_update();
  ASSERT_TRUE(initial && initial->snapshot);
  ASSERT_EQ(initial->snapshot->standalone_devices.size(), 1u);
  EXPECT_EQ(initial->snapshot->standalone_devices[0].route.identity, "serial:s1");

  ASSERT_TRUE(rescan->try_send(Request{}));
  EXPECT_FALSE(rescan->try_send(Request{}));  // the pending one covers it
  ASSERT_TRUE(next_update());
  auto events = capture.find("HID++ lifecycle event — reconciling inventory", kTarget);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(log::to_text(*events[0].field("source")), "ReceiverConnection");

  const int before = transport->builds;
  ASSERT_TRUE(confirm->try_send(Request{}));
  ASSERT_TRUE(next_update());
  EXPECT_EQ(transport->builds, before + 1);
}

TEST_F(Watcher, EndsWhenTheRunLoopDropsItsReceiver) {
  log::ScopedCapture capture;
  start();
  ASSERT_TRUE(next_update());
  updates.reset();
  ASSERT_TRUE(rescan->try_send(Request{}));
  ASSERT_TRUE(run_until([&] { return ended; }));
  EXPECT_FALSE(error);
  EXPECT_EQ(capture.count("inventory watcher receiver dropped — exiting", kTarget), 1u);
}

TEST_F(Watcher, SuspendAndResumeWhileWaitingRunAResumePass) {
  log::ScopedCapture capture;
  start();
  ASSERT_TRUE(next_update());
  gate.first.set_suspended(true);
  gate.first.set_suspended(false);
  auto after = next_update();
  ASSERT_TRUE(after);
  EXPECT_EQ(capture.count("system resume — replaying settings on a settled inventory", kTarget), 1u);
}

struct DiscardCase {
  const char* name;
  int fail_builds;
  int suspend_in_build;
  const char* trigger;
};

class WatcherDiscard : public Watcher, public ::testing::WithParamInterface<DiscardCase> {};

// A pass that ends while I/O is suspended publishes nothing, not even a due
// `Unavailable`; once I/O is open again the next pass runs as a resume.
TEST_P(WatcherDiscard, PassEndingWhileSuspendedPublishesNothing) {
  const auto& c = GetParam();
  transport->fail_builds = c.fail_builds;
  transport->on_build = [&](int n) {
    if (n == c.suspend_in_build) gate.first.set_suspended(true);
  };
  log::ScopedCapture capture;
  start();
  const char* discarded = "device I/O suspended during inventory reconciliation — result discarded";
  ASSERT_TRUE(run_until([&] { return capture.count(discarded, kTarget) == 1; }));
  EXPECT_EQ(log::to_text(*capture.find(discarded, kTarget)[0].field("trigger")), c.trigger);
  EXPECT_FALSE(updates->try_recv());
  EXPECT_EQ(capture.count("system resume — replaying settings on a settled inventory", kTarget), 0u);
  gate.first.set_suspended(false);
  auto after = next_update();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->unavailable());
  EXPECT_EQ(transport->builds, c.suspend_in_build + 1);
  EXPECT_GE(capture.count("system resume — replaying settings on a settled inventory", kTarget), 1u);
}

INSTANTIATE_TEST_SUITE_P(Passes, WatcherDiscard,
                         ::testing::Values(DiscardCase{"FirstSnapshot", 0, 1, "Initial"},
                                           DiscardCase{"UnavailableOfTheThirdFailedBuild", 3, 3, "RepairRetry"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The watcher compares the wall clock with the monotonic clock before each
// pass: a wall clock that ran more than 60 s ahead means a suspend nobody
// reported, and the pass runs as a resume; a clock set back only takes new
// readings.
TEST_F(Watcher, ClockGapBeforeAPassMakesItAResume) {
  struct Step {
    const char* name;
    std::chrono::system_clock::duration wall_step;
    bool resume;
  };
  const Step steps[] = {
      {"clocks in step", 0s, false},
      {"wall clock 61 s ahead", 61s, true},
      {"wall clock 59 s ahead", 59s, false},
      {"wall clock set back 1 h", -1h, false},
      {"2 min ahead of the set-back readings", 2min, true},
  };
  log::ScopedCapture capture;
  start();
  ASSERT_TRUE(next_update());
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    capture.sink().clear();
    wall_moved += step.wall_step;
    ASSERT_TRUE(rescan->try_send(Request{}));
    auto update = next_update();
    ASSERT_TRUE(update);
    // A resume pass asks for the replay ahead of its snapshot.
    EXPECT_EQ(update->is_force_reapply(), step.resume);
    if (update->is_force_reapply()) {
      update = next_update();
      ASSERT_TRUE(update && update->snapshot);
    }
    EXPECT_EQ(capture.count("system resume — replaying settings on a settled inventory", kTarget),
              step.resume ? 1u : 0u);
    EXPECT_EQ(capture.count("HID++ lifecycle event — reconciling inventory", kTarget), step.resume ? 0u : 1u);
  }
}

TEST_F(Watcher, WarmStartLoadsOnlyTheCurrentSchema) {
  struct Store final : hid::probe_cache::ProbeCacheStore {
    std::uint32_t version = 4;
    hid::probe_cache::ProbeCacheSnapshot load() const override {
      hid::probe_cache::ProbeCacheSnapshot s;
      s.version = version;
      s.entries.emplace_back();
      return s;
    }
    std::expected<void, std::string> save(const hid::probe_cache::ProbeCacheSnapshot&) const override { return {}; }
  };
  for (std::uint32_t version : {4u, 3u}) {
    auto store = std::make_shared<Store>();
    store->version = version;
    handles.probe_cache_store = store;
    log::ScopedCapture capture;
    asio::io_context local;
    auto [utx, urx] = rt::unbounded_mpsc<InventoryUpdate>();
    auto [ctx2, crx] = rt::mpsc<Request>(1);
    auto [rtx, rrx] = rt::mpsc<Request>(1);
    asio::co_spawn(local, watch_inventory(handles, std::move(utx), std::move(crx), std::move(rrx)), asio::detached);
    while (!urx.try_recv()) local.run_one_for(20ms);
    EXPECT_EQ(capture.count("probe cache warm-started", "quillfen_device::inventory"), version == 4 ? 1u : 0u);
    EXPECT_EQ(capture.count("probe cache from another schema — starting cold", "quillfen_device::inventory::persist"),
              version == 4 ? 0u : 1u);
  }
}

}  // namespace
}  // namespace quillfen::agent_core::watchers::inventory

namespace quillfen::agent_core::watchers::inventory {
namespace {

// The watcher's place is taken by one warning and one `Unavailable`.
::testing::AssertionResult reported_unavailable(WatcherEnds& ends, const log::ScopedCapture& capture,
                                                std::string_view error) {
  auto update = ends.updates.try_recv();
  if (!update || !update->unavailable()) return ::testing::AssertionFailure() << "no Unavailable sent";
  if (ends.updates.try_recv()) return ::testing::AssertionFailure() << "more than one update";
  auto warns = capture.find("could not start the inventory watcher — device scanning unavailable", kTarget);
  if (warns.size() != 1) return ::testing::AssertionFailure() << warns.size() << " warnings";
  if (warns[0].level != log::Level::Warn) return ::testing::AssertionFailure() << "not a warning";
  const auto text = log::to_text(*warns[0].field("error"));
  if (text != error) return ::testing::AssertionFailure() << "error " << text;
  return ::testing::AssertionSuccess();
}

WatcherHandles scripted_handles() {
  WatcherHandles handles;
  handles.transport = std::make_shared<ScriptedTransport>();
  handles.io_gate = hid::device_io::make_gate().second;
  return handles;
}

// Out of descriptors, the watcher's runtime cannot be built: that is said
// and answered at once, not left to the thread.
TEST(SpawnedWatcher, RuntimeThatCannotBeBuiltSendsUnavailable) {
  auto r = kit::run_in_child([] {
    log::ScopedCapture capture;
    auto handles = scripted_handles();
    // UBSan checks a type it meets for the first time by writing to a pipe,
    // and with no descriptor to make one it calls the object invalid. Meet
    // this path's types while descriptors are there: a runtime with its
    // reactor, the error its build throws, the watcher's channels and warning.
    {
      std::error_code thrown;
      try {
        throw std::system_error(std::error_code(EMFILE, std::system_category()));
      } catch (const std::system_error& e) {
        thrown = e.code();
      }
      RuntimeSpawner refuse = [thrown](std::string_view, RuntimeBody) -> std::expected<void, std::error_code> {
        return std::unexpected(thrown);
      };
      auto warmed = spawn_inventory_watcher(scripted_handles(), refuse);
      asio::io_context runtime(1);
      asio::steady_timer first(runtime);
    }
    capture.sink().clear();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    rlimit none = limit;
    none.rlim_cur = 0;
    if (::setrlimit(RLIMIT_NOFILE, &none) != 0) return 3;
    auto ends = spawn_inventory_watcher(std::move(handles));
    ::setrlimit(RLIMIT_NOFILE, &limit);
    auto reported = reported_unavailable(ends, capture, std::error_code(EMFILE, std::generic_category()).message());
    if (!reported) {
      std::fprintf(stderr, "%s\n", reported.message());
      return 4;
    }
    return 0;
  });
  EXPECT_TRUE(r.ok()) << r.describe();
}

TEST(SpawnedWatcher, RefusedThreadSendsUnavailable) {
  log::ScopedCapture capture;
  bool body_dropped = false;
  RuntimeSpawner refuse = [&](std::string_view name, RuntimeBody body) -> std::expected<void, std::error_code> {
    EXPECT_EQ(name, kThreadName);
    body = nullptr;
    body_dropped = true;
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto ends = spawn_inventory_watcher(scripted_handles(), refuse);
  EXPECT_TRUE(body_dropped);
  EXPECT_TRUE(reported_unavailable(
      ends, capture, std::make_error_code(std::errc::resource_unavailable_try_again).message()));
}

// A watcher whose receiver goes ends then, whether it was about to publish
// or only waiting for its next trigger.
TEST(SpawnedWatcher, PublishesFromItsOwnThreadAndEndsWithTheReceiver) {
  for (const bool rescan : {true, false}) {
    SCOPED_TRACE(rescan ? "a rescan after the drop" : "idle after the drop");
    kit::OwnedThreads threads;
    WatcherHandles handles;
    handles.transport = std::make_shared<ScriptedTransport>();
    auto gate = hid::device_io::make_gate();
    handles.io_gate = gate.second;
    handles.timings.schedule.recovery_interval = std::chrono::hours(1);
    log::ScopedCapture capture;
    auto ends = spawn_inventory_watcher(std::move(handles), threads.runtime_spawner());
    asio::io_context io;
    auto first = kit::run_awaitable(io, ends.updates.recv());
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->unavailable());
    auto rescans = std::move(ends.rescans);
    { auto gone = std::move(ends.updates); }
    if (rescan) (void)rescans.try_send(Request{});
    EXPECT_TRUE(threads.join_all(kit::kProcessWait));
    EXPECT_EQ(capture.count("inventory watcher receiver dropped — exiting", kTarget), 1u);
  }
}

}  // namespace
}  // namespace quillfen::agent_core::watchers::inventory

namespace quillfen::agent_core::watchers::inventory {
namespace {

namespace emulator = kit::emulator;

// Outlives the watcher's runtime and the channels it holds.
struct EmulatedHardware {
  hid::testing::Bench bench;
};

// The watcher over an emulated Bolt mouse whose cached probe is stale at
// once: which passes walk its feature table, counted at the mouse.
class WatcherOnEmulator : public EmulatedHardware, public Watcher {
 protected:
  WatcherOnEmulator() {
    receiver = emulator::Receiver::bolt();
    mouse = receiver->pair(1, emulator::presets::mouse());
    node = &bench.serve(receiver);
    handles.transport = bench.transport();
    handles.io_gate = bench.gate();
    handles.parts = device::inventory::default_parts(device::inventory::features::WalkTimings{.freshness = 0s});
    handles.timings.schedule.recovery_interval = 50ms;
    handles.timings.build.arrival_window = 50ms;
  }

  static std::size_t table_reads(const emulator::HidppDevice& device) {
    const auto table = device.feature_index(emulator::feature::kFeatureSet);
    std::size_t n = 0;
    for (const auto& r : device.requests())
      if (table && r.size() > 2 && r[2] == *table) ++n;
    return n;
  }

  // Three passes from a pass boundary on, one of them a settings
  // confirmation: the device hears only battery reads.
  void expect_battery_only(emulator::HidppDevice& device, const char* after) {
    const auto battery = device.feature_index(emulator::feature::kUnifiedBattery);
    ASSERT_TRUE(battery);
    device.clear_requests();
    ASSERT_TRUE(confirm->try_send(Request{}));
    for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(next_update()) << after;
    const auto requests = device.requests();
    EXPECT_FALSE(requests.empty()) << after;
    for (const auto& r : requests) {
      ASSERT_GT(r.size(), 2u);
      EXPECT_EQ(r[2], *battery) << after << ": a request to feature index " << int{r[2]};
    }
  }

  // Waits for a walk to reach the device, then for passes to end until one
  // walks nothing. An event that lands while a timer pass runs can be walked
  // by that pass and again by its own; both are over when this returns.
  bool walked(emulator::HidppDevice& device) {
    if (!run_until([&] { return table_reads(device) > 0; })) return false;
    for (int pass = 0; pass < 5; ++pass) {
      // Updates already queued came from passes that ended earlier; the
      // next one to arrive ends a pass that ran after the clear.
      while (updates->try_recv()) {
      }
      device.clear_requests();
      if (!next_update()) return false;
      if (table_reads(device) == 0) return true;
    }
    return false;
  }

  std::shared_ptr<emulator::Receiver> receiver;
  std::shared_ptr<emulator::HidppDevice> mouse;
  const kit::sysfs::Node* node = nullptr;
};

TEST_F(WatcherOnEmulator, TimerPassesReadOnlyTheBatteryOfAQuietDeviceAndEveryChangeWalksItAgain) {
  log::ScopedCapture capture;
  start();
  ASSERT_TRUE(walked(*mouse));
  expect_battery_only(*mouse, "idle");

  mouse->clear_requests();
  mouse->notify_wireless_status();
  ASSERT_TRUE(walked(*mouse)) << "after a lifecycle event";
  expect_battery_only(*mouse, "idle after the event's walk");

  mouse->clear_requests();
  bench.suspend(true);
  bench.suspend(false);
  ASSERT_TRUE(walked(*mouse)) << "after a resume";
  EXPECT_EQ(capture.count("system resume — replaying settings on a settled inventory", kTarget), 1u);
  expect_battery_only(*mouse, "idle after the resume");

  // The receiver unplugged and plugged in again: the same mouse, its cached
  // probe kept, on a channel of its own.
  bench.served(0).disconnect();
  bench.tree().remove(*node);
  auto again = emulator::Receiver::bolt();
  auto same_mouse = again->pair(1, emulator::presets::mouse());
  bench.serve(again);
  ASSERT_TRUE(walked(*same_mouse)) << "on a new channel";
  expect_battery_only(*same_mouse, "idle on the new channel");
}

}  // namespace
}  // namespace quillfen::agent_core::watchers::inventory

namespace quillfen::agent_core::watchers::inventory {
namespace {

namespace emulator = kit::emulator;

constexpr std::string_view kLifecycle = "HID++ lifecycle event — reconciling inventory";

struct ReceiverCase {
  const char* name;
  std::shared_ptr<emulator::Receiver> (*make)();
};

// The watcher over a receiver that another reader of its node (the
// kernel's driver) asks to announce its devices, as it does after each of
// our passes.
class WatcherBesideAnotherReader : public EmulatedHardware,
                                   public Watcher,
                                   public ::testing::WithParamInterface<ReceiverCase> {
 protected:
  WatcherBesideAnotherReader() {
    receiver = GetParam().make();
    mouse = receiver->pair(1, emulator::presets::mouse());
    bench.serve(receiver);
    handles.transport = bench.transport();
    handles.io_gate = bench.gate();
    handles.parts = device::inventory::default_parts();
    handles.timings.build.arrival_window = 50ms;
  }

  // Whether the next published snapshot lists the mouse online.
  std::optional<bool> next_mouse_online() {
    for (;;) {
      auto update = next_update();
      if (!update) return std::nullopt;
      if (!update->snapshot) continue;
      for (const auto& r : update->snapshot->receivers)
        for (const auto& d : r.devices)
          if (d.slot == 1) return d.online;
      return std::nullopt;
    }
  }

  std::vector<std::string> lifecycle_sources(const log::ScopedCapture& capture) const {
    std::vector<std::string> out;
    for (const auto& e : capture.find(kLifecycle, kTarget)) out.push_back(log::to_text(*e.field("source")));
    return out;
  }

  std::shared_ptr<emulator::Receiver> receiver;
  std::shared_ptr<emulator::HidppDevice> mouse;
};

TEST_P(WatcherBesideAnotherReader, AnnouncementsThatChangeNothingStartNoPassALinkDownAndUpDoes) {
  log::ScopedCapture capture;
  start();
  ASSERT_EQ(next_mouse_online(), true);

  // Every device announced again, as listed; then an event that does start
  // a pass. Reports reach the listener in order, so a pass for the
  // announcements would be the first to log.
  bench.served(0).foreign_request(emulator::short_report({0x10, 0xFF, 0x80, 0x02, 0x02}));
  ASSERT_TRUE(bench.served(0).wait_idle());
  mouse->notify_wireless_status();
  ASSERT_TRUE(run_until([&] { return capture.count(kLifecycle, kTarget) >= 1; })) << kit::events_text(capture);
  EXPECT_EQ(lifecycle_sources(capture), std::vector<std::string>{"WirelessDeviceStatus"});
  ASSERT_EQ(next_mouse_online(), true);

  receiver->set_online(1, false);
  EXPECT_EQ(next_mouse_online(), false);
  receiver->set_online(1, true);
  EXPECT_EQ(next_mouse_online(), true);
  const auto sources = lifecycle_sources(capture);
  EXPECT_EQ(std::count(sources.begin(), sources.end(), "ReceiverConnection"), 2) << kit::events_text(capture);
}

INSTANTIATE_TEST_SUITE_P(Receivers, WatcherBesideAnotherReader,
                         ::testing::Values(ReceiverCase{"bolt", [] { return emulator::Receiver::bolt(); }},
                                           ReceiverCase{"lightspeed", [] { return emulator::Receiver::lightspeed(); }}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quillfen::agent_core::watchers::inventory

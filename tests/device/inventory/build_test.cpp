// The inventory build over the real native transport, the fake sysfs tree
// and emulated receivers, with scripted receiver and slot probes.
#include "device/inventory/build.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <tuple>

#include "hid/bench.hpp"
#include "kit/child.hpp"
#include "kit/log_text.hpp"
#include "log/capture.hpp"

namespace quillfen::device::inventory {
namespace {

using core::config::Capabilities;
using core::config::DeviceKind;
using hid::HidDeviceInfo;
using hidpp::channel::observation::ReceiverObservation;
using ledger::FailureKind;

using namespace std::chrono_literals;
using hid::testing::Bench;
namespace emulator = kit::emulator;

ReceiverInfo receiver_named(std::string name, std::string uid, std::uint16_t pid, std::uint8_t slots = 1) {
  ReceiverInfo rx;
  rx.name = std::move(name);
  rx.vendor_id = 0x046D;
  rx.product_id = pid;
  rx.uid = std::move(uid);
  for (std::uint8_t s = 1; s <= slots; ++s) {
    PairedDevice d;
    d.slot = s;
    d.name = "dev" + std::to_string(s);
    d.online = true;
    rx.devices.push_back(d);
  }
  return rx;
}

// Scripted probes: each node answers with what the test set for its kind.
struct Script {
  ReceiverProbeResult bolt{{}, receiver_named("Logi Bolt Receiver", "B0", 0xC548), NodeProbeKind::Complete};
  ReceiverProbeResult unifying{{}, receiver_named("Unifying Receiver", "U0", 0xC52B, 2), NodeProbeKind::Accepted};
  ProbedSlot direct;
  int ledger_calls = 0;
  bool ledger_retires = false;
  std::vector<std::tuple<std::string, bool, std::uint8_t, FailureKind>> ledger_log;  // node, live, threshold, kind
  bool hang_bolt = false;
  int probes = 0;
};

asio::awaitable<ReceiverProbeResult> scripted(Script& s, const ReceiverProbeResult& r, bool hang) {
  ++s.probes;
  if (hang) {
    asio::steady_timer t(co_await asio::this_coro::executor, 1h);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return r;
}

InventoryParts parts_for(Script& s) {
  InventoryParts p;
  p.bolt = [&s](ReceiverObservation, ChannelPtr, HidDeviceInfo, std::shared_ptr<LifecycleObserver>,
                const ProbeCacheMap&, const InventoryTimings&, WallTime,
                std::optional<host_lock::HostLockGuard>, ReceiverPass) { return scripted(s, s.bolt, s.hang_bolt); };
  p.unifying = [&s](ReceiverObservation, ChannelPtr, HidDeviceInfo, std::shared_ptr<LifecycleObserver>,
                    const ProbeCacheMap&, const InventoryTimings&, WallTime,
                    std::optional<host_lock::HostLockGuard>, ReceiverPass) {
    return scripted(s, s.unifying, false);
  };
  p.slot = [&s](ChannelPtr, std::uint8_t, ProbeCacheKey, std::shared_ptr<LifecycleObserver>, const ProbeCacheMap&,
                WallTime) -> asio::awaitable<ProbedSlot> {
    ++s.probes;
    co_return s.direct;
  };
  p.lock = default_parts().lock;
  // A ledger that always replays the last good record, and asks for a
  // retire on every call when the script says so.
  p.ledger = [&s](InventoryState& st, const std::string& node, std::optional<ReceiverInfo> live,
                  std::uint8_t threshold, FailureKind kind) {
    ++s.ledger_calls;
    s.ledger_log.emplace_back(node, live.has_value(), threshold, kind);
    auto lg = st.last_good.find(node);
    return LedgerVerdict{lg != st.last_good.end() ? std::optional(lg->second) : std::move(live), s.ledger_retires};
  };
  return p;
}

class Build : public ::testing::Test {
 protected:
  Build() {
    auto bolt = emulator::Receiver::bolt();
    bolt->pair(1, emulator::presets::mouse());
    auto unifying = emulator::Receiver::unifying();
    unifying->pair(1, emulator::presets::keyboard());
    bolt_node = &bench.serve(bolt);
    unifying_node = &bench.serve(unifying);
    wired_node = &bench.serve(emulator::HidppDevice::direct(emulator::presets::wired_mouse()));
    state.transport = bench.transport();
    state.timings.receiver_probe_budget = 300ms;
    state.timings.host_lock_budget = 100ms;
    script.direct.capabilities = Capabilities{true, true};
    script.direct.kind = DeviceKind::Mouse;
    script.direct.marketing_name = "G502";
    script.direct.record = SlotRecord{SlotRecordKind::Probed, ProbeCacheKey{ProbeCacheKey::Node{"x"}}, {}};
  }

  std::vector<ReceiverInfo> run() {
    auto r = kit::run_awaitable(ctx, build_inventory(state, parts));
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : std::vector<ReceiverInfo>{};
  }
  const ReceiverInfo* find(const std::vector<ReceiverInfo>& list, std::string_view name) {
    for (const auto& r : list) {
      if (r.name == name) return &r;
    }
    return nullptr;
  }

  bool caches(const kit::sysfs::Node* node) const {
    for (const auto& e : state.channel_cache.entries()) {
      if (e.node == node->id_text()) return true;
    }
    return false;
  }
  const NodeChannel* registry_entry(const kit::sysfs::Node* node) const {
    auto it = state.node_channels.find(node->id_text());
    return it == state.node_channels.end() ? nullptr : &it->second;
  }

  Bench bench;
  asio::io_context ctx;
  InventoryState state;
  Script script;
  InventoryParts parts = parts_for(script);
  const kit::sysfs::Node *bolt_node, *unifying_node, *wired_node;
};

TEST_F(Build, PublishesReceiversAndDirectDeviceAndFillsTheChannelCache) {
  log::ScopedCapture capture;
  auto list = run();
  ASSERT_NE(find(list, "Logi Bolt Receiver"), nullptr);
  ASSERT_NE(find(list, "Unifying Receiver"), nullptr);
  const ReceiverInfo* direct = nullptr;
  for (const auto& r : list) {
    if (!r.devices.empty() && r.devices[0].slot == kDirectSlot) direct = &r;
  }
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->devices[0].name, "G502");
  EXPECT_EQ(direct->devices[0].kind, DeviceKind::Mouse);
  EXPECT_FALSE(direct->uid);
  EXPECT_EQ(capture.count("BT-direct / wired device recognised", kDirectTarget), 1u);
  EXPECT_FALSE(state.open_failed);
  EXPECT_FALSE(state.repair_wanted);

  auto entries = state.channel_cache.entries();
  std::size_t routes = 0;
  for (const auto& e : entries) routes += e.routes.size();
  EXPECT_EQ(routes, 4u);  // 1 Bolt slot, 2 Unifying slots, the direct device

  // A second pass with nothing changed reuses every channel and announces nothing.
  const auto version = state.channel_cache.change_version();
  const auto channels = state.node_channels.size();
  run();
  EXPECT_EQ(state.channel_cache.change_version(), version);
  EXPECT_EQ(state.node_channels.size(), channels);
}

TEST_F(Build, ReceiverWhoseProbeNeverEndsFailsAtItsBudget) {
  script.hang_bolt = true;
  log::ScopedCapture capture;
  auto list = run();
  EXPECT_EQ(find(list, "Logi Bolt Receiver"), nullptr);
  auto warns = capture.find("device probe timed out — treating as a failed probe", kProbeTarget);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(log::to_text(*warns[0].field("budget")), "300ms");
  EXPECT_EQ(log::to_text(*warns[0].field("receiver")), "true");
  EXPECT_TRUE(state.repair_wanted);
  EXPECT_EQ(script.ledger_calls, 1);
}

TEST_F(Build, ReceiverHeldByAnotherProcessIsSkippedAndReplayed) {
  auto first = run();
  ASSERT_NE(find(first, "Logi Bolt Receiver"), nullptr);
  HidDeviceInfo bolt_info;
  for (const auto& [node, nc] : state.node_channels) {
    if (nc.info.product_id == 0xC548) bolt_info = nc.info;
  }
  auto holder = kit::hold_flock((hid::transport::lock_dir() / hid::transport::node_lock_key(bolt_info.id)).string());
  ASSERT_TRUE(holder.wait_for_stdout("held"));
  script.bolt.receiver->name = "changed";  // a probe now would publish this
  const int before = script.probes;
  auto second = run();
  ASSERT_NE(find(second, "Logi Bolt Receiver"), nullptr);  // the last good record
  EXPECT_EQ(script.probes - before, 2);                    // the other two nodes only
  EXPECT_TRUE(state.repair_wanted);
  EXPECT_EQ(script.ledger_calls, 0);
  holder.kill(SIGKILL);
}

TEST_F(Build, SecondaryInterfaceAndIncompleteWalkPublishNothing) {
  struct Case {
    std::string name;
    ProbedSlot slot;
    std::string event;
  };
  ProbedSlot bare;
  bare.capabilities = Capabilities{};
  ProbedSlot incomplete;
  const std::vector<Case> cases{
      {"secondary", bare,
       "slot 0xff exposes no battery or config feature — likely a receiver secondary interface; skipping"},
      {"incomplete", incomplete,
       "feature walk did not complete — transient probe failure, keeping last-known identity"},
  };
  for (const auto& c : cases) {
    script.direct = c.slot;
    log::ScopedCapture capture;
    auto list = run();
    EXPECT_EQ(list.size(), 2u) << c.name;
    EXPECT_EQ(capture.count(c.event, kDirectTarget), 1u) << c.name;
    std::size_t routes = 0;
    for (const auto& e : state.channel_cache.entries()) routes += e.routes.size();
    EXPECT_EQ(routes, 3u) << c.name;
  }
}

TEST_F(Build, UnpluggedNodeLeavesTheCacheAndRetires) {
  run();
  log::ScopedCapture capture;
  bench.served(2).disconnect();
  bench.tree().remove(*wired_node);
  // Until its reader has seen the hang-up, a live channel still covers a node
  // the enumeration left out, and the scripted probe never touches the device
  // to find out.
  ASSERT_TRUE(capture.wait_for("HID channel disconnected", "quillfen_hid::transport"));
  auto list = run();
  EXPECT_EQ(list.size(), 2u);
  for (const auto& e : state.channel_cache.entries()) EXPECT_NE(e.node, wired_node->id_text());
}

// Two failed probes in a row retire a receiver's channel. The node is then
// left alone while anyone still uses the old channel and for one pass after,
// its last good record replayed while the ledger allows, and gets a fresh
// channel the pass after that.
TEST_F(Build, FailingReceiverRetiresDrainsAndReopens) {
  parts.ledger = default_parts().ledger;
  ASSERT_NE(find(run(), "Logi Bolt Receiver"), nullptr);
  ChannelPtr old = registry_entry(bolt_node)->channel;
  std::weak_ptr<hidpp::channel::HidppChannel> old_weak = old;
  const ReceiverInfo good = *script.bolt.receiver;
  // A failure that brought no device: only such a probe counts toward a retire.
  script.bolt.kind = NodeProbeKind::Failed;
  script.bolt.receiver->name = "live";
  script.bolt.receiver->devices.clear();

  struct Pass {
    const char* name;
    bool release_old_before;
    bool bolt_probed;
    const char* bolt_published;  // none: nothing for the Bolt node
    std::optional<NodeChannel::State> entry;
    std::size_t retire_warnings;
    std::size_t still_retiring;
  };
  const Pass passes[] = {
      {"first failure: replayed", false, true, "Logi Bolt Receiver", NodeChannel::State::Live, 0, 0},
      {"second failure: retired", false, true, "Logi Bolt Receiver", NodeChannel::State::Retiring, 1, 0},
      {"old channel still used", false, false, "Logi Bolt Receiver", NodeChannel::State::Retiring, 0, 1},
      {"old channel dropped: drained, still skipped", true, false, nullptr, std::nullopt, 0, 1},
  };
  for (const auto& p : passes) {
    SCOPED_TRACE(p.name);
    if (p.release_old_before) old.reset();
    log::ScopedCapture capture;
    const int before = script.probes;
    auto list = run();
    EXPECT_EQ(script.probes - before, p.bolt_probed ? 3 : 2);
    const bool published_bolt = list.size() == 3;
    EXPECT_EQ(published_bolt, p.bolt_published != nullptr);
    if (p.bolt_published && published_bolt) {
      EXPECT_NE(find(list, p.bolt_published), nullptr);
      // Replays of unprobed nodes come after the probed ones.
      if (!p.bolt_probed) {
        EXPECT_EQ(list.back().name, p.bolt_published);
      }
    }
    const auto* entry = registry_entry(bolt_node);
    EXPECT_EQ(entry ? std::optional(entry->state) : std::nullopt, p.entry);
    EXPECT_EQ(caches(bolt_node), p.entry == NodeChannel::State::Live);
    EXPECT_EQ(capture.count("node probe keeps failing — retiring its channel before reopen", kTarget),
              p.retire_warnings);
    EXPECT_EQ(capture.count("node still retiring — waiting for its channel's remaining users to drop", kTarget),
              p.still_retiring);
    EXPECT_TRUE(state.repair_wanted);
  }
  EXPECT_TRUE(old_weak.expired());

  script.bolt.kind = NodeProbeKind::Complete;
  script.bolt.receiver = good;
  script.bolt.receiver->name = "reopened";
  auto list = run();
  ASSERT_NE(find(list, "reopened"), nullptr);
  const auto* entry = registry_entry(bolt_node);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->state, NodeChannel::State::Live);
  EXPECT_TRUE(caches(bolt_node));
  EXPECT_FALSE(state.node_failures.contains(bolt_node->id_text()));
  EXPECT_FALSE(state.repair_wanted);
}

// A node whose channel cannot be opened goes through the ledger as a failed
// probe: its last good record is published after every probed node's, and
// the pass wants repair.
TEST_F(Build, FailedOpenIsReplayedThroughTheLedger) {
  run();
  // Retire the Bolt channel and let it drain, so the next pass opens afresh.
  script.bolt.kind = NodeProbeKind::Failed;
  script.ledger_retires = true;
  run();
  ASSERT_EQ(registry_entry(bolt_node)->state, NodeChannel::State::Retiring);
  run();
  ASSERT_EQ(registry_entry(bolt_node), nullptr);

  bench.io().fail_open(bolt_node->dev_path, EIO);
  script.ledger_retires = false;
  script.ledger_log.clear();
  log::ScopedCapture capture;
  auto list = run();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.back().name, "Logi Bolt Receiver");
  ASSERT_EQ(script.ledger_log.size(), 1u);
  EXPECT_EQ(script.ledger_log[0], std::make_tuple(bolt_node->id_text(), false, std::uint8_t{2}, FailureKind::Probe));
  auto warns = capture.find("failed to open HID++ channel — requesting repair", kTarget);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_NE(log::to_text(*warns[0].field("error")), "");
  EXPECT_EQ(capture.count("node probe keeps failing — retiring its channel before reopen", kTarget), 0u);
  EXPECT_EQ(registry_entry(bolt_node), nullptr);
  EXPECT_FALSE(caches(bolt_node));
  EXPECT_TRUE(state.open_failed);
  EXPECT_TRUE(state.repair_wanted);

  bench.io().allow_open(bolt_node->dev_path);
  script.bolt.kind = NodeProbeKind::Complete;
  list = run();
  EXPECT_EQ(list.size(), 3u);
  ASSERT_NE(registry_entry(bolt_node), nullptr);
  EXPECT_TRUE(caches(bolt_node));
  EXPECT_FALSE(state.open_failed);
}

// A node the OS enumeration left out while its device is still connected is
// probed through the channel it has, after the enumerated nodes, and keeps
// its place in the channel cache.
TEST_F(Build, LiveChannelTheOsOmittedIsProbed) {
  run();
  bench.tree().remove(*wired_node);
  log::ScopedCapture capture;
  const int before = script.probes;
  auto list = run();
  EXPECT_EQ(script.probes - before, 3);
  ASSERT_EQ(list.size(), 3u);
  ASSERT_FALSE(list.back().devices.empty());
  EXPECT_EQ(list.back().devices[0].slot, kDirectSlot);
  auto omitted = capture.find("OS enumeration omitted a live HID node; probing cached channel", kTarget);
  ASSERT_EQ(omitted.size(), 1u);
  EXPECT_EQ(log::to_text(*omitted[0].field("node")), wired_node->id_text());
  EXPECT_EQ(log::to_text(*omitted[0].field("name")), registry_entry(wired_node)->info.name);
  EXPECT_TRUE(caches(wired_node));
  EXPECT_EQ(registry_entry(wired_node)->state, NodeChannel::State::Live);
}

// What a pass found is said once: that nothing is plugged in, or that a
// node may not be opened by this user; and said again only after it went
// away and came back.
TEST(BuildFindings, SaidOnceAndAgainOnlyAfterAChange) {
  constexpr std::string_view kNoneFound =
      "no Logitech HID++ device or receiver found — waiting for one to be plugged in";
  constexpr std::string_view kDenied =
      "may not open a Logitech HID++ node — this user needs read and write access to it (the udev rule in the "
      "README grants it)";
  Bench bench;
  asio::io_context ctx;
  InventoryState state;
  state.transport = bench.transport();
  Script script;
  script.direct.record = SlotRecord{SlotRecordKind::Probed, ProbeCacheKey{ProbeCacheKey::Node{"x"}}, {}};
  const InventoryParts parts = parts_for(script);
  const kit::sysfs::Node* mouse = nullptr;
  const auto away = bench.tree().root() / "unplugged";

  struct Step {
    const char* what;
    std::function<void()> change;
    std::size_t none_found;
    std::size_t denied;
  };
  const Step steps[] = {
      {"nothing plugged in", [] {}, 1, 0},
      {"a mouse this user may not open",
       [&] {
         mouse = &bench.serve(emulator::HidppDevice::direct(emulator::presets::wired_mouse()));
         bench.io().fail_open(mouse->dev_path, EACCES);
       },
       0, 1},
      {"unplugged", [&] { std::filesystem::rename(mouse->class_link, away); }, 1, 0},
      {"plugged back, still refused", [&] { std::filesystem::rename(away, mouse->class_link); }, 0, 1},
      {"access granted", [&] { bench.io().allow_open(mouse->dev_path); }, 0, 0},
  };
  for (const auto& step : steps) {
    step.change();
    log::ScopedCapture capture;
    // Every finding once, however many passes see it.
    for (int pass = 0; pass < 2; ++pass) {
      auto r = kit::run_awaitable(ctx, build_inventory(state, parts));
      ASSERT_TRUE(r) << step.what;
    }
    const auto none = capture.find(std::string(kNoneFound), kTarget);
    ASSERT_EQ(none.size(), step.none_found) << step.what << "\n" << kit::events_text(capture);
    for (const auto& e : none) EXPECT_EQ(e.level, log::Level::Info);
    const auto denied = capture.find(std::string(kDenied), kTarget);
    ASSERT_EQ(denied.size(), step.denied) << step.what << "\n" << kit::events_text(capture);
    for (const auto& e : denied) {
      EXPECT_EQ(e.level, log::Level::Warn);
      EXPECT_EQ(log::to_text(*e.field("node")), mouse->dev_path.native());
      EXPECT_EQ(log::to_text(*e.field("error")), "Permission denied (os error 13)");
    }
    // Nothing else about it at WARN on the passes after.
    for (const auto& e : capture.find("failed to open HID++ channel — requesting repair", kTarget)) {
      EXPECT_NE(e.level, log::Level::Warn) << step.what;
    }
  }
  EXPECT_TRUE(state.node_channels.contains(mouse->id_text()));
}

TEST_F(Build, EnumerationErrorLeavesTheStateUntouched) {
  run();
  const auto version = state.channel_cache.change_version();
  bench.suspend(true);
  auto r = kit::run_awaitable(ctx, build_inventory(state, parts));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "host device I/O is suspended");
  EXPECT_EQ(state.channel_cache.change_version(), version);
}

}  // namespace
}  // namespace quillfen::device::inventory

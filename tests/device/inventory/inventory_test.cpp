// The whole inventory pass with the inventory's own probes over the real
// native transport, the fake sysfs tree and emulated hardware.
#include <gtest/gtest.h>

#include "device/inventory/build.hpp"
#include "hid/bench.hpp"
#include "kit/child.hpp"
#include "kit/log_text.hpp"
#include "log/capture.hpp"

namespace quillfen::device::inventory {
namespace {

using namespace std::chrono_literals;
using hid::testing::Bench;
namespace emulator = kit::emulator;

class Inventory : public ::testing::Test {
 protected:
  Inventory() {
    auto bolt = emulator::Receiver::bolt();
    bolt->pair(1, emulator::presets::mouse());
    bolt->pair(2, emulator::presets::keyboard());
    auto unifying = emulator::Receiver::unifying();
    unifying->pair(1, emulator::presets::keyboard());
    bench.serve(bolt);
    bench.serve(unifying);
    bench.serve(emulator::HidppDevice::direct(emulator::presets::wired_mouse()));
    state.transport = bench.transport();
    auto [tx, rx] = rt::mpsc<HidEventSource>(1);
    state.lifecycle_events = std::move(tx);
    events.emplace(std::move(rx));
  }

  std::vector<ReceiverInfo> run() {
    auto r = kit::run_awaitable(ctx, build_inventory(state, parts), 60s);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : std::vector<ReceiverInfo>{};
  }
  static const ReceiverInfo* with_pid(const std::vector<ReceiverInfo>& list, std::uint16_t pid) {
    for (const auto& r : list) {
      if (r.product_id == pid) return &r;
    }
    return nullptr;
  }

  Bench bench;
  asio::io_context ctx;
  InventoryState state;
  InventoryParts parts = default_parts();
  std::optional<rt::MpscReceiver<HidEventSource>> events;
};

TEST_F(Inventory, FindsReceiversTheirDevicesAndTheDirectDevice) {
  log::ScopedCapture capture;
  auto list = run();
  const auto* bolt = with_pid(list, 0xC548);
  ASSERT_NE(bolt, nullptr) << list.size();
  EXPECT_TRUE(bolt->uid);
  EXPECT_EQ(bolt->devices.size(), 2u);
  const auto* unifying = with_pid(list, 0xC52B);
  ASSERT_NE(unifying, nullptr);
  EXPECT_GE(unifying->devices.size(), 1u);
  bool direct = false;
  for (const auto& r : list) {
    if (r.devices.size() == 1 && r.devices[0].slot == kDirectSlot) direct = true;
  }
  EXPECT_TRUE(direct);
  std::size_t routes = 0;
  for (const auto& e : state.channel_cache.entries()) routes += e.routes.size();
  EXPECT_GE(routes, 4u);
  // The Bolt units' identities went into the probe cache.
  EXPECT_FALSE(state.probe_cache.empty());
}

TEST_F(Inventory, SecondPassReusesChannelsAndKeepsTheSameResult) {
  auto first = run();
  const auto version = state.channel_cache.change_version();
  auto second = run();
  EXPECT_EQ(first.size(), second.size());
  EXPECT_EQ(state.channel_cache.change_version(), version);
}

constexpr std::string_view kMismatch = "paired-device count mismatch — some slots may be unreadable";
constexpr std::string_view kRetired = "node probe keeps failing — retiring its channel before reopen";

// A Bolt receiver whose own pairing count disagrees with the slots it lists,
// for good or for one pass, keeps its channel and every device in the
// snapshot; only a pass that brought no device at all counts toward
// reopening the channel.
TEST(BoltCountMismatch, KeepsTheChannelAndItsDevices) {
  const auto count_reads = [](std::uint8_t count) {
    return emulator::Fault{.kind = emulator::Fault::Kind::Replace,
                           .match = {.device_index = 0xFF, .byte2 = 0x81, .byte3 = 0x02},
                           .reply = emulator::short_report({0x10, 0xFF, 0x81, 0x02, 0x00, count, 0x00}),
                           .count = -1};
  };
  struct Case {
    const char* name;
    emulator::Fault fault;
    bool always;         // from the first pass on, else on the second pass only
    bool mismatch_warn;  // the pass with the fault warns of the count
    bool settles;        // the pass with the fault wants no repair pass
  };
  const Case cases[] = {
      // A paired device the firmware does not count.
      {"count always below the slots", count_reads(1), true, true, true},
      {"count always above the slots", count_reads(3), true, true, false},
      {"one slot read dropped once",
       {.kind = emulator::Fault::Kind::Drop, .match = {.device_index = 0xFF, .byte2 = 0x83, .byte3 = 0xB5, .p0 = 0x52}},
       false, true, false},
      {"count read failing once",
       {.kind = emulator::Fault::Kind::ErrorV10,
        .match = {.device_index = 0xFF, .byte2 = 0x81, .byte3 = 0x02},
        .code = emulator::err10::kBusy},
       false, false, false},
  };
  // One row; an assertion ends only its row.
  const auto passes = [](const Case& c) {
    SCOPED_TRACE(c.name);
    Bench bench;
    auto receiver = emulator::Receiver::bolt();
    receiver->pair(1, emulator::presets::mouse());
    receiver->pair(2, emulator::presets::keyboard());
    if (c.always) receiver->add_fault(c.fault);
    const auto& node = bench.serve(receiver);
    InventoryState state;
    auto options = bench.options();
    // A dropped read costs this, not the agent's 5 s.
    options.channel_timings.reply_timeout = 2s;
    options.channel_timings.park_duration = 50ms;
    state.transport = std::make_shared<hid::transport::NativeTransport>(options);
    state.timings.arrival_window = 300ms;
    const InventoryParts parts = default_parts();
    asio::io_context ctx;
    ChannelPtr first;
    for (int pass = 1; pass <= 6; ++pass) {
      SCOPED_TRACE(pass);
      if (!c.always && pass == 2) receiver->add_fault(c.fault);
      const bool faulted = c.always || pass == 2;
      log::ScopedCapture capture;
      auto list = kit::run_awaitable(ctx, build_inventory(state, parts), 60s);
      ASSERT_TRUE(list);
      ASSERT_EQ(list->size(), 1u);
      std::vector<std::uint8_t> slots;
      for (const auto& d : list->front().devices) slots.push_back(d.slot);
      EXPECT_EQ(slots, (std::vector<std::uint8_t>{1, 2}));

      const auto entry = state.node_channels.find(node.id_text());
      ASSERT_NE(entry, state.node_channels.end());
      EXPECT_EQ(entry->second.state, NodeChannel::State::Live);
      if (!first) first = entry->second.channel;
      EXPECT_EQ(entry->second.channel, first);
      const auto cached = state.channel_cache.entries();
      ASSERT_EQ(cached.size(), 1u);
      EXPECT_EQ(cached[0].channel, first);
      EXPECT_EQ(cached[0].routes.size(), 2u);

      EXPECT_EQ(capture.count(kRetired, kTarget), 0u) << kit::events_text(capture);
      EXPECT_EQ(capture.count(kMismatch), faulted && c.mismatch_warn ? 1u : 0u);
      // Told at WARN on the first pass that finds the pair, at DEBUG after.
      const auto mismatch = capture.find(kMismatch);
      if (!mismatch.empty()) {
        EXPECT_EQ(mismatch[0].level, c.always && pass > 1 ? log::Level::Debug : log::Level::Warn);
      }
      EXPECT_EQ(state.repair_wanted, faulted && !c.settles);
    }
  };
  for (const auto& c : cases) passes(c);
}

// Beside the kernel's receiver driver, a pass one of the watcher's timers
// starts asks the receiver nothing that hid-logitech-dj answers by
// enumerating again: no unique-id read (its long 0xB5 reply names slot 4 to
// the driver) and no arrival trigger. The devices are as the node's first
// probe listed them and as the receiver announced since. The first probe
// asks both; an event pass triggers again; without the driver every pass
// asks as before.
TEST(InventoryBesideTheKernel, ATimerPassAsksTheReceiverNothingThatSetsTheDriverOff) {
  const auto uid_reads = [](const std::vector<emulator::Report>& all, std::size_t from) {
    return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), [](const emulator::Report& r) {
      return r.size() > 4 && r[1] == 0xFF && r[2] == 0x83 && r[3] == 0xB5 && r[4] == 0x03;
    });
  };
  const auto triggers = [](const std::vector<emulator::Report>& all, std::size_t from) {
    return std::count_if(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), [](const emulator::Report& r) {
      return r.size() > 4 && r[1] == 0xFF && r[2] == 0x80 && r[3] == 0x02 && r[4] == 0x02;
    });
  };
  struct Case {
    const char* name;
    std::optional<std::string> driver;
    bool quiet;  // the timer pass leaves the receiver be
  };
  const Case cases[] = {
      {"bound to hid-logitech-dj", "logitech-djreceiver", true},
      {"no driver", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    auto receiver = emulator::Receiver::lightspeed();
    receiver->pair(1, emulator::presets::mouse());
    receiver->pair(2, emulator::presets::keyboard(), false);
    kit::sysfs::NodeOptions options;
    options.driver = c.driver;
    bench.serve(receiver, options);
    auto& node = bench.served(0);
    InventoryState state;
    state.transport = bench.transport();
    state.timings.arrival_window = 300ms;
    auto [tx, rx] = rt::mpsc<HidEventSource>(1);
    state.lifecycle_events = std::move(tx);
    const InventoryParts parts = default_parts();
    asio::io_context ctx;
    const auto pass = [&](bool timer) {
      state.timer_pass = timer;
      auto list = kit::run_awaitable(ctx, build_inventory(state, parts), 60s);
      EXPECT_TRUE(list);
      std::vector<std::pair<std::uint8_t, bool>> devices;
      if (list && list->size() == 1)
        for (const auto& d : list->front().devices) devices.emplace_back(d.slot, d.online);
      return devices;
    };
    using Listed = std::vector<std::pair<std::uint8_t, bool>>;

    EXPECT_EQ(pass(false), (Listed{{1, true}, {2, false}}));
    EXPECT_EQ(uid_reads(node.received(), 0), 1);
    EXPECT_GE(triggers(node.received(), 0), 1);

    // The mouse sleeps: the receiver says so, and the listener reads it.
    while (rx.try_recv()) {
    }
    receiver->set_online(1, false);
    EXPECT_EQ(kit::run_awaitable(ctx, rx.recv(), 10s), std::optional(HidEventSource::ReceiverConnection));
    const auto before_timer = node.received().size();
    EXPECT_EQ(pass(true), (Listed{{1, false}, {2, false}}));
    EXPECT_EQ(uid_reads(node.received(), before_timer), c.quiet ? 0 : 1);
    EXPECT_EQ(triggers(node.received(), before_timer) == 0, c.quiet);

    // It wakes; an event pass lists again, the unique id still known.
    receiver->set_online(1, true);
    const auto before_event = node.received().size();
    EXPECT_EQ(pass(false), (Listed{{1, true}, {2, false}}));
    EXPECT_EQ(uid_reads(node.received(), before_event), c.quiet ? 0 : 1);
    EXPECT_GE(triggers(node.received(), before_event), 1);
  }
}

}  // namespace
}  // namespace quillfen::device::inventory

/*
 * Drives the volatile re-apply, which writes wheel mode, DPI and SmartShift to a device in that
 * order, against an emulated mouse. A test builds a Writers rig, spawns the re-apply with an
 * optional value per setting and waits for a log message, since the writes end after the call
 * returns. It then compares the logged outcomes with the mouse's state and the requests it
 * received. Later tests hold the job up with sleep, an exclusive hold, a suspended gate or a slow
 * reply.
 */
#include "agent_core/hardware/volatile_reapply.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "agent_core/hardware/dpi_write.hpp"
#include "agent_core/hardware/wheel_mode_write.hpp"
#include "agent_core/hardware/writers.hpp"
#include "kit/log_text.hpp"

namespace quillfen::agent_core::hardware {
namespace {

using core::hid::route::DeviceRoute;
using hidpp::feature::hires_wheel::WheelModeChange;

using namespace testing;
using hidpp::feature::hires_wheel::WheelResolution;
namespace ss = core::hid::smartshift;

constexpr std::uint16_t kSmartShiftEnhanced = emu::feature::kSmartShiftEnhanced;
constexpr std::uint16_t kHiResWheel = emu::feature::kHiResWheel;

ss::SmartShiftStatus status(ss::SmartShiftMode mode, std::uint8_t threshold, std::uint8_t torque) {
  return ss::SmartShiftStatus{mode, ss::AutoDisengage::threshold(*ss::SmartShiftThreshold::try_new(threshold)),
                              ss::TunableTorque::from_u8(torque)};
}

const WheelModeChange kHigh{WheelModeChange::Resolution{WheelResolution::High}};
// Differs from kAsIs in the mode alone (both have 30 and 50), so applying it to a preset mouse
// takes a real write, while kAsIs takes none.
const ss::SmartShiftStatus kFree = status(ss::SmartShiftMode::Free, 30, 50);
// The preset mouse's own SmartShift.
const ss::SmartShiftStatus kAsIs = status(ss::SmartShiftMode::Ratchet, 30, 50);

// Holds the values for spawn_volatile_reapply. An empty member leaves its step out: {nullopt,
// 1200, nullopt} logs nothing but the DPI outcome.
struct Reapply {
  std::optional<WheelModeChange> wheel;
  std::optional<std::uint16_t> dpi;
  std::optional<ss::SmartShiftStatus> smartshift;
};

// The messages of the hardware target's events, in order.
std::vector<std::string> outcomes(const Writers& w) {
  // Filtering by target drops progress messages such as the retry and skipped-write notices, which
  // are looked up separately with w.find, so the result can be compared exactly with a case's
  // list.
  std::vector<std::string> out;
  for (const auto& e : w.capture.events()) {
    if (e.target == kTarget) out.push_back(e.message);
  }
  return out;
}

TEST(VolatileReapply, RunsEachPresentStepInOrder) {
  struct Case {
    const char* name;
    emu::DeviceSpec spec;
    Reapply values;
    std::function<void(emu::HidppDevice&)> arrange;
    std::vector<std::string> events;  // of the hardware target, in order
    std::size_t smartshift_writes;
    std::size_t retries;
  };
  // The refusal is spent on a single write: in the busy case the second attempt succeeds, giving 2
  // requests and 1 retry. The out-of-range case is arranged the same way, so a mistaken retry
  // there would show as a second request and a "written" message.
  auto refuse_write = [](std::uint8_t code) {
    return [code](emu::HidppDevice& m) { refuse(m, kSmartShiftEnhanced, 2, code); };
  };
  const std::vector<Case> cases = {
      {"dpi only", emu::presets::mouse(), {std::nullopt, 1200, std::nullopt}, {}, {"DPI written to device"}, 0, 0},
      {"all three", emu::presets::mouse(), {kHigh, 1200, kFree}, {},
       {"native wheel mode written", "DPI written to device", "SmartShift config written"}, 1, 0},
      {"no wheel feature, the rest still runs", without_feature(emu::presets::mouse(), kHiResWheel), {kHigh, 1200, kFree},
       {},
       {"native wheel mode unsupported", "DPI written to device", "SmartShift config written"}, 1, 0},
      {"smartshift already as configured", emu::presets::mouse(), {std::nullopt, std::nullopt, kAsIs}, {},
       {"SmartShift config written"}, 0, 0},
      {"busy once, then written", emu::presets::mouse(), {std::nullopt, std::nullopt, kFree},
       refuse_write(emu::err20::kBusy), {"SmartShift config written"}, 2, 1},
      {"a lasting refusal is not retried", emu::presets::mouse(), {std::nullopt, 1200, kFree},
       refuse_write(emu::err20::kOutOfRange), {"DPI written to device", "SmartShift write failed"}, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writers w;
    auto mouse = w.pair(2, c.spec);
    if (c.arrange) c.arrange(*mouse);
    spawn_volatile_reapply(w.job(bolt_slot(2)), c.values.wheel, c.values.dpi, c.values.smartshift);
    // The steps run in order, so once the last expected message is in, the earlier ones are too
    // and the whole list can be compared.
    ASSERT_TRUE(w.wait_for(c.events.back()));
    EXPECT_EQ(outcomes(w), c.events);
    for (const auto& e : w.capture.events()) {
      if (e.target == kTarget) {
        EXPECT_EQ(field(e, "index"), "2") << e.message;
      }
    }
    if (c.values.dpi) {
      EXPECT_EQ(field(w.find("DPI written to device").at(0), "dpi"), "1200");
      EXPECT_EQ(mouse->dpi(), 1200);
    }
    const auto config = w.find("SmartShift config written");
    // The log is checked for the full requested status, the mouse for its mode alone, where 1 is
    // free and 2 is ratchet. A failed write leaves config empty and skips both checks.
    if (!config.empty()) {
      EXPECT_EQ(field(config[0], "status"), ss::debug(*c.values.smartshift));
      EXPECT_EQ(mouse->smartshift().mode, c.values.smartshift->mode == ss::SmartShiftMode::Free ? 1 : 2);
    }
    EXPECT_EQ(requests_to(*mouse, kSmartShiftEnhanced, 2), c.smartshift_writes);
    EXPECT_EQ(w.find("SmartShift write hit a transient error; retrying once").size(), c.retries);
    // A SmartShift that already matches still logs "config written", so this extra message,
    // together with 0 write requests, shows that the write was left out.
    if (c.values.smartshift == kAsIs) {
      EXPECT_EQ(w.find("SmartShift already matches config; skipping write").size(), 1u);
    }
    if (!w.find("native wheel mode unsupported").empty()) {
      EXPECT_EQ(field(w.find("native wheel mode unsupported")[0], "feature"), "0x2121");
    }
  }
}

TEST(VolatileReapply, EveryStepOfASleepingDeviceTimesOut) {
  Writers w;
  auto mouse = w.pair(2, emu::presets::mouse());
  mouse->sleep();
  // A timed-out step does not end the job: the next one still runs and logs its own timeout, with
  // SmartShift last, hence the wait on it. The 200 ms limit keeps the three waits short.
  spawn_volatile_reapply(w.job(bolt_slot(2)), kHigh, 1200, kFree, WriteTimings{200ms});
  ASSERT_TRUE(w.wait_for("SmartShift write timed out (device asleep/unresponsive)"));
  EXPECT_EQ(outcomes(w), (std::vector<std::string>{"wheel mode write timed out (device asleep/unresponsive)",
                                                   "DPI write timed out (device asleep/unresponsive)",
                                                   "SmartShift write timed out (device asleep/unresponsive)"}));
}

TEST(VolatileReapply, WaitsForPairingAndRereadsTheGate) {
  for (bool suspend : {false, true}) {
    SCOPED_TRACE(suspend);
    Writers w;
    auto mouse = w.pair(2, emu::presets::mouse());
    // Drops what was recorded so far, so that the emptiness checks below see only what the
    // re-apply sends.
    mouse->clear_requests();
    auto pairing = w.hold_exclusive();
    spawn_volatile_reapply(w.job(bolt_slot(2)), kHigh, 1200, std::nullopt);
    ASSERT_TRUE(w.held_back(*mouse));
    EXPECT_TRUE(mouse->requests().empty());
    // The job was spawned with the gate open and is already waiting, so only a second look at the
    // gate after the hold is released can stop it. Suspending before the spawn would test the
    // up-front skip instead, which logs a different message.
    if (suspend) w.gate.first.set_suspended(true);
    { auto released = std::move(pairing); }
    if (suspend) {
      ASSERT_TRUE(w.wait_for("host device I/O suspended — volatile reapply skipped"));
      EXPECT_EQ(outcomes(w), std::vector<std::string>{"host device I/O suspended — volatile reapply skipped"});
      EXPECT_EQ(field(w.find("host device I/O suspended — volatile reapply skipped").at(0), "index"), "2");
      EXPECT_TRUE(mouse->requests().empty());
    } else {
      // DPI is the last step of this run, so its message also means the wheel step is over and its
      // result can be read.
      ASSERT_TRUE(w.wait_for("DPI written to device"));
      EXPECT_EQ(mouse->dpi(), 1200);
      EXPECT_TRUE(mouse->wheel_mode().high_resolution);
    }
  }
}

TEST(VolatileReapply, WithoutATargetNothingStarts) {
  struct Case {
    const char* name;
    bool suspended;
    DeviceRoute route;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"suspended", true, bolt_slot(2), "host device I/O suspended"},
      {"no channel", false, bolt_slot(5), "no inventory channel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writers w;
    w.gate.first.set_suspended(c.suspended);
    spawn_volatile_reapply(w.job(c.route), std::nullopt, 1200, std::nullopt);
    const auto skipped = w.find("volatile reapply skipped");  // logged before the call returns
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].level, log::Level::Debug);
    EXPECT_EQ(field(skipped[0], "route"), c.route.to_string());
    EXPECT_EQ(field(skipped[0], "reason"), c.reason);
    EXPECT_EQ(outcomes(w).size(), 1u);
  }
}

// A re-apply held up on its first step (a slow wheel-mode read) while a
// newer write of one of its settings goes through: the mouse ends on the
// newer value, whichever thread reaches the device last.
TEST(VolatileReapply, ANewerWriteOfOneOfItsSettingsWins) {
  const WheelModeChange inverted{WheelModeChange::Inversion{true}};
  const WheelModeChange upright{WheelModeChange::Inversion{false}};
  struct Case {
    const char* name;
    // Each older re-apply carries the inversion, even where DPI or SmartShift is tested, because
    // the wheel step comes first and needs the read that is slowed down.
    Reapply older;
    std::function<void(Writers&)> newer;
    // Either outcome of each of the two writes of the setting.
    std::vector<std::string_view> ends;
    std::function<bool(const emu::HidppDevice&)> newer_holds;
  };
  const std::vector<Case> cases = {
      {"wheel mode", {inverted, std::nullopt, std::nullopt},
       [&](Writers& w) { spawn_wheel_mode_write(w.job(bolt_slot(2)), upright); },
       {"native wheel mode written", "wheel mode write superseded by a newer one"},
       [](const emu::HidppDevice& m) { return !m.wheel_mode().inverted; }},
      {"DPI", {inverted, 1200, std::nullopt}, [](Writers& w) { spawn_dpi_write(w.job(bolt_slot(2)), 1600); },
       {"DPI written to device", "DPI write superseded by a newer one"},
       [](const emu::HidppDevice& m) { return m.dpi() == 1600; }},
      {"SmartShift", {inverted, std::nullopt, kFree},
       [](Writers& w) { spawn_volatile_reapply(w.job(bolt_slot(2)), std::nullopt, std::nullopt, kAsIs); },
       {"SmartShift config written", "SmartShift write superseded by a newer one"},
       [](const emu::HidppDevice& m) { return m.smartshift().mode == 2; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writers w;
    auto mouse = w.pair(2, emu::presets::mouse());
    emu::Fault slow;
    slow.kind = emu::Fault::Kind::Delay;
    slow.match = mouse->match(kHiResWheel, 1);  // getWheelMode
    slow.delay = emu::Millis{1500};
    mouse->add_fault(slow);
    spawn_volatile_reapply(w.job(bolt_slot(2)), c.older.wheel, c.older.dpi, c.older.smartshift);
    // Makes sure the older job is stuck in its first step, with any later step still ahead, before
    // the newer write is issued.
    ASSERT_TRUE(mouse->wait_until([&] { return requests_to(*mouse, kHiResWheel, 1) >= 1; }));
    c.newer(w);
    const auto ended = [&] {
      // Counts messages without asking which write they belong to, since either may finish first.
      // For DPI, 1200 superseded and 1600 written gives 1 + 1 = 2, and both written gives 2 + 0.
      // Below 2, a write of the setting could still be pending and the mouse's value would not be
      // final.
      std::size_t n = 0;
      for (auto message : c.ends) n += w.find(message).size();
      return n >= 2;
    };
    ASSERT_TRUE(hidpp::testing::eventually(ended, kEventLimit)) << kit::events_text(w.capture);
    EXPECT_TRUE(c.newer_holds(*mouse)) << kit::events_text(w.capture);
  }
}

}  // namespace
}  // namespace quillfen::agent_core::hardware

/*
 * Checks a single wheel mode write from spawn to result against an emulated mouse in slot 1. A
 * test case waits for the log message the write should end with, then compares its level and
 * fields, the requests the mouse received and, after a success, the mode it is left in. The cases
 * range from a mode already in place to an unsupported change, a read-back that disagrees and a
 * timeout.
 */
#include "agent_core/hardware/wheel_mode_write.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "agent_core/hardware/writers.hpp"

namespace quillfen::agent_core::hardware {
namespace {

using hidpp::feature::hires_wheel::WheelModeChange;

using namespace testing;
using hidpp::feature::hires_wheel::WheelResolution;
using C = WheelModeChange;

constexpr std::string_view kModeWritten = "native wheel mode written";
constexpr std::string_view kUnsupported = "native wheel mode unsupported";
constexpr std::uint16_t kWheelFeature = emu::feature::kHiResWheel;

emu::DeviceSpec fixed_direction() {
  auto s = emu::presets::mouse();
  s.wheel_capability[1] = 0x04;  // cannot be inverted
  return s;
}

TEST(WheelModeWrite, LogsHowTheWriteEnded) {
  struct Case {
    const char* name;
    emu::DeviceSpec spec;
    C change;
    std::function<void(emu::HidppDevice&)> arrange;
    std::string_view message;
    log::Level level;
    std::size_t writes;           // setMode requests
    // A change that touches inversion needs the capability read; setting the resolution alone
    // costs 0 reads, even on a wheel that cannot be inverted.
    std::size_t capability_reads;
    // Compared only when the message is kModeWritten, so {} is a real expectation in "already as
    // asked" (low, not inverted) and unused in the rows that end otherwise.
    emu::WheelMode after;
  };
  // This mouse receives the setMode but stays at its old resolution, so the read-back gives low
  // where high was asked and the write has to end as failed.
  auto stubborn = [] {
    auto s = emu::presets::mouse();
    s.wheel_keeps_resolution = true;
    return s;
  };
  const std::vector<Case> cases = {
      {"already as asked", emu::presets::mouse(), C{C::Resolution{WheelResolution::Low}}, {}, kModeWritten,
       log::Level::Debug, 0, 0, {}},
      {"resolution needs no capability", fixed_direction(), C{C::Resolution{WheelResolution::High}}, {}, kModeWritten,
       log::Level::Debug, 1, 0, {false, true, false}},
      {"both", emu::presets::mouse(), C{C::ResolutionAndInversion{WheelResolution::High, true}}, {}, kModeWritten,
       log::Level::Debug, 1, 1, {false, true, true}},
      {"no wheel feature", without_feature(emu::presets::mouse(), kWheelFeature), C{C::Resolution{WheelResolution::High}}, {},
       kUnsupported,
       log::Level::Debug, 0, 0, {}},
      {"inversion the wheel cannot do", fixed_direction(), C{C::Inversion{true}}, {}, kUnsupported,
       log::Level::Debug, 0, 1, {}},
      {"read-back disagrees", stubborn(), C{C::Resolution{WheelResolution::High}}, {}, "wheel mode write failed",
       log::Level::Warn, 1, 0, {}},
      {"asleep", emu::presets::mouse(), C{C::Resolution{WheelResolution::High}},
       [](emu::HidppDevice& m) { m.sleep(); }, "wheel mode write timed out (device asleep/unresponsive)",
       log::Level::Warn, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Writers w;
    auto mouse = w.pair(1, c.spec);
    if (c.arrange) c.arrange(*mouse);
    // Only the sleeping mouse has an arrange step, so it gets 300 ms to time out quickly; the
    // others get 5000 ms, so that a slow run is not taken for a timeout.
    spawn_wheel_mode_write(w.job(bolt_slot(1)), c.change, WriteTimings{c.arrange ? 300ms : 5000ms});
    ASSERT_TRUE(w.wait_for(c.message));
    const auto e = w.find(c.message).at(0);
    EXPECT_EQ(e.target, kTarget);
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(field(e, "index"), "1");
    if (c.level == log::Level::Debug) {
      EXPECT_EQ(field(e, "change"), hidpp::feature::hires_wheel::debug(c.change));
    }
    if (c.message == kUnsupported) {
      EXPECT_EQ(field(e, "feature"), "0x2121");
      EXPECT_TRUE(w.capture.find("wheel mode write failed").empty());
    }
    EXPECT_EQ(requests_to(*mouse, kWheelFeature, 2), c.writes);
    EXPECT_EQ(requests_to(*mouse, kWheelFeature, 0), c.capability_reads);
    if (c.message == kModeWritten) {
      EXPECT_EQ(mouse->wheel_mode(), c.after);
    }
  }
}

}  // namespace
}  // namespace quillfen::agent_core::hardware

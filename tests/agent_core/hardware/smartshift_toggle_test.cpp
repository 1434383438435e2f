/*
 * Toggles SmartShift on an emulated mouse and checks what is logged, how many writes the mouse saw
 * and which mode it ends in. A toggle reads the current mode and writes the opposite one, in the
 * background, so the tests wait for its final log message before looking at the mouse. A transient
 * error leads to one retry of the whole toggle, other errors are final, and a silent device ends
 * in a timeout.
 */
#include "agent_core/hardware/smartshift_toggle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "agent_core/hardware/writers.hpp"
#include "hidpp/error.hpp"

namespace quillfen::agent_core::hardware {
namespace {

using namespace testing;
using device::DeviceError;

constexpr std::string_view kToggled = "SmartShift toggled";
constexpr std::string_view kRetrying = "SmartShift toggle hit a transient error; retrying once";
constexpr std::uint16_t kEnhanced = emu::feature::kSmartShiftEnhanced;

// The mouse sits at slot 3 and starts in Ratchet, mode 2, so a single successful toggle leaves it
// in Free, mode 1.
struct ToggleWriters : Writers {
  std::shared_ptr<emu::HidppDevice> mouse = pair(3, emu::presets::mouse());  // in Ratchet

  void spawn(WriteTimings timings = {}) { spawn_smartshift_toggle(job(bolt_slot(3)), timings); }
};

TEST(SmartShiftToggle, LogsHowTheToggleEnded) {
  struct Case {
    const char* name;
    std::function<void(emu::HidppDevice&)> arrange;
    std::string_view message;
    std::size_t writes;   // setStatus requests the mouse saw
    std::size_t retries;  // the device setting's retry events
    std::uint8_t mode;    // the mouse's mode afterwards
    std::string error;    // for a failure
  };
  // A refused write still counts as a request: the busy case shows two writes and one retry, yet
  // ends in mode 1 because the refused one changed nothing. Where the opening probe fails or the
  // mouse sleeps, no write is sent and the mode stays 2.
  const std::vector<Case> cases = {
      {"ratchet to free", {}, kToggled, 1, 0, 1, ""},
      {"busy, then a full second toggle", [](auto& m) { refuse(m, kEnhanced, 2, emu::err20::kBusy); }, kToggled, 2,
       1, 1, ""},
      {"out of range is not retried", [](auto& m) { refuse(m, kEnhanced, 2, emu::err20::kOutOfRange); },
       "SmartShift toggle failed", 1, 0, 2,
       DeviceError(DeviceError::HidppFeature{device::DeviceOperation::WriteSmartShift, kEnhanced,
                                             hidpp::v20::ErrorCode::OutOfRange})
           .to_string()},
      {"opening probe refused",
       [](auto& m) {
         emu::Fault f;
         f.kind = emu::Fault::Kind::ErrorV10;
         f.match = m.match(emu::feature::kRoot, 1);
         f.code = emu::err10::kUnknownDevice;
         m.add_fault(f);
       },
       "SmartShift toggle failed", 0, 0, 2, DeviceError(DeviceError::DeviceUnreachable{3}).to_string()},
      {"asleep", [](auto& m) { m.sleep(); }, "SmartShift toggle timed out (device asleep/unresponsive)", 0, 0, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ToggleWriters w;
    if (c.arrange) c.arrange(*w.mouse);
    // The sleeping mouse never answers, so its limit is cut to 300 ms to keep the test short. The
    // others get 5 seconds, so that a slow run is not mistaken for a timeout.
    w.spawn(WriteTimings{c.name == std::string_view("asleep") ? 300ms : 5000ms});
    ASSERT_TRUE(w.wait_for(c.message));
    const auto e = w.find(c.message).at(0);
    EXPECT_EQ(e.target, kTarget);
    EXPECT_EQ(field(e, "index"), "3");
    if (c.message == kToggled) {
      EXPECT_EQ(e.level, log::Level::Debug);
      EXPECT_EQ(field(e, "mode"), "Free");
      EXPECT_EQ(field(w.find("wrote SmartShift mode").at(0), "next"), "Free");
    } else {
      EXPECT_EQ(e.level, log::Level::Warn);
      if (!c.error.empty()) {
        EXPECT_EQ(field(e, "error"), c.error);
      }
    }
    EXPECT_EQ(requests_to(*w.mouse, kEnhanced, 2), c.writes);
    EXPECT_EQ(w.find(kRetrying).size(), c.retries);
    EXPECT_EQ(w.mouse->smartshift().mode, c.mode);
  }
}

// Toggles started together each flip what the one before left: three
// presses end in Free, the two on the other route in Ratchet.
TEST(SmartShiftToggle, EveryToggleFlipsOnce) {
  ToggleWriters w;
  auto other = w.pair(2, emu::presets::mouse());
  // The guard keeps all five toggles waiting until they have been started, so they truly compete.
  // If two on one route read the mode before either wrote, both would write the same value and the
  // final mode would be wrong.
  auto pairing = w.hold_exclusive();
  for (int i = 0; i < 3; ++i) w.spawn();
  for (int i = 0; i < 2; ++i) spawn_smartshift_toggle(w.job(bolt_slot(2)));
  { auto released = std::move(pairing); }
  ASSERT_TRUE(w.wait_for(kToggled, 5));
  EXPECT_EQ(w.mouse->smartshift().mode, 1);
  EXPECT_EQ(other->smartshift().mode, 2);
  // Counting the writes as well rules out a right final mode reached with lost or repeated
  // toggles, since one toggle and three toggles both end in Free.
  EXPECT_EQ(requests_to(*w.mouse, kEnhanced, 2), 3u);
  EXPECT_EQ(requests_to(*other, kEnhanced, 2), 2u);
}

}  // namespace
}  // namespace quillfen::agent_core::hardware

// What every single-step background writer shares with the others.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "agent_core/hardware/dpi_write.hpp"
#include "agent_core/hardware/fn_lock_write.hpp"
#include "agent_core/hardware/smartshift_toggle.hpp"
#include "agent_core/hardware/wheel_mode_write.hpp"
#include "agent_core/hardware/writers.hpp"

namespace quillfen::agent_core::hardware {
namespace {

using hidpp::feature::hires_wheel::WheelModeChange;

using namespace testing;
using hidpp::feature::hires_wheel::WheelResolution;

// A suspend that lands while the writer waits for receiver access: the
// writer reads the gate once it holds access and sends nothing.
TEST(BackgroundWriters, ASuspendBeforeTheGateCheckSendsNothing) {
  // One writer to run: `label` must match the label in its skip event, and `start` launches it
  // against slot 1, where `spec` is paired.
  struct Case {
    const char* label;
    emu::DeviceSpec spec;
    std::function<void(Writers&)> start;
  };
  // Must outlive the loop below, because the Fn-lock case captures it by reference.
  WriteGenerations generations;
  const std::vector<Case> cases = {
      {"DPI write", emu::presets::mouse(),
       [](Writers& w) { spawn_dpi_write(w.job(bolt_slot(1)), 1200); }},
      {"SmartShift toggle", emu::presets::mouse(), [](Writers& w) { spawn_smartshift_toggle(w.job(bolt_slot(1))); }},
      {"wheel mode write", emu::presets::mouse(),
       [](Writers& w) {
         spawn_wheel_mode_write(w.job(bolt_slot(1)),
                                WheelModeChange{WheelModeChange::Resolution{WheelResolution::High}});
       }},
      {"Fn-lock write", emu::presets::keyboard(),
       [&](Writers& w) { fn_lock_background_write(w.ctx, generations, bolt_slot(1), false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Writers w;
    auto device = w.pair(1, c.spec);
    // Taken before the writer starts, so the writer has to queue for receiver access.
    auto pairing = w.hold_exclusive();
    // Drops the requests sent during setup, so that the empty checks below speak only of the
    // writer.
    device->clear_requests();
    c.start(w);
    ASSERT_TRUE(w.held_back(*device));
    // The gate closes while the writer is queued, and only then is the hold given up, at the end
    // of the next line's block. With the two swapped, the writer could pass the gate check before
    // the suspend.
    w.gate.first.set_suspended(true);
    { auto released = std::move(pairing); }
    ASSERT_TRUE(w.wait_for("host device I/O suspended — background write skipped"));
    const auto e = w.find("host device I/O suspended — background write skipped").at(0);
    EXPECT_EQ(e.target, kTarget);
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(field(e, "label"), c.label);
    EXPECT_TRUE(device->requests().empty());
  }
}

}  // namespace
}  // namespace quillfen::agent_core::hardware

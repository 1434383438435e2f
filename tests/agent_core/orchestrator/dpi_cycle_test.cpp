/*
 * Exercises how a DpiCycle picks a preset, either the next one or a given index, and moves the
 * stored position. Both calls take an optional device key and fall back to the table's device_key.
 * The result pairs the DPI value with the route to write it to, or is empty when there is nothing
 * to select.
 */
#include "agent_core/orchestrator/tables.hpp"

#include <gtest/gtest.h>

namespace quillfen::agent_core::orchestrator {
namespace {

using core::hid::route::DeviceRoute;

const DeviceRoute kMouse{DeviceRoute::Bolt{"uid", 1}};
const DeviceRoute kOther{DeviceRoute::Bolt{"uid", 2}};

DpiCycle table() {
  DpiCycle t;
  t.device_key = "mouse";
  t.entries.insert_or_assign("mouse", DpiCycleEntry{{400, 800, 1600}, kMouse, 0});
  t.entries.insert_or_assign("other", DpiCycleEntry{{1000}, kOther, 0});
  t.entries.insert_or_assign("bare", DpiCycleEntry{{}, kOther, 0});
  return t;
}

TEST(DpiCycleSelection, CycleWrapsAndSetCaps) {
  struct Step {
    const char* name;
    std::optional<std::uint8_t> set;  // none: cycle
    std::optional<std::string> device;
    std::optional<DpiSelection> want;
    std::uint64_t position;  // of `device`'s entry afterwards (the active one without)
  };
  const Step steps[] = {
      {"cycle from 0", std::nullopt, std::nullopt, DpiSelection{800, kMouse}, 1},
      {"cycle again", std::nullopt, std::nullopt, DpiSelection{1600, kMouse}, 2},
      {"cycle wraps", std::nullopt, std::nullopt, DpiSelection{400, kMouse}, 0},
      {"set within range", std::uint8_t{1}, std::nullopt, DpiSelection{800, kMouse}, 1},
      {"set past the end caps at the last", std::uint8_t{200}, std::nullopt, DpiSelection{1600, kMouse}, 2},
      {"acting device over the active one", std::nullopt, "other", DpiSelection{1000, kOther}, 0},
  };
  // One table serves all steps, so their order matters: cycling moves the position 0, 1, 2 and
  // back to 0, and the set steps continue from there. Index 200 on three presets caps at 2, which
  // is 1600.
  DpiCycle t = table();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    std::optional<std::string_view> device;
    // The view borrows the string held in steps, which outlives the call.
    if (s.device) device = *s.device;
    auto got = s.set ? t.set_preset(device, *s.set) : t.cycle(device);
    EXPECT_EQ(got, s.want);
    EXPECT_EQ(t.entries.at(s.device.value_or("mouse")).position, s.position);
  }
}

// An empty preset list or a missing entry selects nothing: no division by
// zero, no index -1, and the position stays.
TEST(DpiCycleSelection, NothingToSelect) {
  DpiCycle t = table();
  // Position 5 lies outside the empty list, so a call that clamped or reset it would show up
  // below.
  t.entries.at("bare").position = 5;
  EXPECT_EQ(t.cycle("bare"), std::nullopt);
  EXPECT_EQ(t.set_preset("bare", 0), std::nullopt);
  EXPECT_EQ(t.entries.at("bare").position, 5u);
  EXPECT_EQ(t.cycle("absent"), std::nullopt);

  DpiCycle no_active = table();
  no_active.device_key.reset();
  EXPECT_EQ(no_active.cycle(std::nullopt), std::nullopt);
  DpiCycle untouched = table();
  untouched.device_key.reset();
  // Compared with a table that was never cycled, to show that the failed call changed nothing.
  EXPECT_EQ(no_active, untouched);
}

}  // namespace
}  // namespace quillfen::agent_core::orchestrator

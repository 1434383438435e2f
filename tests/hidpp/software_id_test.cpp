/*
 * Pins how request ids are handed out: take gives an id and, in rotating mode, steps on, so
 * current then shows the next one. Fixed and leased modes repeat one id, and a lease ends through
 * its guard.
 */
#include <gtest/gtest.h>

#include <memory>

#include "hidpp/channel/raw.hpp"

namespace quillfen::hidpp::channel {
namespace {

// Id 0 marks a device's own reports and id 1 is the kernel's HID++ driver's:
// neither is ever stamped on a request of ours.
TEST(SoftwareIdMode, RotatingCyclesThroughTwoToFifteen) {
  auto mode = SoftwareIdMode::rotating(14);
  EXPECT_EQ(mode.take(), 14);
  EXPECT_EQ(mode.take(), 15);
  EXPECT_EQ(mode.take(), 2);
  EXPECT_EQ(mode.current(), 3);
  for (int i = 0; i < 40; ++i) {
    const auto id = mode.take();
    EXPECT_GE(id, 2);
    EXPECT_LE(id, 15);
  }
}

TEST(SoftwareIdMode, IdsOutsideTwoToFifteenFold) {
  struct Case {
    std::uint8_t asked, taken;
  };
  // The cases fit keeping the low four bits and then raising 0 and 1 to 2: 0x1B gives 0x0B, while
  // 0x11 gives 1 and so 2.
  for (const auto c : {Case{0, 2}, Case{1, 2}, Case{2, 2}, Case{15, 15}, Case{0x11, 2}, Case{0x1B, 0x0B}}) {
    EXPECT_EQ(SoftwareIdMode::fixed(c.asked).take(), c.taken) << int(c.asked);
    EXPECT_EQ(SoftwareIdMode::rotating(c.asked).take(), c.taken) << int(c.asked);
  }
}

TEST(SoftwareIdMode, FixedAndLeasedAlwaysGiveTheirId) {
  auto fixed = SoftwareIdMode::fixed(9);
  auto released = std::make_shared<bool>(false);
  struct Lease {
    std::shared_ptr<bool> flag;
    Lease(std::shared_ptr<bool> f) : flag(std::move(f)) {}
    Lease(Lease&& o) noexcept = default;
    ~Lease() {
      // A moved-from lease holds a null flag, so just the last holder reports the release.
      if (flag) *flag = true;
    }
  };
  auto leased = SoftwareIdMode::leased(7, LeaseGuard(Lease(released)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fixed.take(), 9);
    EXPECT_EQ(leased.take(), 7);
  }
  EXPECT_EQ(leased.kind(), SoftwareIdMode::Kind::Leased);
  EXPECT_FALSE(*released);
  auto guard = leased.take_guard();
  EXPECT_FALSE(*released);
  guard.release();
  EXPECT_TRUE(*released);
}

}  // namespace
}  // namespace quillfen::hidpp::channel

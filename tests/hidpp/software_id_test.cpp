#include <gtest/gtest.h>

#include <memory>

#include "hidpp/channel/raw.hpp"

namespace quillfen::hidpp::channel {
namespace {

TEST(SoftwareIdMode, RotatingCyclesThroughOneToFifteenAndSkipsZero) {
  auto mode = SoftwareIdMode::rotating(14);
  EXPECT_EQ(mode.take(), 14);
  EXPECT_EQ(mode.take(), 15);
  EXPECT_EQ(mode.take(), 1);
  EXPECT_EQ(mode.current(), 2);
  for (int i = 0; i < 40; ++i) {
    const auto id = mode.take();
    EXPECT_GE(id, 1);
    EXPECT_LE(id, 15);
  }
}

TEST(SoftwareIdMode, FixedAndLeasedAlwaysGiveTheirId) {
  auto fixed = SoftwareIdMode::fixed(1);
  auto released = std::make_shared<bool>(false);
  struct Lease {
    std::shared_ptr<bool> flag;
    Lease(std::shared_ptr<bool> f) : flag(std::move(f)) {}
    Lease(Lease&& o) noexcept = default;
    ~Lease() {
      if (flag) *flag = true;
    }
  };
  auto leased = SoftwareIdMode::leased(7, LeaseGuard(Lease(released)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fixed.take(), 1);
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

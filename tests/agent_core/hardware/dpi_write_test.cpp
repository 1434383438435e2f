#include "agent_core/hardware/dpi_write.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "agent_core/hardware/writers.hpp"
#include "hidpp/error.hpp"

namespace quillfen::agent_core::hardware {
namespace {

using core::hid::route::DeviceRoute;

using namespace testing;

constexpr std::string_view kWritten = "DPI written to device";
constexpr std::string_view kSuperseded = "DPI write superseded by a newer one";

struct DpiWriters : Writers {
  std::shared_ptr<emu::HidppDevice> mouse;

  explicit DpiWriters(emu::DeviceSpec spec = emu::presets::mouse()) : mouse(pair(3, std::move(spec))) {}

  void spawn(const DeviceRoute& route, std::uint16_t dpi, WriteTimings timings = {}) {
    spawn_dpi_write(job(route), dpi, timings);
  }
};

TEST(DpiWrite, LogsHowTheWriteEnded) {
  struct Case {
    const char* name;
    DeviceRoute route;
    std::uint16_t dpi;
    std::function<void(DpiWriters&)> setup;
    std::string_view message;
    log::Level level;
    std::string index;
    std::uint16_t device_dpi;  // what the device holds afterwards
    std::string_view device_event;  // the device setting's own event first
  };
  auto reject = [] {
    auto s = emu::presets::mouse();
    s.dpi_write = emu::DpiWrite::Reject;
    return s;
  };
  const std::vector<Case> cases = {
      {"answers", bolt_slot(3), 1200, {}, kWritten, log::Level::Debug, "3", 1200, "wrote DPI (verified)"},
      // The device stores its nearest value; the write still succeeded.
      {"read-back differs", bolt_slot(3), 20000, {}, kWritten, log::Level::Debug, "3", 8000,
       "DPI write accepted but device reports a different value — likely out of the device's supported range"},
      {"direct", direct_route(), 3200, {}, kWritten, log::Level::Debug, "255", 3200, "wrote DPI (verified)"},
      {"rejected", bolt_slot(3), 1234,
       [&](DpiWriters& w) { w.mouse = w.pair(3, reject()); }, "DPI write failed", log::Level::Warn, "3", 1000, ""},
      {"asleep", bolt_slot(3), 1200, [](DpiWriters& w) { w.mouse->sleep(); },
       "DPI write timed out (device asleep/unresponsive)", log::Level::Warn, "3", 1000, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DpiWriters w;
    if (c.setup) c.setup(w);
    // The channel's own reply limit is 5 s; the asleep step's is far
    // shorter, so its timeout is the writer's. Every other case answers and
    // keeps the long limit, so a loaded machine cannot turn it into one.
    const bool times_out = c.name == std::string_view("asleep");
    w.spawn(c.route, c.dpi, WriteTimings{times_out ? 300ms : 5000ms});
    ASSERT_TRUE(w.wait_for(c.message));
    const auto e = w.find(c.message).at(0);
    EXPECT_EQ(e.target, kTarget);
    EXPECT_EQ(e.level, c.level);
    EXPECT_EQ(field(e, "index"), c.index);
    if (c.message == kWritten) {
      EXPECT_EQ(field(e, "dpi"), std::to_string(c.dpi));
      EXPECT_EQ(w.find(c.device_event).size(), 1u);
    }
    EXPECT_EQ((c.route == direct_route() ? w.direct : w.mouse)->dpi(), c.device_dpi);
    if (c.name == std::string_view("rejected")) {
      EXPECT_EQ(field(e, "error"), device::DeviceError(device::DeviceError::HidppFeature{
                                                           device::DeviceOperation::WriteDpi, 0x2201,
                                                           hidpp::v20::ErrorCode::InvalidArgument})
                                       .to_string());
    }
  }
}

TEST(DpiWrite, WaitsForExclusiveAccess) {
  DpiWriters w;
  w.mouse->clear_requests();
  auto pairing = w.hold_exclusive();
  w.spawn(bolt_slot(3), 1200);
  ASSERT_TRUE(w.held_back(*w.mouse));
  EXPECT_TRUE(w.mouse->requests().empty());
  { auto released = std::move(pairing); }
  ASSERT_TRUE(w.wait_for(kWritten));
  EXPECT_EQ(w.mouse->dpi(), 1200);
}

// Writes held back together: only the newest reaches the mouse, whatever
// order their threads run in.
TEST(DpiWrite, ABurstEndsOnTheNewestValue) {
  DpiWriters w;
  auto pairing = w.hold_exclusive();
  const std::vector<std::uint16_t> burst = {1200, 1400, 1600, 1800, 2000};
  for (auto dpi : burst) w.spawn(bolt_slot(3), dpi);
  { auto released = std::move(pairing); }
  ASSERT_TRUE(w.wait_for(kSuperseded, burst.size() - 1));
  ASSERT_TRUE(w.wait_for(kWritten));
  EXPECT_EQ(w.mouse->dpi(), 2000);
  const auto written = w.find(kWritten);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(field(written[0], "dpi"), "2000");
  for (const auto& e : w.find(kSuperseded)) {
    EXPECT_EQ(e.level, log::Level::Debug);
    EXPECT_EQ(field(e, "index"), "3");
    EXPECT_NE(field(e, "dpi"), "2000");
  }
}

// A newer write skipped for want of a target still supersedes the older
// one; other routes keep their own order.
TEST(DpiWrite, ASkippedWriteStillSupersedes) {
  DpiWriters w;
  auto other = w.pair(2, emu::presets::mouse());
  auto pairing = w.hold_exclusive();
  w.spawn(bolt_slot(3), 1200);
  w.spawn(bolt_slot(2), 1400);
  w.ctx.channel_cache.remove_node("receiver");
  w.spawn(bolt_slot(3), 1600);
  const auto skipped = w.find("background write skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(field(skipped[0], "reason"), "no inventory channel");
  { auto released = std::move(pairing); }
  ASSERT_TRUE(w.wait_for(kSuperseded));
  ASSERT_TRUE(w.wait_for(kWritten));
  EXPECT_EQ(field(w.find(kSuperseded).at(0), "dpi"), "1200");
  EXPECT_EQ(field(w.find(kWritten).at(0), "dpi"), "1400");
  EXPECT_EQ(w.mouse->dpi(), 1000);
  EXPECT_EQ(other->dpi(), 1400);
}

}  // namespace
}  // namespace quillfen::agent_core::hardware

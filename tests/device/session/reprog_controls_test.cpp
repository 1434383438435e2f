// Reporting reads and writes of reprogrammable controls and the thumb
// wheel, over the real channel to an emulated device.
#include <gtest/gtest.h>

#include "device/session/support.hpp"
#include "device/thumbwheel.hpp"
#include "hidpp/feature/reprog_controls.hpp"

namespace quillfen::device::testing {
namespace {

using hidpp::feature::reprog_controls::ControlReporting;
namespace rc = hidpp::feature::reprog_controls;

// In parameter byte 2 and parameter byte 5 a flag takes two bits, its value and, just above it, a
// valid bit that tells the device to apply the value. Diverting gives 0x03, and an explicit raw_xy
// of false gives 0x20 with its value bit clear, so the first case sends 0x23. Restoring keeps both
// valid bits and drops the divert value, 0x22. A field left unset adds no bits, which is how false
// and unset differ on the wire.
TEST(ReprogControls, WritesPairValueAndValidBits) {
  struct Case {
    const char* what;
    std::uint16_t cid;
    ControlReporting record;
    std::vector<std::uint8_t> bytes;  // parameters 0-5
    // Compared as a whole, so a field that the record left unset must also be unset here; an echo
    // that filled it with false would fail.
    ControlReporting echo;
  };
  // The last case covers the remaining bits: persist gives 0x0C and a false force_raw_xy gives
  // 0x80, together 0x8C. The remap goes high byte first into parameters 3 and 4, and raw_wheel
  // gives 0x0C in parameter 5. The record names 0x00C3 but the id sent is the argument, 0x0053.
  const Case cases[] = {
      {"divert a host key", 0x00D1, {.divert = true, .raw_xy = false},
       {0x00, 0xD1, 0x23, 0x00, 0x00, 0x00}, {.cid = 0x00D1, .divert = true, .raw_xy = false}},
      {"analytics for a host key", 0x00D1, {.analytics = true},
       {0x00, 0xD1, 0x00, 0x00, 0x00, 0x03}, {.cid = 0x00D1, .analytics = true}},
      {"restore to native", 0x00C3, {.divert = false, .raw_xy = false},
       {0x00, 0xC3, 0x22, 0x00, 0x00, 0x00}, {.cid = 0x00C3, .divert = false, .raw_xy = false}},
      {"nothing set", 0x00C3, {}, {0x00, 0xC3, 0x00, 0x00, 0x00, 0x00}, {.cid = 0x00C3}},
      {"the argument's id wins over the record's", 0x0053,
       {.cid = 0x00C3, .persist = true, .force_raw_xy = false, .raw_wheel = true, .remap = 0x00C3},
       {0x00, 0x53, 0x8C, 0x00, 0xC3, 0x0C},
       {.cid = 0x0053, .persist = true, .force_raw_xy = false, .raw_wheel = true, .remap = 0x00C3}},
  };
  for (const auto& c : cases) {
    // A fresh device for each case keeps the request count at one and stops reporting state set by
    // one case from reaching the next.
    ControlsBench b;
    const auto echo = b.run(rc::set_reporting(b.handle(kReprog), c.cid, c.record));
    ASSERT_TRUE(echo) << c.what << ": " << echo.error().debug();
    EXPECT_EQ(*echo, c.echo) << c.what;
    const auto sent = b.sent(kReprog, 3);
    ASSERT_EQ(sent.size(), 1u) << c.what;
    ASSERT_EQ(sent[0].size(), 16u) << c.what << ": a long request";
    EXPECT_EQ(std::vector<std::uint8_t>(sent[0].begin(), sent[0].begin() + 6), c.bytes) << c.what;
    // The ten bytes after the six meaningful ones must be zero, so nothing stale is sent in the
    // padding of the long request.
    EXPECT_TRUE(std::all_of(sent[0].begin() + 6, sent[0].end(), [](std::uint8_t v) { return v == 0; })) << c.what;
  }
}

// A read gives a definite true or false for each flag the reply can carry, unlike a write's echo,
// where a flag may be unset. A short reply has room for three parameter bytes, the id and the
// first flags byte, so raw_wheel reads as false and the remap as none although both were written
// just before.
TEST(ReprogControls, ReadsTakeValueBitsOnlyAndShortRepliesHaveNoRemap) {
  struct Case {
    const char* what;
    bool valid_bits;
    bool short_replies;
    ControlReporting expected;
  };
  const Case cases[] = {
      {"long reply", false, false,
       {.cid = 0x00C3, .divert = true, .persist = false, .raw_xy = true, .force_raw_xy = false, .analytics = false,
        .raw_wheel = true, .remap = 0x0053}},
      {"long reply with valid bits", true, false,
       {.cid = 0x00C3, .divert = true, .persist = false, .raw_xy = true, .force_raw_xy = false, .analytics = false,
        .raw_wheel = true, .remap = 0x0053}},
      {"short reply", false, true,
       {.cid = 0x00C3, .divert = true, .persist = false, .raw_xy = true, .force_raw_xy = false, .analytics = false,
        .raw_wheel = false}},
      {"short reply with valid bits", true, true,
       {.cid = 0x00C3, .divert = true, .persist = false, .raw_xy = true, .force_raw_xy = false, .analytics = false,
        .raw_wheel = false}},
  };
  for (const auto& c : cases) {
    auto spec = controls_spec();
    spec.reporting_valid_bits = c.valid_bits;
    spec.short_replies = c.short_replies;
    ControlsBench b(spec);
    // Puts known state on the device through the real write path. persist, force_raw_xy and
    // analytics are left out here, and the reads must then show them as false.
    ASSERT_TRUE(b.run(rc::set_reporting(b.handle(kReprog), 0x00C3,
                                          {.divert = true, .raw_xy = true, .raw_wheel = true, .remap = 0x0053})));
    const auto got = b.run(rc::get_reporting(b.handle(kReprog), 0x00C3));
    ASSERT_TRUE(got) << c.what << ": " << got.error().debug();
    EXPECT_EQ(*got, c.expected) << c.what;
    // Only function 2 is counted, so the write that prepared the device, function 3, does not
    // disturb the check for a single read.
    const auto sent = b.sent(kReprog, 2);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(std::vector<std::uint8_t>(sent[0].begin(), sent[0].begin() + 3),
              (std::vector<std::uint8_t>{0x00, 0xC3, 0x00}));
  }
}

// A control without a remap holds 0x0000, which is read as no value and written back as zero. A
// record that was read can therefore be handed to set_reporting unchanged without giving the
// control a remap.
TEST(ReprogControls, UnsetRemapReadsBackAsNoneAndIsWrittenAsZero) {
  ControlsBench b;
  auto read = b.run(rc::get_reporting(b.handle(kReprog), 0x0053));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->remap, std::nullopt);
  ASSERT_TRUE(b.run(rc::set_reporting(b.handle(kReprog), 0x0053, *read)));
  const auto sent = b.sent(kReprog, 3);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0][3], 0x00);
  EXPECT_EQ(sent[0][4], 0x00);
  EXPECT_EQ(b.device->reporting(0x0053)->remap, 0x0000);
}

TEST(ReprogControls, CountAndInfoWithTheFlagsWord) {
  auto spec = controls_spec();
  // Gives control 1 a second capability so that its high flags byte has two bits set.
  spec.controls[1].additional_flags = emu::kRawXyCapable | emu::kAnalyticsCapable;
  ControlsBench b(spec);
  const auto count = b.run(rc::get_count(b.handle(kReprog)));
  ASSERT_TRUE(count) << count.error().debug();
  EXPECT_EQ(*count, 4);
  struct Case {
    std::uint8_t index;
    std::uint16_t cid;
    std::uint16_t task;
    std::uint16_t flags;
  };
  // The flags word has the additional flags as its high byte and the plain flags as its low byte.
  // Control 1 has 0x05 and 0x30, giving 0x0530; control 3 has neither, giving 0. Indices follow
  // the order of the controls in the spec.
  const Case cases[] = {
      {0, 0x00D1, 0x00AE, 0x0420}, {1, 0x00C3, 0x00A9, 0x0530}, {2, 0x0053, 0x003C, 0x0020}, {3, 0x0050, 0x0038, 0}};
  for (const auto& c : cases) {
    const auto info = b.run(rc::get_control_info(b.handle(kReprog), c.index));
    ASSERT_TRUE(info) << info.error().debug();
    EXPECT_EQ(info->cid, c.cid);
    EXPECT_EQ(info->task_id, c.task);
    EXPECT_EQ(info->flags_word(), c.flags) << int(c.index);
  }
  EXPECT_EQ(b.run(rc::get_control_info(b.handle(kReprog), 1))->flags_word() & rc::kFlagRawXy, rc::kFlagRawXy);
}

TEST(ReprogControls, DeviceErrorsComeBackUnchanged) {
  ControlsBench b;
  struct Case {
    const char* what;
    std::function<asio::awaitable<std::optional<hidpp::v20::ErrorCode>>()> op;
  };
  // Success becomes nullopt, which does not equal InvalidArgument, so a call that wrongly succeeds
  // fails the check. It also gives the three calls, whose results have different value types, one
  // common type for the table.
  auto code_of = [](auto r) -> std::optional<hidpp::v20::ErrorCode> {
    return r ? std::nullopt : r.error().code();
  };
  // These lambdas are coroutines that reach b and code_of through their captures, so the closures
  // must outlive the awaitables they return. The table holds them until the test ends, and each
  // run finishes before the next starts.
  const Case cases[] = {
      {"read of an unknown control",
       [&]() -> asio::awaitable<std::optional<hidpp::v20::ErrorCode>> {
         co_return code_of(co_await rc::get_reporting(b.handle(kReprog), 0x1234));
       }},
      {"divert of a fixed control",
       [&]() -> asio::awaitable<std::optional<hidpp::v20::ErrorCode>> {
         co_return code_of(co_await rc::set_reporting(b.handle(kReprog), 0x0050, {.divert = true}));
       }},
      {"info past the end",
       [&]() -> asio::awaitable<std::optional<hidpp::v20::ErrorCode>> {
         // The spec has four controls, so index 4 is the first one past the end.
         co_return code_of(co_await rc::get_control_info(b.handle(kReprog), 4));
       }},
  };
  for (const auto& c : cases) EXPECT_EQ(b.run(c.op()), hidpp::v20::ErrorCode::InvalidArgument) << c.what;
  // The refused divert must also leave the device as it was.
  EXPECT_TRUE(b.device->diverted_controls().empty());
}

// The first parameter diverts the wheel and the second inverts it, so an argument of 1 sends 01
// 01. Going back to native clears both with one request. Comparing against full 16-byte vectors
// checks the length and the zero padding together.
TEST(Thumbwheel, SetReportingIsALongRequest) {
  ControlsBench b;
  const auto wheel = b.handle(emu::feature::kThumbwheel);
  ASSERT_TRUE(b.run(thumbwheel::set_reporting(wheel, 1)));
  EXPECT_TRUE(b.device->thumbwheel_diverted());
  EXPECT_TRUE(b.device->thumbwheel_inverted());
  ASSERT_TRUE(b.run(thumbwheel::set_native(wheel)));
  EXPECT_FALSE(b.device->thumbwheel_diverted());
  EXPECT_FALSE(b.device->thumbwheel_inverted());
  const auto sent = b.sent(emu::feature::kThumbwheel, 2);
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::uint8_t> diverted(16, 0), native(16, 0);
  diverted[0] = 0x01;
  diverted[1] = 0x01;
  EXPECT_EQ(sent[0], diverted);
  EXPECT_EQ(sent[1], native);
}

}  // namespace
}  // namespace quillfen::device::testing

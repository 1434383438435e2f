/*
 * The tests run the DPI write and capability functions against an emulated, directly attached
 * device and check the result, the bytes the device received and the log events. A device
 * description goes into a Direct, which builds the device, so the description has to be complete
 * first, while faults are added to the finished device. Code under test runs through d.run, and
 * sent and sent3 then pick the requests by feature and function. The last test needs no device and
 * checks the list expansion alone.
 */
#include "device/write/dpi.hpp"

#include "device/write/fixture.hpp"

namespace quillfen::device::write::dpi {
namespace {

using namespace testing;
using hidpp::v20::ErrorCode;
using E = DeviceError;
using Entry = hidpp::feature::extended_dpi::DpiListEntry;

TEST(DpiResolve, PrefersAdjustableAndNamesItWhenNeitherIsThere) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> features;
    std::optional<std::uint16_t> resolved;
  };
  const Case cases[] = {
      {"both", {kExtendedDpi, kAdjustableDpi}, kAdjustableDpi},
      {"extended only", {kExtendedDpi}, kExtendedDpi},
      {"neither", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    emu::DeviceSpec spec;
    for (auto id : c.features) spec.features.push_back(emu::Feature{id, 0, 0});
    Direct d(spec);
    auto device = open(d);
    auto got = d.run(resolve_feature(device));
    if (c.resolved) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
      EXPECT_EQ(hidpp::feature::to_u16(got->id()), *c.resolved) << c.name;
      // The handle has to carry the index this particular device gives the feature. The id alone
      // could be right while later requests went to the wrong index.
      EXPECT_EQ(got->handle().feature_index, d.index(*c.resolved)) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // With neither feature there, the error names the adjustable one, the same feature that wins
      // when both are there.
      EXPECT_EQ(got.error(), DeviceError(E::FeatureUnsupported{kAdjustableDpi})) << c.name;
    }
  }
}

TEST(DpiWrite, BothFeaturesDrivesOnlyAdjustable) {
  Direct d(spec_with({kAdjustableDpi, kExtendedDpi}));
  auto done = d.run(write_dpi_verified(d.rig.channel, 0xFF, 800));
  ASSERT_TRUE(done.has_value()) << done.error().debug();
  EXPECT_EQ(d.device->dpi(), 800);
  // 800 is 0x0320, sent high byte first after a leading 0x00. Comparing the whole list also proves
  // that there was exactly one write.
  EXPECT_EQ(sent3(d, kAdjustableDpi, 3), (std::vector<std::array<std::uint8_t, 3>>{{0x00, 0x03, 0x20}}));
  // No function is given, so a mere read through the extended feature would fail this too.
  EXPECT_TRUE(sent(d, kExtendedDpi).empty());
}

TEST(DpiWrite, ExtendedKeepsAnAbsentYAxisAndTheLevel) {
  struct Case {
    const char* name;
    std::uint16_t dpi_y;
    std::uint16_t written_y;
  };
  // A Y of 0 means that the device has no separate Y axis, and it has to be written back as 0. A
  // device with its own Y, here 800, gets the requested 3200 on both axes.
  const Case cases[] = {
      // The sensor reports a non-zero default X where older layouts put Y.
      {"no separate Y", 0, 0},
      {"separate Y", 800, 3200},
  };
  for (const auto& c : cases) {
    auto spec = spec_with({kExtendedDpi});
    spec.dpi_y = c.dpi_y;
    // The write carries the level as well, so the level has to be read first and sent back. This 2
    // reappears as the last of the six bytes compared below.
    spec.dpi_level = 2;
    Direct d(spec);
    auto done = d.run(write_dpi_verified(d.rig.channel, 0xFF, 3200));
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().debug();
    const auto writes = sent(d, kExtendedDpi, 6);
    ASSERT_EQ(writes.size(), 1u) << c.name;
    // 3200 is 0x0C80, so X goes out as 0x0C, 0x80. Y follows as 0x00, 0x00 or again 0x0C, 0x80,
    // then the level. Bytes after the sixth are not compared.
    const std::vector<std::uint8_t> head(writes[0].begin(), writes[0].begin() + 6);
    EXPECT_EQ(head, (std::vector<std::uint8_t>{0x00, 0x0C, 0x80, static_cast<std::uint8_t>(c.written_y >> 8),
                                               static_cast<std::uint8_t>(c.written_y & 0xFF), 0x02}))
        << c.name;
    EXPECT_EQ(d.device->dpi(), 3200) << c.name;
    EXPECT_EQ(d.device->dpi_y(), c.written_y) << c.name;
  }
}

TEST(DpiWrite, ReadBackDecidesTheEventOnly) {
  struct Case {
    const char* name;
    std::uint16_t feature;
    std::uint16_t requested;
    bool fail_read_back;
    const char* message;
    log::Level level;
  };
  // The write succeeds in these cases whatever the read-back says. The read-back only picks the
  // message and the level: equal gives verified, different gives a warning, refused gives skipped.
  const Case cases[] = {
      {"verified", kAdjustableDpi, 800, false, "wrote DPI (verified)", log::Level::Debug},
      {"verified extended", kExtendedDpi, 800, false, "wrote DPI (verified)", log::Level::Debug},
      {"clamped", kAdjustableDpi, 16000, false,
       "DPI write accepted but device reports a different value — likely out of the device's supported range",
       log::Level::Warn},
      {"read-back refused", kAdjustableDpi, 800, true, "wrote DPI (read-back skipped)", log::Level::Debug},
  };
  for (const auto& c : cases) {
    log::ScopedCapture cap;
    Direct d(spec_with({c.feature}));
    // Function 2 of the adjustable feature reads the current DPI. It is refused once, after the
    // write itself has gone through, so the call still has to report success.
    if (c.fail_read_back) refuse(d, c.feature, 2, emu::err20::kBusy);
    auto done = d.run(write_dpi_verified(d.rig.channel, 0xFF, c.requested));
    ASSERT_TRUE(done.has_value()) << c.name << ": " << done.error().debug();
    const auto events = cap.find(c.message, kTarget);
    // This has to stop the test on a mismatch, because the lines below index the first event.
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_EQ(events[0].level, c.level) << c.name;
    // The device index 0xFF is logged as a decimal number.
    EXPECT_EQ(field(events[0], "index"), "255") << c.name;
    // The warning carries both the requested and the actual value, while the other events carry
    // one dpi field. Only the clamped case warns, so its numbers are written out: 16000 was asked
    // for and the device stayed at 3200.
    if (c.level == log::Level::Warn) {
      EXPECT_EQ(field(events[0], "requested"), "16000");
      EXPECT_EQ(field(events[0], "actual"), "3200");
    } else {
      EXPECT_EQ(field(events[0], "dpi"), std::to_string(c.requested)) << c.name;
    }
  }
}

TEST(DpiWrite, RefusalsNameTheResolvedFeature) {
  for (const auto feature : {kAdjustableDpi, kExtendedDpi}) {
    auto spec = spec_with({feature});
    spec.dpi_write = emu::DpiWrite::Reject;
    Direct d(spec);
    auto done = d.run(write_dpi_verified(d.rig.channel, 0xFF, 1234));
    ASSERT_FALSE(done.has_value()) << feature;
    // The error has to name the feature that was really used. A fixed id would pass for one of the
    // two loop rounds and fail for the other.
    EXPECT_EQ(done.error(), feature_error(DeviceOperation::WriteDpi, feature, ErrorCode::InvalidArgument)) << feature;
  }
  // The sensor read before the extended write fails the write.
  Direct d(spec_with({kExtendedDpi}));
  // Function 5 is the sensor read and function 6 the write. The read's error code is returned
  // under the WriteDpi operation, and no write may follow, since its Y and level would be unknown.
  refuse(d, kExtendedDpi, 5, emu::err20::kHwError);
  auto done = d.run(write_dpi_verified(d.rig.channel, 0xFF, 800));
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), feature_error(DeviceOperation::WriteDpi, kExtendedDpi, ErrorCode::HwError));
  EXPECT_TRUE(sent(d, kExtendedDpi, 6).empty());
}

TEST(DpiCapabilities, ListsAreExpandedSortedAndDeduplicated) {
  struct Case {
    const char* name;
    std::uint16_t feature;
    std::vector<std::uint16_t> words;
    std::vector<std::uint16_t> expected;
  };
  // A word of 0xE000 or more is a step between the values around it: 0xE064 is a step of 100, so
  // 400, 0xE064, 1000 gives 400, 500 and so on up to 1000. With 1000, 0xE064, 1050 the next step
  // would be 1100, past the end, so the list closes with 1050 itself.
  const Case cases[] = {
      {"adjustable range", kAdjustableDpi, {400, 0xE064, 1000}, {400, 500, 600, 700, 800, 900, 1000}},
      {"adjustable duplicates", kAdjustableDpi, {800, 400, 400}, {400, 800}},
      {"extended empty range", kExtendedDpi, {1000, 0xE007, 1000}, {1000}},
      {"extended uneven range", kExtendedDpi, {1000, 0xE064, 1050}, {1000, 1050}},
      {"extended values", kExtendedDpi, {3200, 800, 800, 1600}, {800, 1600, 3200}},
  };
  for (const auto& c : cases) {
    auto spec = spec_with({c.feature});
    spec.dpi_list = c.words;
    // The current DPI is reported as the device gives it. In several cases 1600 is not in the list
    // at all, and it must be neither adjusted nor added.
    spec.dpi = 1600;
    Direct d(spec);
    auto device = open(d);
    auto got = d.run(read_dpi_capabilities(device));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
    EXPECT_EQ(got->current, 1600) << c.name;
    EXPECT_EQ(got->values, c.expected) << c.name;
  }
}

TEST(DpiCapabilities, ExtendedListReadsPagesUntilItsTerminator) {
  auto spec = spec_with({kExtendedDpi});
  // Eight words and the terminator: 18 bytes, past one 13-byte page.
  spec.dpi_list = {400, 800, 1200, 1600, 2000, 2400, 2800, 3200};
  Direct d(spec);
  auto device = open(d);
  auto got = d.run(read_dpi_capabilities(device));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  // With 13 bytes to a page, the seventh word, 2800 or 0x0AF0, is split: 0x0A ends the first page
  // and 0xF0 starts the second. The pages have to be joined before words are decoded.
  EXPECT_EQ(got->values.size(), 8u);
  // The third parameter is the page number. Pages 0 and 1 cover the 18 bytes, and the terminator
  // on page 1 has to prevent a request for page 2.
  EXPECT_EQ(sent3(d, kExtendedDpi, 2), (std::vector<std::array<std::uint8_t, 3>>{{0, 0, 0}, {0, 0, 1}}));
}

TEST(DpiCapabilities, FailuresByFeatureAndKind) {
  struct Case {
    const char* name;
    std::uint16_t feature;
    std::function<void(Direct&)> arrange;
    DeviceError expected;
  };
  const Case cases[] = {
      {"no sensors", kAdjustableDpi,
       [](Direct& d) {
         emu::Fault f;
         f.kind = emu::Fault::Kind::Replace;
         f.match = d.device->match(kAdjustableDpi, 0);
         // Four header bytes come first, so the fifth byte is the first parameter: a sensor count
         // of 0.
         f.reply = emu::long_report({0x11, 0, 0, 0, 0x00});
         d.device->add_fault(f);
       },
       E::FeatureUnsupported{kAdjustableDpi}},
      {"wrong page echoed", kExtendedDpi,
       [](Direct& d) {
         emu::Fault f;
         f.kind = emu::Fault::Kind::Replace;
         f.match = d.device->match(kExtendedDpi, 2);
         // The reply echoes page 5 where page 0 was asked for. The rest is a valid list, 0x0190
         // for 400 and then the terminator, so only the echoed page can cause the failure.
         f.reply = emu::long_report({0x11, 0, 0, 0, 0x00, 0x00, 0x05, 0x01, 0x90, 0x00, 0x00});
         d.device->add_fault(f);
       },
       E::FeatureUnsupported{kExtendedDpi}},
      {"list refused", kAdjustableDpi, [](Direct& d) { refuse(d, kAdjustableDpi, 1, emu::err20::kInvalidFunctionId); },
       E::FeatureUnsupported{kAdjustableDpi}},
      {"list busy", kExtendedDpi, [](Direct& d) { refuse(d, kExtendedDpi, 2, emu::err20::kBusy); },
       feature_error(DeviceOperation::ReadDpiCapabilities, kExtendedDpi, ErrorCode::Busy)},
  };
  for (const auto& c : cases) {
    Direct d(spec_with({c.feature}));
    auto device = open(d);
    // The fault is added after the device is opened, so that it meets the capability read and not
    // the opening.
    c.arrange(d);
    auto got = d.run(read_dpi_capabilities(device));
    ASSERT_FALSE(got.has_value()) << c.name;
    // A refused function id counts as a missing feature, whereas Busy keeps its code, because the
    // feature is there and a later try may work.
    EXPECT_EQ(got.error(), c.expected) << c.name;
  }
}

TEST(DpiCapabilities, NoSensorsStopsBeforeTheCurrentDpi) {
  Direct d(spec_with({kAdjustableDpi}));
  d.fault(emu::Fault::Kind::Replace, kAdjustableDpi, 0, emu::long_report({0x11, 0, 0, 0, 0x00}));
  auto device = open(d);
  auto got = d.run(read_dpi_capabilities(device));
  ASSERT_FALSE(got.has_value());
  // Function 2 would read the current DPI, which has no meaning without a sensor.
  EXPECT_TRUE(sent(d, kAdjustableDpi, 2).empty());
}

TEST(ExpandDpiList, RangesEndOnTheirEnd) {
  struct Case {
    const char* name;
    std::vector<Entry> entries;
    std::vector<std::uint16_t> expected;
  };
  // The end is always part of a range, even when the step misses it or the start lies past it:
  // 1200 to 1000 gives just 1000. Near the top, 0xDF00 plus 0x1FFF is 0xFEFF, which is past the
  // end, so the range has two values.
  const Case cases[] = {
      {"value", {Entry::single(800)}, {800}},
      {"even range", {Entry::range(400, 1000, 200)}, {400, 600, 800, 1000}},
      {"uneven range", {Entry::range(1000, 1050, 100)}, {1000, 1050}},
      {"start at end", {Entry::range(1000, 1000, 5)}, {1000}},
      {"start past end", {Entry::range(1200, 1000, 5)}, {1000}},
      {"near the top", {Entry::range(0xDF00, 0xDFFF, 0x1FFF)}, {0xDF00, 0xDFFF}},
      {"order kept", {Entry::single(3200), Entry::single(800), Entry::single(800)}, {3200, 800, 800}},
  };
  // Order and duplicates survive here. Sorting and removing duplicates belong to
  // read_dpi_capabilities, which the tests above check.
  for (const auto& c : cases) EXPECT_EQ(expand_dpi_list(c.entries), c.expected) << c.name;
}

}  // namespace
}  // namespace quillfen::device::write::dpi

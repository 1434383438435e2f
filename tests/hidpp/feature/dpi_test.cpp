// DPI list codecs: the AdjustableDpi list (expanded, sorted), the paged
// ExtendedAdjustableDpi list (entries), and the sensor DPI read.
#include <gtest/gtest.h>

#include <vector>

#include "direct.hpp"
#include "hidpp/feature/adjustable_dpi.hpp"
#include "hidpp/feature/extended_dpi.hpp"

namespace quillfen::hidpp::testing {
namespace {

namespace adj = feature::adjustable_dpi;
namespace ext = feature::extended_dpi;
using ext::DpiListEntry;
using Values = std::vector<std::uint16_t>;

// Pads the list with zeros, so a short list gets its 0x0000 terminator without spelling it out. At
// most 14 bytes may be given, because std::copy doesn't check the size of the array.
std::array<std::uint8_t, 14> list14(std::initializer_list<std::uint8_t> b) {
  std::array<std::uint8_t, 14> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// The 14 bytes are seven big-endian 16-bit slots. A slot from 0xE000 up is a range marker with the
// step in its low 13 bits, so 0xE032 means step 50, and it stands between the start and the end of
// the range.
struct AdjCase {
  const char* name;
  std::array<std::uint8_t, 14> bytes;
  std::optional<Values> expected;  // none: UnsupportedResponse
};

// Ranges are expanded, and the end is included even when the step misses it: 100 to 800 by 300
// gives 100, 400, 700 and then 800. The result is sorted without repeats, so a range whose end
// equals its start gives one value.
TEST(AdjustableDpiParse, Table) {
  // The slot after a marker is read as the range end whatever its size, so 0xE000 there is a value
  // and not another marker. With step 0x1FFF, 0xDFFF goes to 0xFFFE, and the next sum would wrap
  // in 16 bits; the expansion has to stop before that. Refused are an empty list, a marker without
  // a start or without an end, an end below the start, and step 0, which would never advance.
  const AdjCase cases[] = {
      {"values", list14({0x01, 0x90, 0x03, 0x20, 0x06, 0x40, 0x00, 0x00}), Values{400, 800, 1600}},
      {"sorted", list14({0x06, 0x40, 0x01, 0x90, 0x03, 0x20, 0x00, 0x00}), Values{400, 800, 1600}},
      {"repeated value once", list14({0x03, 0x20, 0x03, 0x20, 0x00, 0x00}), Values{800}},
      {"range", list14({0x00, 0xC8, 0xE0, 0x32, 0x01, 0x90, 0x00, 0x00}), Values{200, 250, 300, 350, 400}},
      {"range end off the step", list14({0x00, 0x64, 0xE1, 0x2C, 0x03, 0x20}), Values{100, 400, 700, 800}},
      {"range end equal to start", list14({0x01, 0x90, 0xE0, 0x32, 0x01, 0x90}), Values{400}},
      {"value after a range", list14({0x00, 0xC8, 0xE0, 0x64, 0x01, 0x90, 0x03, 0x20}), Values{200, 300, 400, 800}},
      {"seven values, no terminator",
       list14({0x1F, 0x40, 0x01, 0x90, 0x03, 0x20, 0x06, 0x40, 0x0C, 0x80, 0x00, 0xC8, 0x19, 0x00}),
       Values{200, 400, 800, 1600, 3200, 6400, 8000}},
      {"range end at or above the marker bound is kept", list14({0xDF, 0xFE, 0xE0, 0x01, 0xE0, 0x00}),
       Values{0xDFFE, 0xDFFF, 0xE000}},
      // Ranges that reach the top of the 16-bit space terminate.
      {"range to 0xFFFF with a wide step", list14({0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), Values{0xDFFF, 0xFFFE, 0xFFFF}},
      {"range to 0xFFFE with a wide step", list14({0xDF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}), Values{0xDFFF, 0xFFFE}},
      {"empty", list14({0x00, 0x00, 0x01, 0x90}), std::nullopt},
      {"marker first", list14({0xE0, 0x32, 0x01, 0x90}), std::nullopt},
      {"step 0", list14({0x00, 0xC8, 0xE0, 0x00, 0x01, 0x90}), std::nullopt},
      {"range end below its start", list14({0x01, 0x90, 0xE0, 0x32, 0x00, 0xC8}), std::nullopt},
      {"marker in the seventh slot",
       list14({0x00, 0x64, 0x00, 0xC8, 0x01, 0x2C, 0x01, 0x90, 0x01, 0xF4, 0x02, 0x58, 0xE0, 0x32}), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = adj::parse_dpi_list(c.bytes);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // The cases compare the kind of error alone, so the parser may refuse a list at whichever
      // step finds the problem.
      EXPECT_EQ(got.error().kind(), Error::Kind::UnsupportedResponse) << c.name;
    }
  }
}

TEST(AdjustableDpiParse, StepOneRangeExpandsEveryValue) {
  // The range covers 1 to 0xFFFF, which is 65535 values. A 16-bit loop counter could never pass
  // the end value, so this also checks that the expansion stops.
  auto got = adj::parse_dpi_list(list14({0x00, 0x01, 0xE0, 0x01, 0xFF, 0xFF}));
  ASSERT_TRUE(got.has_value());
  // Must hold before front() and back() are called, which need a vector that isn't empty.
  ASSERT_EQ(got->size(), 0xFFFFu);
  EXPECT_EQ(got->front(), 1);
  EXPECT_EQ(got->back(), 0xFFFF);
}

TEST(AdjustableDpiRead, DecodesTheDevicesList) {
  auto spec = spec_with({emu::feature::kAdjustableDpi});
  // The spec takes raw 16-bit slots, so the range is written as start, marker and end. 200 to 600
  // by 100 gives five values, and 1600 follows as a single one.
  spec.dpi_list = {200, 0xE000 | 100, 600, 1600};
  Direct d(spec);
  auto got = d.run(adj::read_dpi_list(d.handle(emu::feature::kAdjustableDpi)));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, (Values{200, 300, 400, 500, 600, 1600}));
  // Function 1 for sensor 0.
  const auto sent = d.device->requests().back();
  EXPECT_EQ(sent[3] >> 4, 1);
  EXPECT_EQ(sent[4], 0);
}

TEST(AdjustableDpiRead, ShortReplyCarriesOneValue) {
  auto spec = spec_with({emu::feature::kAdjustableDpi});
  spec.dpi_list = {800, 1600};
  Direct d(spec);
  // A short report has three parameter bytes, room for one 16-bit value at most. The 1600 is lost,
  // and the cut list still counts as a success.
  d.fault(emu::Fault::Kind::ShortReply, emu::feature::kAdjustableDpi, 1);
  auto got = d.run(adj::read_dpi_list(d.handle(emu::feature::kAdjustableDpi)));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, Values{800});
}

TEST(AdjustableDpiRead, FeatureErrorPassesThrough) {
  Direct d(spec_with({emu::feature::kAdjustableDpi}));
  // The fault hits function 1, the list read, and the device's Busy code must reach the caller as
  // a feature error.
  d.fault(emu::Fault::Kind::ErrorV20, emu::feature::kAdjustableDpi, 1, {}, emu::err20::kBusy);
  auto got = d.run(adj::read_dpi_list(d.handle(emu::feature::kAdjustableDpi)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().debug(), "Feature(Busy)");
}

// The bytes have no fixed length here, because this parser works on the joined pages. An empty
// expected value means UnsupportedResponse.
struct ExtCase {
  const char* name;
  std::vector<std::uint8_t> bytes;
  std::optional<std::vector<DpiListEntry>> expected;
};

TEST(ExtendedDpiParse, Table) {
  const auto V = DpiListEntry::single;
  const auto R = DpiListEntry::range;
  // Unlike the other parser, this one keeps ranges as entries, keeps the device's order and
  // insists on a 0x0000 terminator. A range end can start the next range: 200, step 50, 1000, step
  // 100, 3000 gives two ranges that share 1000. A plain value followed by a marker, such as 1500,
  // becomes a start and isn't listed by itself. An end of 0xE000 is refused here. Zeros count as a
  // terminator only on a slot boundary: 01 00 00 90 reads as 256 and 144 and has no end.
  const ExtCase cases[] = {
      {"one value", {0x03, 0x20, 0x00, 0x00}, std::vector{V(800)}},
      {"one range", {0x00, 0xC8, 0xE0, 0x32, 0x03, 0xE8, 0x00, 0x00}, std::vector{R(200, 1000, 50)}},
      {"range then value", {0x00, 0xC8, 0xE0, 0x32, 0x03, 0xE8, 0x07, 0xD0, 0x00, 0x00},
       std::vector{R(200, 1000, 50), V(2000)}},
      {"chained ranges", {0x00, 0xC8, 0xE0, 0x32, 0x03, 0xE8, 0xE0, 0x64, 0x0B, 0xB8, 0x00, 0x00},
       std::vector{R(200, 1000, 50), R(1000, 3000, 100)}},
      {"value starts the next range", {0x00, 0xC8, 0xE0, 0x32, 0x03, 0xE8, 0x05, 0xDC, 0xE0, 0x64, 0x0B, 0xB8, 0x00, 0x00},
       std::vector{R(200, 1000, 50), R(1500, 3000, 100)}},
      {"device order kept", {0x0C, 0x80, 0x03, 0x20, 0x00, 0x00}, std::vector{V(3200), V(800)}},
      {"bytes after the terminator ignored", {0x03, 0x20, 0x00, 0x00, 0xE0, 0x00}, std::vector{V(800)}},
      {"terminator first", {0x00, 0x00, 0x03, 0x20}, std::nullopt},
      {"marker first", {0xE0, 0x32, 0x03, 0xE8, 0x00, 0x00}, std::nullopt},
      {"step 0", {0x00, 0xC8, 0xE0, 0x00, 0x03, 0xE8, 0x00, 0x00}, std::nullopt},
      {"range end at the marker bound", {0x00, 0xC8, 0xE0, 0x32, 0xE0, 0x00, 0x00, 0x00}, std::nullopt},
      {"range end below its start", {0x03, 0xE8, 0xE0, 0x32, 0x00, 0xC8, 0x00, 0x00}, std::nullopt},
      {"range end would be the terminator", {0x00, 0xC8, 0xE0, 0x32, 0x00, 0x00}, std::nullopt},
      {"no terminator", {0x00, 0xC8, 0x01, 0x90, 0x00}, std::nullopt},
      // A zero pair that straddles two entries is no terminator.
      {"odd zero pair is no terminator", {0x01, 0x00, 0x00, 0x90}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ext::parse_dpi_list(c.bytes);
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind(), Error::Kind::UnsupportedResponse) << c.name;
    }
  }
}

TEST(ExtendedDpiParse, DebugText) {
  // A single entry prints as Value, not under the name of the function that makes it.
  EXPECT_EQ(fmt::format("{}", DpiListEntry::single(800)), "Value(800)");
  EXPECT_EQ(fmt::format("{}", DpiListEntry::range(200, 1000, 50)), "Range { start: 200, end: 1000, step: 50 }");
}

// Counts the list requests, function 2, sent to one feature. It takes the feature's index in the
// device table, as found in byte 2 of a request, and not the feature id.
std::size_t list_requests(const emu::HidppDevice& device, std::uint8_t feature_index) {
  std::size_t n = 0;
  for (const auto& r : device.requests())
    if (r[2] == feature_index && (r[3] >> 4) == 2) ++n;
  return n;
}

TEST(ExtendedDpiRead, OnePage) {
  auto spec = spec_with({emu::feature::kExtendedDpi});
  // Four slots and the terminator take 10 bytes. A page carries 13, so one request is enough.
  spec.dpi_list = {200, 0xE000 | 50, 1000, 2000};
  Direct d(spec);
  auto got = d.run(ext::read_dpi_list(d.handle(emu::feature::kExtendedDpi)));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(*got, (std::vector{DpiListEntry::range(200, 1000, 50), DpiListEntry::single(2000)}));
  EXPECT_EQ(list_requests(*d.device, d.index(emu::feature::kExtendedDpi)), 1u);
}

TEST(ExtendedDpiRead, TerminatorAcrossPagesIsFoundWithTheNextPage) {
  // Six entries fill twelve bytes: the terminator's first zero is the last
  // byte of page 0, its second the first byte of page 1.
  auto spec = spec_with({emu::feature::kExtendedDpi});
  spec.dpi_list = {400, 800, 1200, 1600, 2000, 3200};
  Direct d(spec);
  auto got = d.run(ext::read_dpi_list(d.handle(emu::feature::kExtendedDpi)));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  ASSERT_EQ(got->size(), 6u);
  EXPECT_EQ(got->back(), DpiListEntry::single(3200));
  // The second request shows that the zero at the end of page 0 didn't count as a terminator
  // alone, and that reading stopped once page 1 completed the pair.
  EXPECT_EQ(list_requests(*d.device, d.index(emu::feature::kExtendedDpi)), 2u);
}

TEST(ExtendedDpiRead, EntryAcrossPages) {
  // The seventh entry starts in the last byte of page 0.
  auto spec = spec_with({emu::feature::kExtendedDpi});
  // 0x12 ends page 0 and 0x34 begins page 1. The two bytes differ, so a lost or swapped byte would
  // change the last entry.
  spec.dpi_list = {100, 200, 300, 400, 500, 600, 0x1234};
  Direct d(spec);
  auto got = d.run(ext::read_dpi_list(d.handle(emu::feature::kExtendedDpi)));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->back(), DpiListEntry::single(0x1234));
}

TEST(ExtendedDpiRead, SixteenPagesWithoutTerminatorFail) {
  auto spec = spec_with({emu::feature::kExtendedDpi});
  // 104 values of two bytes fill 16 pages of 13 bytes exactly, so pages 0 to 15 hold values and no
  // terminator.
  spec.dpi_list.assign(104, 800);  // 208 bytes: the terminator would start page 16
  Direct d(spec);
  auto got = d.run(ext::read_dpi_list(d.handle(emu::feature::kExtendedDpi)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Error::Kind::UnsupportedResponse);
  // Reading gives up after 16 requests, which bounds the loop for a device that never ends its
  // list.
  EXPECT_EQ(list_requests(*d.device, d.index(emu::feature::kExtendedDpi)), 16u);
}

TEST(ExtendedDpiRead, ReplyEchoingAnotherPageFails) {
  Direct d(spec_with({emu::feature::kExtendedDpi}));
  // The first three parameter bytes come before the list, and the third is the page number: 1,
  // although page 0 was asked for. The list itself, 800 and a terminator, is valid, so the page
  // number is what makes the read fail.
  d.fault(emu::Fault::Kind::Replace, emu::feature::kExtendedDpi, 2,
          emu::long_report({0x11, 0, 0, 0, 0x00, 0x00, 0x01, 0x03, 0x20, 0x00, 0x00}));
  auto got = d.run(ext::read_dpi_list(d.handle(emu::feature::kExtendedDpi)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), Error::Kind::UnsupportedResponse);
}

struct SensorCase {
  const char* name;
  emu::Report reply;  // bytes 1 to 3 are copied from the request
  std::optional<ext::SensorDpi> expected;
};

TEST(ExtendedDpiSensor, ReplyLayouts) {
  // The result's fields follow the order of the bytes: sensor, four 16-bit numbers, then the
  // level. In the first case 06 40 is 1600, 03 20 is 800, 00 10 is 16 and 00 20 is 32. Level 3 is
  // accepted and 4 is refused. The short reply ends after the first number, so the rest reads as
  // 0, and its sensor number 1 is returned although sensor 0 was asked for.
  const SensorCase cases[] = {
      {"long reply", emu::long_report({0x11, 0, 0, 0, 0x00, 0x06, 0x40, 0x03, 0x20, 0x00, 0x10, 0x00, 0x20, 0x03}),
       ext::SensorDpi{0, 1600, 800, 16, 32, 3}},
      // Real devices put the defaults between the axes: Y sits at p5-6.
      {"x, default x, y, default y",
       emu::long_report({0x11, 0, 0, 0, 0x00, 0x0C, 0x80, 0x03, 0xE8, 0x00, 0x00, 0x03, 0xE8, 0x01}),
       ext::SensorDpi{0, 3200, 1000, 0, 1000, 1}},
      {"level above 3", emu::long_report({0x11, 0, 0, 0, 0x00, 0x06, 0x40, 0, 0, 0, 0, 0, 0, 0x04}), std::nullopt},
      {"short reply", emu::short_report({0x10, 0, 0, 0, 0x01, 0x06, 0x40}), ext::SensorDpi{1, 1600, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // A new device for each case, so that the replacement reply of an earlier case can't answer
    // this one.
    Direct d(spec_with({emu::feature::kExtendedDpi}));
    d.fault(emu::Fault::Kind::Replace, emu::feature::kExtendedDpi, 5, c.reply);
    auto got = d.run(ext::get_sensor_dpi(d.handle(emu::feature::kExtendedDpi), 0));
    if (c.expected) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().debug();
      EXPECT_EQ(*got, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().kind(), Error::Kind::UnsupportedResponse) << c.name;
    }
  }
}

TEST(ExtendedDpiSensor, ReadsTheCurrentDpiOfTheAskedSensor) {
  auto spec = spec_with({emu::feature::kExtendedDpi});
  // Two sensors make index 1 valid. Asking for it, and not for 0, shows that the index travels in
  // the request and comes back in the reply.
  spec.sensor_count = 2;
  spec.dpi = 2400;
  Direct d(spec);
  auto got = d.run(ext::get_sensor_dpi(d.handle(emu::feature::kExtendedDpi), 1));
  ASSERT_TRUE(got.has_value()) << got.error().debug();
  EXPECT_EQ(got->sensor_index, 1);
  EXPECT_EQ(got->dpi_x, 2400);
  const auto sent = d.device->requests().back();
  // Function 5 is the sensor DPI read, and its first parameter byte is the sensor index.
  EXPECT_EQ(sent[3] >> 4, 5);
  EXPECT_EQ(sent[4], 1);
}

}  // namespace
}  // namespace quillfen::hidpp::testing

/*
 * Checks how HID++ messages are packed, framed and recognised. A short message holds 6 bytes and a
 * long one 19, three of header and the rest parameters; framing puts the report id in front, which
 * makes 7 and 20. Parsing accepts a report only when its id and length agree, 0x10 with 7 or 0x11
 * with 20.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "hidpp/message.hpp"

namespace quillfen::hidpp {
namespace {

TEST(RequestHeader, PacksFunctionAndSoftwareIdIntoTheThirdByte) {
  const RequestHeader h{2, 5, 3, 10};
  // The size of the parameter array picks the kind: 3 bytes make a short message, 16 a long one.
  // Function 3 and software id 10 share a byte as 0x3A.
  const auto m = pack(h, std::array<std::uint8_t, 3>{0xAA, 0xBB, 0xCC});
  EXPECT_TRUE(m.is_short());
  EXPECT_EQ(m.header(), (std::array<std::uint8_t, 3>{0x02, 0x05, 0x3A}));
  EXPECT_EQ(m.param(0), 0xAA);
  EXPECT_EQ(m.param(2), 0xCC);
  EXPECT_EQ(RequestHeader::of(m), h);

  std::array<std::uint8_t, 16> long_params{};
  long_params[15] = 0x77;
  const auto l = pack(h, long_params);
  EXPECT_TRUE(l.is_long());
  EXPECT_EQ(l.param(15), 0x77);
  // Report byte 19 is parameter 15, after the report id and three header bytes.
  EXPECT_EQ(l.report_byte(19), 0x77);
}

TEST(HidppMessage, FramesShortAndLongReports) {
  const std::array<std::uint8_t, 6> s{0xFF, 0x00, 0x1A, 0x00, 0x00, 0x00};
  std::array<std::uint8_t, 20> frame{};
  // The buffer fits either kind, and the returned length tells how much of it was filled.
  EXPECT_EQ(HidppMessage::make_short(s).frame(frame), 7u);
  EXPECT_EQ(std::vector<std::uint8_t>(frame.begin(), frame.begin() + 7),
            (std::vector<std::uint8_t>{0x10, 0xFF, 0x00, 0x1A, 0x00, 0x00, 0x00}));

  std::array<std::uint8_t, 19> l{};
  for (std::size_t i = 0; i < l.size(); ++i) l[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_EQ(HidppMessage::make_long(l).frame(frame), 20u);
  EXPECT_EQ(frame[0], 0x11);
  for (std::size_t i = 0; i < l.size(); ++i) EXPECT_EQ(frame[i + 1], l[i]);
}

TEST(HidppMessage, ParametersBeyondAShortMessageReadAsZero) {
  const std::array<std::uint8_t, 6> s{0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  const auto m = HidppMessage::make_short(s);
  EXPECT_EQ(m.param(2), 0x06);
  EXPECT_EQ(m.param(3), 0);
  EXPECT_EQ(m.param(15), 0);
  // Widening pads with zeros, so parameters read the same before and after.
  const auto l = m.to_long();
  EXPECT_TRUE(l.is_long());
  EXPECT_EQ(l.bytes().size(), 19u);
  EXPECT_EQ(l.param(2), 0x06);
  EXPECT_EQ(l.param(3), 0);
}

TEST(HidppMessage, OnlyExactReportShapesAreHidpp) {
  struct Case {
    std::vector<std::uint8_t> report;
    bool hidpp;
  };
  const std::vector<Case> cases = {
      {{0x10, 1, 2, 3, 4, 5, 6}, true},
      {std::vector<std::uint8_t>(20, 0x11), true},
      {{0x11, 1, 2, 3, 4, 5, 6}, false},  // long id, short length
      {[] {
         std::vector<std::uint8_t> v(20, 0);
         v[0] = 0x10;
         return v;
       }(),
       false},                           // short id, long length
      {{0x20, 1, 2, 3, 4, 5, 6}, false},  // foreign id
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HidppMessage::from_report(c.report).has_value(), c.hidpp) << c.report.size();
  }
}

TEST(HidppMessage, EqualityComparesKindAndSignificantBytes) {
  const std::array<std::uint8_t, 6> s{1, 2, 3, 4, 5, 6};
  EXPECT_EQ(HidppMessage::make_short(s), HidppMessage::make_short(s));
  // Equal input is not enough: a long message built from the same six bytes is still a different
  // message.
  EXPECT_NE(HidppMessage::make_short(s), HidppMessage::make_long(s));
  const std::array<std::uint8_t, 6> other{1, 2, 3, 4, 5, 7};
  EXPECT_NE(HidppMessage::make_short(s), HidppMessage::make_short(other));
}

}  // namespace
}  // namespace quillfen::hidpp

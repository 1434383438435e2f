/*
 * Checks that RgbColor turns into six hex digits and back without loss, and fixes which strings
 * are refused and how the refusal is worded.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/color.hpp"

namespace quillfen::core {
namespace {

// Each channel takes two lower-case digits, padded with zero, so 16 becomes "10" and 0 becomes
// "00".
TEST(Color, ToHex) {
  EXPECT_EQ((color::RgbColor{255, 0, 16}).to_hex(), "ff0010");
  EXPECT_EQ((color::RgbColor{}).to_hex(), "000000");
}

TEST(Color, ParseHexTable) {
  using color::RgbColor;
  struct Case {
    std::string_view in;
    // An empty value means that the input must be refused.
    std::optional<RgbColor> want;
  };
  // Input must be six bytes long. One leading plus is accepted and fills a digit's place, so
  // "+12345" reads as 0x012345.
  const Case cases[] = {
      {"ff8800", RgbColor{255, 136, 0}},
      {"FF8800", RgbColor{255, 136, 0}},
      {"aBcDeF", RgbColor{0xab, 0xcd, 0xef}},
      {"+12345", RgbColor{0x01, 0x23, 0x45}},
      {"ff880", std::nullopt},
      {"ff88001", std::nullopt},
      {"gg0000", std::nullopt},
      {"#ff880", std::nullopt},
      {"#ff8800", std::nullopt},
      {"-12345", std::nullopt},
      {"++1234", std::nullopt},
      {" 12345", std::nullopt},
      {"12345 ", std::nullopt},
      {"\xc3\xa9" "1234", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = RgbColor::parse_hex(c.in);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.in;
    } else {
      // A refusal hands the input back unchanged as its error.
      EXPECT_EQ(got, std::unexpected(std::string(c.in))) << c.in;
    }
  }
}

TEST(Color, HexRoundTrip) {
  // Every red and green value, with blue varying alongside.
  for (unsigned r = 0; r < 256; ++r) {
    for (unsigned g = 0; g < 256; ++g) {
      const color::RgbColor c{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                              static_cast<std::uint8_t>((r * 7 + g * 13) & 0xFF)};
      // Fatal on purpose, as a broken conversion could otherwise report up to 65536 failures.
      ASSERT_EQ(color::RgbColor::parse_hex(c.to_hex()), c) << c.to_hex();
    }
  }
}

// Quotes, backslashes and newlines in the input are escaped, which keeps the message on one line.
TEST(Color, InvalidColorError) {
  EXPECT_EQ(color::invalid_color_error("abc"), R"(invalid RGB color "abc": expected 6 hex digits ("RRGGBB", no '#'))");
  EXPECT_EQ(color::invalid_color_error("#a\"\\\n"),
            R"(invalid RGB color "#a\"\\\n": expected 6 hex digits ("RRGGBB", no '#'))");
}

}  // namespace
}  // namespace quillfen::core

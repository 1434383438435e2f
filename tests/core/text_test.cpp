/*
 * Covers the text helpers: quoting for debug output, UTF-8 checking and repair, trimming, ASCII
 * case, hexadecimal and decimal parsing. The tables work at byte level, since the rules differ
 * between a valid character, a cut-off one and a stray byte. The helpers are tested as independent
 * functions, with debug_quote also used to make failing inputs readable in the test output.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace quillfen::core::text {
namespace {

TEST(DebugQuote, EscapesTable) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string_view("nul\0x", 5), R"("nul\0x")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},            // C1 control
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},  // kept as is
      {"it's", R"("it's")"},
      {"bad\xff", "\"bad\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.out;
  EXPECT_EQ(debug_quote_option(std::nullopt), "None");
  EXPECT_EQ(debug_quote_option(std::string("x")), R"(Some("x"))");
}

TEST(Utf8, StrictValidation) {
  struct Case {
    std::string_view in;
    std::optional<std::size_t> error_at;
  };
  // The offset is where the bad sequence starts, not the byte at which it is found out: in "ok"
  // followed by e2 82 the answer is 2, although the input ends at 4. Everything before the offset
  // is valid.
  const Case cases[] = {
      {"", std::nullopt},
      {"ascii", std::nullopt},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", std::nullopt},
      {"\xf4\x8f\xbf\xbf", std::nullopt},        // U+10FFFF
      {"a\x80", 1},                             // lone continuation
      {"\xc0\xaf", 0},                          // overlong '/'
      {"\xe0\x80\xaf", 0},                      // overlong 3-byte
      {"\xed\xa0\x80", 0},                      // surrogate
      {"\xf4\x90\x80\x80", 0},                  // above U+10FFFF
      {"ok\xe2\x82", 2},                        // truncated
      {"\xf5\x80\x80\x80", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_error_offset(c.in), c.error_at) << debug_quote(c.in);
    // The yes-or-no check must agree with the offset on each input.
    EXPECT_EQ(is_utf8(c.in), !c.error_at.has_value());
  }
}

TEST(Utf8, LossyReplacesMaximalSubparts) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string_view in;
    std::string out;
  };
  // One replacement stands for the longest run that could still have begun a valid character. e2
  // 82 is such a beginning, so both bytes become one U+FFFD. After ed, a0 is not allowed, so ed a0
  // 80 gives three. The byte that breaks a sequence, such as the z, is kept.
  const Case cases[] = {
      {"abc", "abc"},
      {"a\xffz", "a" + r + "z"},
      {"\xe2\x82z", r + "z"},           // truncated 3-byte: one replacement
      {"\xe2\x82", r},
      {"\xed\xa0\x80", r + r + r},       // surrogate: each byte
      {"\xf0\x9f\x98", r},
      {"\x80\x80", r + r},
      {"\xc3\xa9\xc3", "\xc3\xa9" + r},
  };
  for (const auto& c : cases) EXPECT_EQ(lossy_utf8(c.in), c.out) << debug_quote(c.in);
  // Raw bytes go through the span overload and must follow the same rule.
  const std::uint8_t raw[] = {'h', 0xff, 'i'};
  EXPECT_EQ(lossy_utf8(std::span<const std::uint8_t>(raw)), "h" + r + "i");
}

TEST(Trim, UnicodeWhiteSpace) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // White space is judged by whole Unicode characters, so the two bytes of U+00A0 are removed
  // together. Inner blanks stay, and an input of nothing but blanks becomes empty.
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\n x y \r\v\f", "x y"},
      {"\xc2\xa0nbsp\xc2\xa0", "nbsp"},
      {"\xe3\x80\x80ideo\xe2\x80\xa8", "ideo"},
      {"\xe2\x80\x8bzwsp", "\xe2\x80\x8bzwsp"},  // U+200B is not White_Space
      {"x\xe2\x80\x8a", "x"},                    // U+200A is
      {"\xc2\x85x\xc2\x85", "x"},
      {"\xff ", "\xff"},                          // invalid bytes stop trimming
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << debug_quote(c.in);
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(AsciiCase, FoldsOnlyAscii) {
  // Bytes outside ASCII pass through untouched, so the upper-case c3 89 keeps its case and,
  // further down, does not equal the lower-case c3 a9.
  EXPECT_EQ(to_ascii_lower("MiXeD-\xc3\x89"), "mixed-\xc3\x89");
  EXPECT_EQ(to_ascii_upper("mixed-\xc3\xa9"), "MIXED-\xc3\xa9");
  EXPECT_TRUE(eq_ignore_ascii_case("Bolt", "bOLT"));
  EXPECT_FALSE(eq_ignore_ascii_case("\xc3\xa9", "\xc3\x89"));
  EXPECT_FALSE(eq_ignore_ascii_case("ab", "abc"));
}

TEST(Hex, FixedWidths) {
  EXPECT_EQ(hex2(0), "0x00");
  EXPECT_EQ(hex2(0xab), "0xab");
  // The width is padded with zeros: 46d has three digits and becomes 0x046d.
  EXPECT_EQ(hex4(0x46d), "0x046d");
  EXPECT_EQ(hex4(0xffff), "0xffff");
}

TEST(ParseDecimal, Table) {
  struct Case {
    std::string_view in;
    PlusSign plus;
    std::expected<std::int64_t, ParseIntError> want;
  };
  using E = ParseIntError;
  const auto err = [](E e) { return std::unexpected(e); };
  // A plus sign is taken only on request and a minus without asking, but at most one sign may
  // appear and a digit must follow. INT64_MIN parses although its magnitude is one more than
  // INT64_MAX, so reading the digits as a positive value and negating it afterwards would
  // overflow.
  const Case cases[] = {
      {"0", PlusSign::Reject, 0},
      {"42", PlusSign::Reject, 42},
      {"+42", PlusSign::Reject, err(E::InvalidDigit)},
      {"+42", PlusSign::Accept, 42},
      {"++42", PlusSign::Accept, err(E::InvalidDigit)},
      {"+", PlusSign::Accept, err(E::InvalidDigit)},
      {"", PlusSign::Accept, err(E::Empty)},
      {" 1", PlusSign::Reject, err(E::InvalidDigit)},
      {"1 ", PlusSign::Reject, err(E::InvalidDigit)},
      {"1_000", PlusSign::Reject, err(E::InvalidDigit)},
      {"-7", PlusSign::Reject, -7},
      {"-", PlusSign::Reject, err(E::InvalidDigit)},
      {"+-1", PlusSign::Accept, err(E::InvalidDigit)},
      {"9223372036854775807", PlusSign::Reject, INT64_MAX},
      {"9223372036854775808", PlusSign::Reject, err(E::PosOverflow)},
      {"-9223372036854775808", PlusSign::Reject, INT64_MIN},
      {"-9223372036854775809", PlusSign::Reject, err(E::NegOverflow)},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal<std::int64_t>(c.in, c.plus), c.want) << c.in;

  // The limits come from the requested type, so 255 fits a std::uint8_t and 256 overflows.
  EXPECT_EQ(parse_decimal<std::uint8_t>("255"), 255);
  EXPECT_EQ(parse_decimal<std::uint8_t>("256"), std::unexpected(E::PosOverflow));
  // For an unsigned type the minus is an invalid character, not an overflow below zero.
  EXPECT_EQ(parse_decimal<std::uint16_t>("-1"), std::unexpected(E::InvalidDigit));
  EXPECT_EQ(parse_decimal<std::int8_t>("-128"), -128);
  EXPECT_EQ(parse_decimal<std::int8_t>("-129"), std::unexpected(E::NegOverflow));
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_decimal<std::uint64_t>("18446744073709551616"), std::unexpected(E::PosOverflow));
  EXPECT_EQ(to_string(E::InvalidDigit), "invalid digit found in string");
}

}  // namespace
}  // namespace quillfen::core::text

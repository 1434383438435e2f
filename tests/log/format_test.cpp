/*
 * Pins the exact text that the log formatters produce, from timestamps and single values up to a
 * whole line. The coloured form of a line is held against the plain one after its escapes are
 * stripped. The sink is checked against format_line itself, so a change of layout shows in the
 * literal strings of the plain-line tests and not there.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "log/format.hpp"
#include "log/stderr_sink.hpp"
#include "log/utc.hpp"

namespace quillfen::log {
namespace {

using namespace std::chrono;

using testing::at;

TEST(Rfc3339, UtcWithMicroseconds) {
  struct Case {
    system_clock::time_point t;
    const char* text;
  } cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000000Z"},
      {at(2026, 12, 14, 10, 11, 12, 123456), "2026-12-14T10:11:12.123456Z"},
      {at(2028, 2, 29, 23, 59, 59, 999999), "2028-02-29T23:59:59.999999Z"},
      // Sub-microsecond parts are cut, never rounded into the next second.
      {at(2026, 1, 1, 0, 0, 0) + nanoseconds{999}, "2026-01-01T00:00:00.000000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_utc(c.t), c.text);
}

// Spaces, equals signs, quotes and control characters force quotes, since they would blur where a
// value ends; colons do not. The largest unsigned value, 2^64 - 1, must print as
// 18446744073709551615, not as -1.
TEST(FormatValue, QuotesOnlyWhatWouldBeAmbiguous) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value{std::string("hidraw3")}, "hidraw3"},
      {Value{std::string("receiver:abc:slot:1")}, "receiver:abc:slot:1"},
      {Value{std::string("shutdown signal")}, "\"shutdown signal\""},
      {Value{std::string()}, "\"\""},
      {Value{std::string("a=b")}, "\"a=b\""},
      {Value{std::string("say \"hi\"\\")}, "\"say \\\"hi\\\"\\\\\""},
      {Value{std::string("two\nlines\r\t")}, "\"two\\nlines\\r\\t\""},
      {Value{std::string("bell\x07")}, "\"bell\\u{7}\""},
      {Value{std::int64_t{-42}}, "-42"},
      {Value{std::uint64_t{18446744073709551615u}}, "18446744073709551615"},
      {Value{true}, "true"},
      {Value{2.5}, "2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_value(c.v), c.text);
}

Event sample() {
  return Event{Level::Warn,
               "quillfen_agent::logging",
               "agent log file unavailable — logging to stderr only",
               {Field("error", "could not resolve a home directory"), Field("n", 3)},
               at(2026, 12, 14, 10, 11, 12, 5)};
}

// Drops each escape from ESC to the next m, the end of a colour sequence. The inner loop stops on
// the m and the outer ++i steps over it, so ESC[33m WARN becomes a space and WARN.
std::string strip_ansi(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

TEST(FormatLine, PlainLineCarriesEverythingInOrder) {
  EXPECT_EQ(format_line(sample(), false),
            "2026-12-14T10:11:12.000005Z  WARN quillfen_agent::logging: agent log file unavailable — "
            "logging to stderr only error=\"could not resolve a home directory\" n=3\n");
}

TEST(FormatLine, ColouredLineIsThePlainLinePlusEscapes) {
  auto coloured = format_line(sample(), true);
  // The colour starts before the padding space, so it covers the whole five-wide column.
  EXPECT_NE(coloured.find("\x1b[33m WARN"), std::string::npos) << coloured;
  EXPECT_EQ(strip_ansi(coloured), format_line(sample(), false));
}

TEST(FormatLine, LevelColumnIsFiveWide) {
  for (auto [level, text] : {std::pair{Level::Error, "ERROR"}, std::pair{Level::Info, " INFO"},
                             std::pair{Level::Trace, "TRACE"}}) {
    Event e{level, "t", "m", {}, system_clock::time_point{}};
    EXPECT_EQ(format_line(e, false), std::string("1970-01-01T00:00:00.000000Z ") + text + " t: m\n");
  }
}

TEST(AnsiFromEnv, OnlyANonEmptyNoColorTurnsColoursOff) {
  EXPECT_TRUE(ansi_from_env(nullptr));
  EXPECT_TRUE(ansi_from_env(""));
  EXPECT_FALSE(ansi_from_env("1"));
  // Even 0 turns colours off: the value is not read as a yes or no.
  EXPECT_FALSE(ansi_from_env("0"));
}

TEST(StderrSink, WritesOneWholeLinePerEvent) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  for (bool ansi : {false, true}) {
    // Both passes write to the same descriptor, so the sink must leave it open when destroyed
    // after the first.
    StderrSink sink(ansi, fds[1]);
    sink.write(sample());
    std::string expected = format_line(sample(), ansi);
    // Sixteen spare bytes make surplus output show up as a mismatch instead of staying unread in
    // the pipe.
    std::string got(expected.size() + 16, '\0');
    auto n = ::read(fds[0], got.data(), got.size());
    ASSERT_GT(n, 0);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, expected);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(OsErrorText, NamesTheErrorAndItsNumber) {
  EXPECT_EQ(os_error_text(ENOTDIR), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace quillfen::log

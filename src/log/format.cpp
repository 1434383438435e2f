/*
 * Turns events into single text lines and writes bytes to a descriptor. `format_line` joins
 * timestamp, level, target and message, then adds each field through `format_value`, which quotes
 * only those strings that would blur where a value begins or ends. The functions share no state,
 * so threads may call them at the same time.
 */
#include "log/format.hpp"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include <fmt/format.h>

namespace quillfen::log {

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down rather than towards zero, so a time before 1970 still gets a time of day from
  // 00:00:00 upwards.
  auto us = floor<microseconds>(t);
  auto day = floor<days>(us);
  year_month_day ymd{day};
  hh_mm_ss hms{us - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                     hms.subseconds().count());
}

namespace {

bool needs_quotes(std::string_view s) {
  // An empty value is shown as \"\", so that it does not look like a missing one.
  if (s.empty()) return true;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Up to 0x20 covers the space and the control characters. Bytes from 0x80 up pass, so UTF-8
    // text alone does not cause quoting.
    if (c <= 0x20 || c == 0x7f || c == '"' || c == '\\' || c == '=') return true;
  }
  return false;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    // Unsigned, because where char is signed a UTF-8 byte would be negative and pass the test for
    // control characters below.
    auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

}  // namespace

std::string format_value(const Value& value) {
  if (const auto* s = std::get_if<std::string>(&value)) {
    return needs_quotes(*s) ? quote(*s) : *s;
  }
  return to_text(value);
}

std::string format_line(const Event& event, bool ansi) {
  std::string line;
  // An estimate that saves reallocations; a longer line still grows as needed.
  line.reserve(64 + event.target.size() + event.message.size() + 24 * event.fields.size());
  auto styled = [&](std::string_view style, std::string_view text) {
    if (ansi) line += style;
    line += text;
    if (ansi) line += kReset;
  };
  styled(kDim, rfc3339_utc(event.time));
  line.push_back(' ');
  // Padded to five characters so that targets line up: INFO gains a leading space, ERROR none.
  styled(level_colour(event.level), fmt::format("{:>5}", to_string(event.level)));
  line.push_back(' ');
  if (ansi) line += kDim;
  line += event.target;
  line.push_back(':');
  if (ansi) line += kReset;
  line.push_back(' ');
  line += event.message;
  for (const auto& f : event.fields) {
    line.push_back(' ');
    styled(kItalic, f.name);
    styled(kDim, "=");
    line += format_value(f.value);
  }
  line.push_back('\n');
  return line;
}

std::string os_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be in `buf`.
  const char* text = strerror_r(err, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, err);
}

bool write_all(int fd, std::string_view data) noexcept {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // Interrupted before any byte was written, so the same data is tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // After a short write only the rest remains: if 4 of 10 bytes went out, the next call gets the
    // last 6.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace quillfen::log

/*
 * Turns two raw values into log text with no shared state. A wait status is tested for exit,
 * signal and stop in turn, and the first match picks the wording. A duration is cut by integer
 * division into a whole part and a fraction, so no floating-point rounding enters.
 */
#include "agent/process/status.hpp"

#include <cstring>
#include <string_view>
#include <sys/wait.h>

#include <fmt/format.h>

namespace quillfen::agent::process {

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int sig = WTERMSIG(status);
    std::string out = fmt::format("signal: {}", sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) out += fmt::format(" (SIG{})", abbrev);
    if (WCOREDUMP(status)) out += " (core dumped)";
    return out;
  }
  if (WIFSTOPPED(status)) return fmt::format("stopped (not terminated) by signal: {}", WSTOPSIG(status));
  return fmt::format("unrecognised wait status: {} {:#x}", status, status);
}

std::string duration_text(std::chrono::nanoseconds d) {
  using u64 = unsigned long long;
  // A negative duration counts as zero and prints as "0ns".
  const u64 ns = d.count() < 0 ? 0 : static_cast<u64>(d.count());
  u64 whole = 0;
  u64 frac = 0;
  int digits = 0;
  std::string_view unit;
  if (ns >= 1'000'000'000ULL) {
    whole = ns / 1'000'000'000ULL, frac = ns % 1'000'000'000ULL, digits = 9, unit = "s";
  } else if (ns >= 1'000'000ULL) {
    whole = ns / 1'000'000ULL, frac = ns % 1'000'000ULL, digits = 6, unit = "ms";
  } else if (ns >= 1'000ULL) {
    whole = ns / 1'000ULL, frac = ns % 1'000ULL, digits = 3, unit = "µs";
  } else {
    return fmt::format("{}ns", ns);
  }
  if (frac == 0) return fmt::format("{}{}", whole, unit);
  // Padding to the unit's width keeps the leading zeros: 1'050'000 ns gives whole 1 and frac
  // 50000, padded to "050000", so the text is "1.05ms". The trim loop stops because frac is not
  // zero here.
  std::string f = fmt::format("{:0{}}", frac, digits);
  while (f.back() == '0') f.pop_back();
  return fmt::format("{}.{}{}", whole, f, unit);
}

}  // namespace quillfen::agent::process

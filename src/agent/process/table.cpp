/*
 * Builds process records from the small text files and the exe link under a proc directory. Both
 * read_process and snapshot fetch the boot time first and hand it to read_dir, which adds the
 * start ticks that parse_stat finds; a snapshot reads it once for all its entries. A process
 * counts as present when its stat file can be read, and other details that fail keep their
 * defaults. The parsers take plain text and the root is a parameter, so prepared files work as
 * well as the live table.
 */
#include "agent/process/table.hpp"

#include <cerrno>
#include <charconv>
#include <unistd.h>

#include "core/files.hpp"
#include "core/text.hpp"

namespace quillfen::agent::process {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDeleted = " (deleted)";

std::optional<std::uint64_t> boot_time(const fs::path& proc) {
  auto text = core::files::read_file(proc / "stat");
  if (!text) return std::nullopt;
  return parse_btime(*text);
}

std::optional<uid_t> real_uid(const fs::path& dir) {
  auto text = core::files::read_file(dir / "status");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.starts_with("Uid:")) continue;
    line.remove_prefix(4);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    // The line lists the real, effective, saved and filesystem ids in that order, so the first
    // number is the one wanted.
    auto end = line.find_first_of("\t ");
    auto v = core::text::parse_decimal<uid_t>(line.substr(0, end));
    if (v) return *v;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<ProcessInfo> read_dir(pid_t pid, const fs::path& dir, std::optional<std::uint64_t> btime) {
  auto stat = core::files::read_file(dir / "stat");
  if (!stat) return std::nullopt;
  ProcessInfo info;
  info.pid = pid;
  // A line that does not parse still yields a record, with an empty name and no start time.
  if (auto fields = parse_stat(*stat)) {
    info.name = std::move(fields->name);
    long ticks = ::sysconf(_SC_CLK_TCK);
    // Integer division drops the part second: boot time 1000, 100 ticks a second and 250 start
    // ticks give 1002.
    if (btime && ticks > 0) info.started_at = *btime + fields->start_ticks / static_cast<std::uint64_t>(ticks);
  }
  info.uid = real_uid(dir);
  // The link cannot be read for kernel threads or, without enough rights, for other users'
  // processes; exe then stays unset.
  std::error_code ec;
  auto exe = fs::read_symlink(dir / "exe", ec);
  if (!ec) {
    std::string s = exe.string();
    if (s.ends_with(kDeleted)) {
      s.resize(s.size() - kDeleted.size());
      info.exe_deleted = true;
    }
    info.exe = fs::path(std::move(s));
  }
  return info;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  auto parts = [](const fs::path& p) {
    std::vector<std::string> out;
    bool first = true;
    for (const auto& part : p) {
      const auto& s = part.native();
      // A trailing slash yields an empty part, which is dropped. A leading "." is kept, so "./a"
      // differs from "a", while "a/./b" equals "a/b".
      if (s.empty() || (s == "." && !first)) continue;
      out.push_back(s);
      first = false;
    }
    return out;
  };
  return parts(a) == parts(b);
}

std::optional<StatFields> parse_stat(std::string_view line) {
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  StatFields out;
  out.name = std::string(line.substr(open + 1, close - open - 1));
  // After ")": field 3 (state) onwards; field 22 is the 20th of those.
  std::string_view rest = line.substr(close + 1);
  int field = 2;
  while (!rest.empty()) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) break;
    auto end = rest.find_first_of(" \n");
    std::string_view word = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (++field == 22) {
      auto v = core::text::parse_decimal<std::uint64_t>(word);
      if (!v) return std::nullopt;
      out.start_ticks = *v;
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> parse_btime(std::string_view proc_stat) {
  while (!proc_stat.empty()) {
    auto nl = proc_stat.find('\n');
    std::string_view line = proc_stat.substr(0, nl);
    proc_stat = nl == std::string_view::npos ? std::string_view{} : proc_stat.substr(nl + 1);
    if (line.starts_with("btime ")) {
      auto v = core::text::parse_decimal<std::uint64_t>(core::text::trim(line.substr(6)));
      if (v) return *v;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<ProcessInfo> read_process(pid_t pid, const fs::path& proc) {
  if (pid <= 0) return std::nullopt;
  return read_dir(pid, proc / std::to_string(pid), boot_time(proc));
}

std::vector<ProcessInfo> snapshot(const fs::path& proc) {
  std::vector<ProcessInfo> out;
  auto btime = boot_time(proc);
  std::error_code ec;
  // A failed open or step ends the walk, and the records gathered so far are returned.
  for (fs::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    auto pid = core::text::parse_decimal<pid_t>(name);
    // Entries such as "self" are not process ids.
    if (!pid || *pid <= 0) continue;
    if (auto info = read_dir(*pid, it->path(), btime)) out.push_back(std::move(*info));
  }
  return out;
}

}  // namespace quillfen::agent::process

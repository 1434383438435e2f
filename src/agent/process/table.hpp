// The process table as /proc shows it: for each process its id, real uid,
// kernel name, executable path and start time. Read afresh for every
// decision: processes end and ids are reused at any moment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace quillfen::agent::process {

struct ProcessInfo {
  pid_t pid = 0;
  std::optional<uid_t> uid;  // real uid
  std::string name;          // the kernel's command name (at most 15 bytes)
  // The "exe" link's target, when readable. A process whose file was
  // replaced (an update renames a new file over it) reads "<path> (deleted)";
  // the suffix is cut here, so it still compares equal to its path.
  std::optional<std::filesystem::path> exe;
  bool exe_deleted = false;
  // Whole seconds since the Unix epoch: boot time plus the start in ticks.
  std::optional<std::uint64_t> started_at;
};

// The fields of a /proc/<pid>/stat line that we use: the command name
// between the first '(' and the last ')' (it may hold either), and field 22,
// the start time in clock ticks after boot, counted after the last ')'.
struct StatFields {
  std::string name;
  std::uint64_t start_ticks = 0;
};
std::optional<StatFields> parse_stat(std::string_view line);

// "btime" of /proc/stat: the boot time in seconds since the Unix epoch.
std::optional<std::uint64_t> parse_btime(std::string_view proc_stat);

// The process with this id now, or none when there is none.
std::optional<ProcessInfo> read_process(pid_t pid, const std::filesystem::path& proc = "/proc");

// Paths equal component by component ("a//b/" equals "a/b"); nothing is
// resolved.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// Every process now (those that vanish while the table is read are left out).
std::vector<ProcessInfo> snapshot(const std::filesystem::path& proc = "/proc");

}  // namespace quillfen::agent::process

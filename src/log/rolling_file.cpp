/*
 * Appends log lines to one file per UTC day and limits how many such files stay in the directory.
 * Opening works out today's path, prunes old files, opens the file and stores the next midnight.
 * Each line then checks the clock against that midnight under the mutex and, once it is reached,
 * goes through the same prune-and-open path before being appended. A failed first open is returned
 * to the caller, while trouble in pruning or at a rollover goes to the diagnostic output and
 * logging carries on.
 */
#include "log/rolling_file.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "log/format.hpp"

namespace quillfen::log {

namespace {

using std::chrono::system_clock;
using TimePoint = system_clock::time_point;

constexpr std::string_view kPrefix = "agent.";
constexpr std::string_view kSuffix = ".log";

// Strictly later than `now`: 23:59 on 2026-12-14 gives 00:00 on 2026-12-15, and exactly 00:00
// gives the midnight a day later.
TimePoint next_midnight(TimePoint now) {
  return std::chrono::floor<std::chrono::days>(now) + std::chrono::days{1};
}

TimePoint clock_now(const RollingFileOptions& o) { return o.now ? o.now() : system_clock::now(); }

void diagnose(const RollingFileOptions& o, std::string_view text) {
  if (o.diagnostic) {
    o.diagnostic(text);
    return;
  }
  std::string line(text);
  line.push_back('\n');
  (void)write_all(STDERR_FILENO, line);
}

std::string join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// Callers pass two or four characters, so the value stays within 9999 and cannot overflow. Signs
// and spaces are refused.
std::optional<unsigned> digits(std::string_view s) {
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

}  // namespace

std::string log_file_name(TimePoint t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("agent.{:04}-{:02}-{:02}.log", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::optional<std::chrono::sys_days> log_file_date(std::string_view name) {
  // "agent." + "YYYY-MM-DD" + ".log"
  if (name.size() != kPrefix.size() + 10 + kSuffix.size()) return std::nullopt;
  // The size test above fixes the length at 20, which keeps the substr calls and indexes below in
  // range.
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  auto date = name.substr(kPrefix.size(), 10);
  if (date[4] != '-' || date[7] != '-') return std::nullopt;
  auto y = digits(date.substr(0, 4));
  auto m = digits(date.substr(5, 2));
  auto d = digits(date.substr(8, 2));
  if (!y || !m || !d) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(*y)}, std::chrono::month{*m},
                                  std::chrono::day{*d}};
  // Digits alone would let through month 13 or 2026-02-30.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd};
}

std::expected<void, std::string> create_private_dirs(const std::string& path) {
  if (path.empty()) return std::unexpected(os_error_text(ENOENT));
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/var/log" yields "/var", then, at npos, the
    // whole path. Prefixes ending in a slash, from doubled or trailing ones, are skipped.
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (prefix.empty() || prefix.back() == '/') continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    struct stat st {};
    // An existing directory is fine, also one another process has just made; stat follows links,
    // so a link to a directory passes too.
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      err = ENOTDIR;
    }
    return std::unexpected(os_error_text(err));
  }
  return {};
}

std::optional<TimePoint> statx_birth_time(int dir_fd, const char* name) {
  struct statx stx {};
  if (::statx(dir_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &stx) != 0) return std::nullopt;
  // statx can succeed without supplying a birth time; only the returned mask tells.
  if ((stx.stx_mask & STATX_BTIME) == 0) return std::nullopt;
  auto since_epoch = std::chrono::seconds{stx.stx_btime.tv_sec} +
                     std::chrono::nanoseconds{stx.stx_btime.tv_nsec};
  return TimePoint{std::chrono::duration_cast<system_clock::duration>(since_epoch)};
}

void RollingFile::prune(const RollingFileOptions& o) {
  DIR* dir = ::opendir(o.directory.c_str());
  if (dir == nullptr) {
    diagnose(o, "Error reading the log directory/files: " + os_error_text(errno));
    return;
  }
  struct Candidate {
    TimePoint age;
    std::string name;
  };
  std::vector<Candidate> candidates;
  int dfd = ::dirfd(dir);
  for (;;) {
    // readdir returns null both at the end and on error, so errno must be cleared first to tell
    // them apart.
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        diagnose(o, "Error reading the log directory/files: " + os_error_text(errno));
        ::closedir(dir);
        return;
      }
      break;
    }
    // Only our own daily files count; every other file is left alone.
    auto day = log_file_date(entry->d_name);
    if (!day) continue;
    struct stat st {};
    if (::fstatat(dfd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    auto born = o.birth_time ? o.birth_time(dfd, entry->d_name) : statx_birth_time(dfd, entry->d_name);
    // Without a birth time, the midnight of the date in the name serves as the age.
    candidates.push_back({born ? *born : TimePoint{*day}, entry->d_name});
  }
  // Leaves room for the file about to be opened: with max_files 7 and 9 candidates, keep is 6 and
  // the 3 oldest go.
  std::size_t keep = o.max_files > 0 ? o.max_files - 1 : 0;
  if (candidates.size() > keep) {
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
      return a.age != b.age ? a.age < b.age : a.name < b.name;
    });
    std::size_t excess = candidates.size() - keep;
    for (std::size_t i = 0; i < excess; ++i) {
      if (::unlinkat(dfd, candidates[i].name.c_str(), 0) != 0) {
        diagnose(o, fmt::format("Failed to remove old log file {}: {}", join(o.directory, candidates[i].name),
                                os_error_text(errno)));
      }
    }
  }
  ::closedir(dir);
}

std::expected<int, std::string> RollingFile::open_file(const RollingFileOptions& o,
                                                       const std::string& path) {
  auto try_open = [&]() -> std::expected<int, std::string> {
    // O_NONBLOCK keeps a FIFO planted under our name from blocking the open.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                    0600);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    struct stat st {};
    // Checks the opened descriptor, not the path, so the answer holds for the very file that will
    // be written. A FIFO with a reader gets past the open and is turned away here.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(std::string("not a regular file"));
    }
    // Non-blocking mode was needed just for the open; later writes should block normally.
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
  };
  prune(o);
  auto fd = try_open();
  if (fd) return *fd;
  // Reached after any failed open. If the directory already exists this changes nothing, and the
  // second attempt supplies the error to report.
  if (auto made = create_private_dirs(o.directory); !made) {
    return std::unexpected("failed to create log directory: " + made.error());
  }
  fd = try_open();
  if (fd) return *fd;
  return std::unexpected("failed to create log file: " + fd.error());
}

std::expected<std::shared_ptr<RollingFile>, std::string> RollingFile::open(RollingFileOptions options) {
  // One clock reading serves both the file name and the rollover time, so a midnight passing in
  // between cannot make them disagree.
  auto now = clock_now(options);
  auto path = join(options.directory, log_file_name(now));
  auto fd = open_file(options, path);
  if (!fd) return std::unexpected(fd.error());
  return std::make_shared<RollingFile>(Private{}, std::move(options), *fd, std::move(path),
                                       next_midnight(now));
}

RollingFile::RollingFile(Private, RollingFileOptions options, int fd, std::string path,
                         TimePoint next_rollover)
    : options_(std::move(options)), fd_(fd), path_(std::move(path)), next_rollover_(next_rollover) {}

RollingFile::~RollingFile() { ::close(fd_); }

void RollingFile::write(const Event& event) { write_line(format_line(event, false)); }

void RollingFile::write_line(std::string_view line) {
  std::lock_guard lock(mutex_);
  auto now = clock_now(options_);
  if (now >= next_rollover_) {
    // On failure the previous file goes on until the next midnight's try.
    next_rollover_ = next_midnight(now);
    auto path = join(options_.directory, log_file_name(now));
    // The old descriptor is closed only once the new one is open, so `fd_` stays usable if this
    // fails.
    if (auto fd = open_file(options_, path)) {
      ::close(fd_);
      fd_ = *fd;
      path_ = std::move(path);
    } else {
      // Runs with `mutex_` held, as does pruning during a rollover, so the diagnostic callback
      // must not write to this same object.
      diagnose(options_, "Couldn't create writer for logs: " + fd.error());
    }
  }
  (void)write_all(fd_, line);
}

std::string RollingFile::current_path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

}  // namespace quillfen::log

// The daily log file: "agent.YYYY-MM-DD.log" (UTC date) in a given
// directory, a new file from every UTC midnight, old files pruned whenever a
// file is opened. Lines are written synchronously, each with one write.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace quillfen::log {

// At most this many daily files remain after a file is opened.
inline constexpr std::size_t kMaxLogFiles = 7;

// "agent.2026-12-14.log" for the UTC day of `t`.
std::string log_file_name(std::chrono::system_clock::time_point t);

// The day a name of exactly that form carries; none for any other name
// (so "agent-notes.log" is never one of ours).
std::optional<std::chrono::sys_days> log_file_date(std::string_view name);

// Creates `path` and every missing parent, each new one with mode 0700.
// Existing directories keep their mode. The error is the system's text.
std::expected<void, std::string> create_private_dirs(const std::string& path);

// The file's creation time, when the file system reports one.
std::optional<std::chrono::system_clock::time_point> statx_birth_time(int dir_fd,
                                                                       const char* name);

struct RollingFileOptions {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using BirthTime =
      std::function<std::optional<std::chrono::system_clock::time_point>(int dir_fd, const char* name)>;
  using Diagnostic = std::function<void(std::string_view)>;

  std::string directory;
  std::size_t max_files = kMaxLogFiles;
  Clock now;              // empty: the system clock
  BirthTime birth_time;   // empty: statx_birth_time
  Diagnostic diagnostic;  // empty: a line on standard error (bypasses the facade)
};

class RollingFile final : public Sink {
 public:
  // Prunes and opens today's file. The error reads "failed to create log
  // directory: ..." or "failed to create log file: ...".
  static std::expected<std::shared_ptr<RollingFile>, std::string> open(RollingFileOptions options);

  ~RollingFile() override;
  RollingFile(const RollingFile&) = delete;
  RollingFile& operator=(const RollingFile&) = delete;

  void write(const Event& event) override;
  // Rolls over when the clock has reached the next UTC midnight, then
  // appends `line` (which ends in '\n') to the current file.
  void write_line(std::string_view line);

  // The path of the file lines go to now.
  std::string current_path() const;

 private:
  struct Private {};

 public:
  RollingFile(Private, RollingFileOptions options, int fd, std::string path,
              std::chrono::system_clock::time_point next_rollover);

 private:
  static std::expected<int, std::string> open_file(const RollingFileOptions& options,
                                                   const std::string& path);
  static void prune(const RollingFileOptions& options);

  RollingFileOptions options_;
  mutable std::mutex mutex_;
  int fd_;
  std::string path_;
  std::chrono::system_clock::time_point next_rollover_;
};

}  // namespace quillfen::log

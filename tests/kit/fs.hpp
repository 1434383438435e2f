// Temporary directories and small file helpers for tests.
#pragma once

#include <chrono>

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "kit/waits.hpp"

namespace quillfen::kit {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "quillfen-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const noexcept { return path_; }
  // path() + "/" + name (no file is created).
  std::string operator/(std::string_view name) const;

 private:
  std::string path_;
};

// Whole-file helpers; each throws std::runtime_error on failure.
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content, mode_t mode = 0644);
// Creates the directory and its parents (0755 unless given).
void make_dirs(const std::string& path, mode_t mode = 0755);

// The permission bits (st_mode & 07777) of the path itself (symlinks not
// followed); -1 when it does not exist.
int file_mode(const std::string& path);
bool exists(const std::string& path);
// Waits, through inotify on its directory, until something is created or
// renamed into place at `path`; false when `timeout` passed first.
bool wait_for_file(const std::string& path, std::chrono::milliseconds timeout = kProcessWait);
// The names in a directory, sorted, without "." and "..".
std::vector<std::string> list_dir(const std::string& path);

// Lines of a text, without their '\n'.
std::vector<std::string> lines(std::string_view text);

}  // namespace quillfen::kit

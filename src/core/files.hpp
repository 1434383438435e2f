// Whole-file reads and atomic whole-file replacement, without logging:
// callers decide what a failure means to them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/io_error.hpp"

namespace quillfen::core::files {

struct ReadOptions {
  bool no_follow = false;     // a symlink at the path is an error (O_NOFOLLOW)
  bool regular_only = false;  // anything but a regular file is an error
};

// The file's bytes, read until end of file (so /proc files, which report a
// size of 0, read whole).
std::expected<std::string, IoError> read_file(const std::filesystem::path& path, ReadOptions options = {});
// The file as UTF-8 text; invalid UTF-8 is an error.
std::expected<std::string, IoError> read_utf8(const std::filesystem::path& path);

// The steps of a replacement, in order, for tests that fail or end a
// process after each of them.
enum class ReplaceStep : std::uint8_t {
  Directory,
  TempCreated,
  ModeCopied,
  PartWritten,
  Written,
  Flushed,
  Renamed,
  DirectoryFlushed,
};

struct ReplaceOptions {
  mode_t mode = 0600;  // of a new temporary file, before the umask
  // The temporary file's name beside the target; a stale one is removed
  // first. Empty: a fresh ".<name>.XXXXXX".
  std::string temp_name;
  bool copy_target_mode = false;  // an existing regular target's mode and owner carry over
  bool sync_directory = false;    // fsync the directory after the rename and after a clean-up
  std::function<void(ReplaceStep)> on_step;
};

struct ReplaceError {
  // What failed ("create temporary file", "fsync"); empty where `error`
  // says it alone (creating the directories).
  std::string_view step;
  IoError error;
};

// Writes `text` to a temporary file beside `path` (creating missing
// directories 0700), fsyncs it and renames it over `path`, so that `path`
// holds the old bytes or the new ones, never part of them. A failure
// removes the temporary file again.
std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view text,
                                               const ReplaceOptions& options = {});

}  // namespace quillfen::core::files

/*
 * Reads whole files and replaces them atomically through POSIX descriptors. A replacement opens
 * the parent directory once and does everything else relative to that descriptor: create a
 * temporary file, copy the mode if asked, write, flush, close, rename. The order is what protects
 * the target, which stays untouched until the complete new content has been flushed. Failures
 * between creation and rename go through a clean-up that unlinks the temporary file.
 */
#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace quillfen::core::files {

std::expected<std::string, IoError> read_file(const std::filesystem::path& path, ReadOptions options) {
  const int flags = O_RDONLY | O_CLOEXEC | (options.no_follow ? O_NOFOLLOW : 0);
  const UniqueFd fd(::open(path.c_str(), flags));
  if (!fd) return std::unexpected(IoError::from_errno(errno));
  if (options.regular_only) {
    // The check uses the open descriptor, so it judges the very file that is read even if the path
    // is replaced meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(IoError::custom(std::errc::invalid_argument, "not a regular file"));
  }
  std::string text;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  return text;
}

std::expected<std::string, IoError> read_utf8(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return bytes;
  if (!text::is_utf8(*bytes)) {
    return std::unexpected(IoError::custom(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8"));
  }
  return bytes;
}

namespace {

// For `config.toml` this gives a name such as `.config.toml.aB3xY9`. Uniqueness is not promised;
// the caller creates with `O_EXCL` and draws again on a clash.
std::string random_temp_name(const std::string& file) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
  std::string name = "." + file + ".";
  for (int i = 0; i < 6; ++i) name += alphabet[pick(rng)];
  return name;
}

int retry_fsync(int fd) {
  int r;
  do {
    r = ::fsync(fd);
  } while (r != 0 && errno == EINTR);
  return r;
}

// For failures with no temporary file to remove: before it is created, or after the rename has
// consumed it.
std::unexpected<ReplaceError> failed(std::string_view step, int err) {
  return std::unexpected(ReplaceError{step, IoError::from_errno(err)});
}

}  // namespace

std::expected<void, ReplaceError> replace_file(const std::filesystem::path& path, std::string_view text,
                                               const ReplaceOptions& options) {
  auto reached = [&](ReplaceStep step) {
    if (options.on_step) options.on_step(step);
  };
  const std::filesystem::path parent = path.parent_path();
  if (auto made = paths::create_private_dirs(parent); !made) {
    return std::unexpected(ReplaceError{{}, std::move(made.error())});
  }
  reached(ReplaceStep::Directory);
  const std::string file = path.filename().string();
  // A path ending in a slash has no file name and cannot be a target.
  if (file.empty()) return failed("split path", EISDIR);
  const UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return failed("open directory", errno);

  // `O_EXCL` makes creation fail if the name exists, even as a symlink, so no existing file is
  // ever written through the temporary name.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  std::string tmp;
  UniqueFd out;
  if (!options.temp_name.empty()) {
    tmp = options.temp_name;
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    out.reset(::openat(dir.get(), tmp.c_str(), kCreate, options.mode));
    if (!out) return failed("create temporary file", errno);
  } else {
    for (;;) {
      tmp = random_temp_name(file);
      out.reset(::openat(dir.get(), tmp.c_str(), kCreate, options.mode));
      if (out) break;
      if (errno != EEXIST) return failed("create temporary file", errno);
    }
  }
  // Any failure from here on takes the temporary file away again.
  auto fail = [&](std::string_view step, IoError error) -> std::expected<void, ReplaceError> {
    if (::unlinkat(dir.get(), tmp.c_str(), 0) == 0 && options.sync_directory) (void)retry_fsync(dir.get());
    return std::unexpected(ReplaceError{step, std::move(error)});
  };
  // `errno` is passed by value at the call, before the unlink in `fail` can overwrite it.
  auto fail_errno = [&](std::string_view step, int err) { return fail(step, IoError::from_errno(err)); };
  reached(ReplaceStep::TempCreated);

  if (options.copy_target_mode) {
    struct stat st {};
    // A symlink at the target is not followed and is not a regular file, so nothing is copied from
    // it; the rename replaces the link itself. A missing target leaves the mode from creation.
    if (::fstatat(dir.get(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISREG(st.st_mode)) {
        if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail_errno("copy permissions", errno);
        if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
          const int err = errno;
          // Only root may hand a file to another owner.
          if (!(err == EPERM && ::geteuid() != 0)) return fail_errno("copy owner", err);
        }
      }
    } else if (errno != ENOENT) {
      return fail_errno("inspect target", errno);
    }
  }
  reached(ReplaceStep::ModeCopied);

  std::size_t done = 0;
  // A write may take only part of the text, so `done` marks where the next one resumes. Empty text
  // skips the loop and reports no `PartWritten`.
  while (done < text.size()) {
    const ssize_t n = ::write(out.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno("write", errno);
    }
    if (n == 0) return fail("write", IoError::custom(std::errc::io_error, "failed to write whole buffer"));
    done += static_cast<std::size_t>(n);
    reached(ReplaceStep::PartWritten);
  }
  reached(ReplaceStep::Written);
  // The data must reach the disk before the rename, or a crash could leave the target name on
  // incomplete content.
  if (retry_fsync(out.get()) != 0) return fail_errno("fsync", errno);
  reached(ReplaceStep::Flushed);
  // `release` gives up ownership first, so the descriptor is not closed a second time by `out`.
  if (::close(out.release()) != 0) return fail_errno("close", errno);
  if (::renameat(dir.get(), tmp.c_str(), dir.get(), file.c_str()) != 0) return fail_errno("rename", errno);
  reached(ReplaceStep::Renamed);
  if (options.sync_directory) {
    // The new content is already in place here, so this error means its durability is uncertain,
    // not that the old file survived.
    if (retry_fsync(dir.get()) != 0) return failed("fsync directory", errno);
    reached(ReplaceStep::DirectoryFlushed);
  }
  return {};
}

}  // namespace quillfen::core::files

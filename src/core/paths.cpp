/*
 * Works out the per-user directories and the socket path, and creates directories on request. Each
 * location joins a base, taken from an XDG variable or the home directory, with an application
 * name chosen by the profile flag. The home directory is resolved first, so without one there is
 * no path even when the XDG variable is set. Computing a path creates nothing on disk.
 */
#include "core/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/text.hpp"

namespace quillfen::core::paths {

namespace fs = std::filesystem;

namespace {

bool compute_profile_flag() {
  const char* v = std::getenv("QUILLFEN_PROFILE");
  if (v == nullptr) return false;
  const std::string_view value(v);
  return text::is_utf8(value) && value == "dev";
}

// An XDG base directory counts only when it is set, non-empty and absolute.
std::optional<fs::path> xdg_base(const char* name) {
  const char* v = std::getenv(name);
  // An empty value fails this test too, since its first character is the terminating NUL.
  if (v == nullptr || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

fs::path base_or_home(const char* xdg, const fs::path& home, std::string_view fallback) {
  if (auto base = xdg_base(xdg)) return *base;
  return home / fallback;
}

}  // namespace

bool ensure_profile_flag() {
  // The static local is initialised once, even with concurrent first callers, so all paths in a
  // process agree on the profile.
  static const bool flag = compute_profile_flag();
  return flag;
}

std::string_view app_dir_name(bool dev_profile) noexcept {
  return dev_profile ? "quillfen-dev" : "quillfen";
}

std::optional<fs::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') return fs::path(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 4096);
  struct passwd pw {};
  struct passwd* result = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
    // ERANGE means the buffer was too small: it doubles and the lookup repeats, until the buffer
    // has reached 1 MiB. From 4096 bytes that allows eight doublings.
    if (rc == ERANGE && buf.size() < (1U << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || result == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
      return std::nullopt;
    }
    // pw_dir points into buf, so the path must copy it before buf is destroyed.
    return fs::path(pw.pw_dir);
  }
}

std::optional<fs::path> config_dir(bool dev_profile) {
  auto home = home_dir();
  if (!home) return std::nullopt;
  return base_or_home("XDG_CONFIG_HOME", *home, ".config/") / app_dir_name(dev_profile);
}

std::optional<fs::path> data_dir() {
  const bool dev = ensure_profile_flag();
  auto home = home_dir();
  if (!home) return std::nullopt;
  return base_or_home("XDG_DATA_HOME", *home, ".local/share/") / app_dir_name(dev);
}

std::optional<fs::path> state_dir() {
  const bool dev = ensure_profile_flag();
  auto home = home_dir();
  if (!home) return std::nullopt;
  return base_or_home("XDG_STATE_HOME", *home, ".local/state/") / app_dir_name(dev);
}

std::optional<fs::path> socket_path() {
  const bool dev = ensure_profile_flag();
  auto home = home_dir();
  if (!home) return std::nullopt;
  // Only the runtime directory is preferred here; the fallback builds the same directory as
  // config_dir for this profile.
  if (auto runtime = xdg_base("XDG_RUNTIME_DIR")) return *runtime / app_dir_name(dev) / "agent.sock";
  return base_or_home("XDG_CONFIG_HOME", *home, ".config/") / app_dir_name(dev) / "agent.sock";
}

std::expected<fs::path, IoError> socket_name() {
  auto path = socket_path();
  if (!path) return std::unexpected(IoError::custom(std::errc::io_error, std::string(kNoHomeText)));
  if (path->native().find('\0') != std::string::npos) {
    return std::unexpected(
        IoError::custom(std::errc::invalid_argument, "filesystem paths cannot contain interior nuls"));
  }
  return std::move(*path);
}

std::expected<void, IoError> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  const std::string& p = dir.native();
  // c_str() would end at an embedded NUL and mkdir would act on a shorter path than the one given.
  if (p.find('\0') != std::string::npos) {
    return std::unexpected(
        IoError::custom(std::errc::invalid_argument, "filesystem paths cannot contain interior nuls"));
  }
  if (::mkdir(p.c_str(), 0700) == 0) return {};
  int err = errno;
  // ENOENT means an ancestor is missing. The recursion creates ancestors from the top down and
  // then retries this level; the parent checks stop it at a root or at a single relative name.
  if (err == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
      if (auto r = create_private_dirs(parent); !r) return r;
      if (::mkdir(p.c_str(), 0700) == 0) return {};
      // The error is saved again because the retry may fail for a new reason, and the stat below
      // can overwrite errno.
      err = errno;
    }
  }
  // Something exists there already: fine only when it is a directory.
  struct stat st {};
  // Covers a directory that existed before or that another process made in the meantime. stat
  // follows symbolic links, so a link to a directory is accepted. For "a/b/" the parent is "a/b",
  // so the retry finds the directory already made and succeeds here.
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return std::unexpected(IoError::from_errno(err));
}

}  // namespace quillfen::core::paths

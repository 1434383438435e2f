/*
 * Wraps POSIX file calls for tests: temporary directories, whole-file reads and writes, directory
 * creation and listing, and a wait for a file to appear. Failures of the read, write, create and
 * list helpers go through one function that throws with the path and the errno text, while the
 * queries report failure in their return value. TempDir removes its tree on destruction and
 * ignores errors there.
 */
#include "kit/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillfen::kit {

namespace {

// Takes the error number as an argument so callers can save errno before a cleanup call changes
// it.
[[noreturn]] void fail(std::string_view what, const std::string& path, int err) {
  throw std::runtime_error(std::string(what) + " " + path + ": " + std::strerror(err));
}

}  // namespace

TempDir::TempDir(std::string_view tag) {
  const char* base = std::getenv("TMPDIR");
  // A relative TMPDIR is ignored, so path() is absolute and survives a change of working
  // directory.
  std::string templ = (base != nullptr && base[0] == '/') ? base : "/tmp";
  templ += "/";
  templ += tag;
  templ += ".XXXXXX";
  // mkdtemp overwrites the X characters in place, which is why it gets the string's own buffer.
  if (::mkdtemp(templ.data()) == nullptr) fail("mkdtemp", templ, errno);
  path_ = std::move(templ);
}

TempDir::~TempDir() {
  // Tests may leave read-only directories behind; make them removable first.
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The iterator opens a directory only on the next increment, so the chmod comes in time for
    // the descent. Symlinks are skipped because chmod follows them and would change a target that
    // may lie outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::operator/(std::string_view name) const {
  std::string out = path_;
  out.push_back('/');
  out += name;
  return out;
}

std::string read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) fail("open", path, errno);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that arrives before any data is no failure; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      fail("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_file(const std::string& path, std::string_view content, mode_t mode) {
  // `mode` applies only to a file created here, less the umask; an existing file is emptied and
  // keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) fail("open", path, errno);
  // write may take only part of the data, so the rest is offered again until nothing is left.
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      fail("write", path, err);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

void make_dirs(const std::string& path, mode_t mode) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over a leading slash: "/a/b" gives "/a", then npos, where
    // substr yields the whole "/a/b" and the loop ends.
    pos = path.find('/', pos + 1);
    std::string prefix = path.substr(0, pos);
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) fail("mkdir", prefix, errno);
  }
}

int file_mode(const std::string& path) {
  struct stat st {};
  // Any lstat failure gives -1, not just a missing path.
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A dangling symlink counts as existing, since the link itself is examined.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool wait_for_file(const std::string& path, std::chrono::milliseconds timeout) {
  const auto dir = std::filesystem::path(path).parent_path();
  const int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Without inotify there is a single look and no waiting; the same holds below when the directory
  // cannot be watched.
  if (fd < 0) return exists(path);
  // Watch first, then look: nothing that lands in between is missed.
  const bool watching = ::inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool found = exists(path);
  while (!found && watching) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
      char buf[4096];
      // Empties the queue, or poll would return at once for events already seen. The descriptor is
      // non-blocking, so the loop ends when nothing is left.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
    // Events for other names in the directory wake the poll too, so the path itself decides.
    found = exists(path);
  }
  ::close(fd);
  return found;
}

std::vector<std::string> list_dir(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) fail("opendir", path, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  // readdir gives no particular order; sorting lets tests compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  // "a\n\nb\n" gives "a", "", "b": blank lines are kept, but a final newline adds no empty entry,
  // and empty text gives no lines.
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.emplace_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace quillfen::kit

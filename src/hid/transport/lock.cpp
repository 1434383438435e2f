#include "hid/transport/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "log/log.hpp"

namespace quillfen::hid::transport {

namespace {

constexpr std::string_view kLockTarget = "quillfen_hid::transport";

// The leases of this process, and the one mutex over them and their files.
struct LeaseTable {
  std::mutex mutex;
  std::set<std::pair<std::string, std::uint8_t>> leased;
};

LeaseTable& lease_table() {
  static auto* table = new LeaseTable();  // lives as long as the process
  return *table;
}

std::atomic<bool> g_dir_warning_emitted{false};

LockFailure directory_failure(async_hid::IoError error) {
  return LockFailure{LockFailure::Where::Directory, std::move(error)};
}
LockFailure file_failure(async_hid::IoError error) {
  return LockFailure{LockFailure::Where::File, std::move(error)};
}

// The lock directory, created when missing, as a descriptor; only a real
// directory that is sticky or ours is used, since anyone else's plain
// directory would let its owner swap our lock files.
std::variant<int, LockFailure> open_lock_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return directory_failure(async_hid::IoError::from_errno(ec.value()));
  bool created = false;
  if (::mkdir(dir.c_str(), 01777) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return directory_failure(async_hid::IoError::from_errno(errno));
  }
  core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return directory_failure(async_hid::IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return directory_failure(async_hid::IoError::from_errno(errno));
  const bool ours = st.st_uid == ::geteuid();
  if (!S_ISDIR(st.st_mode) || (!(st.st_mode & S_ISVTX) && !ours)) {
    return directory_failure(async_hid::IoError::custom(std::errc::not_a_directory,
        fmt::format("{} is neither sticky nor owned by this user", dir.native())));
  }
  // The umask took bits off mkdir's mode; every user's agent must be able to
  // create files here.
  if (created && ours && ::fchmod(fd.get(), 01777) < 0) {
    return directory_failure(async_hid::IoError::from_errno(errno));
  }
  return fd.release();
}

}  // namespace

std::string node_lock_key(std::string_view key_text) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : key_text) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("node-{:016x}", hash);
}

std::filesystem::path temp_dir() {
  const char* tmpdir = std::getenv("TMPDIR");
  if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
  return "/tmp";
}

std::filesystem::path lock_dir() { return temp_dir() / "quillfen-locks"; }

LockAttempt try_lock_file(std::string_view name) { return try_lock_file_in(lock_dir(), name); }

LockAttempt try_lock_file_in(const std::filesystem::path& dir, std::string_view name) {
  auto opened_dir = open_lock_dir(dir);
  if (auto* failure = std::get_if<LockFailure>(&opened_dir)) return std::move(*failure);
  core::UniqueFd dirfd(std::get<int>(opened_dir));

  const std::string file(name);
  // O_NONBLOCK: a FIFO planted under the name must not hang the open.
  constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  int raw = ::openat(dirfd.get(), file.c_str(), O_RDWR | O_CREAT | kFlags, 0666);
  if (raw < 0 && errno == EACCES) {
    // Another user's file: an advisory lock works on a read-only descriptor.
    raw = ::openat(dirfd.get(), file.c_str(), O_RDONLY | kFlags);
  }
  if (raw < 0) return file_failure(async_hid::IoError::from_errno(errno));
  core::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) < 0) return file_failure(async_hid::IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) {
    return file_failure(async_hid::IoError::custom(std::errc::invalid_argument, fmt::format("{} is not a regular file", file)));
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) < 0) {
    if (errno == EWOULDBLOCK) return LockBusy{};
    return file_failure(async_hid::IoError::from_errno(errno));
  }
  return NodeLock(fd.release());
}

std::string lease_file_name(std::string_view node_key, std::uint8_t id) {
  return fmt::format("{}-sw-{:02d}", node_key, id);
}

SoftwareIdLease::SoftwareIdLease(SoftwareIdLease&& o) noexcept
    : key_(std::move(o.key_)), id_(o.id_), lock_(std::move(o.lock_)), owner_(o.owner_) {
  o.lock_.reset();
  o.owner_ = false;
}

SoftwareIdLease::~SoftwareIdLease() {
  if (!owner_) return;
  {
    auto& table = lease_table();
    std::lock_guard lock(table.mutex);
    table.leased.erase({key_, id_});
  }
  // The table entry goes first, then the file lock.
  lock_.reset();
}

std::optional<SoftwareIdLease> lease_software_id(const std::string& node_key) {
  auto& table = lease_table();
  std::lock_guard guard(table.mutex);
  // Never id 1: the kernel's HID++ driver sends with it on the same node.
  for (const std::uint8_t id : kLeaseOrder) {
    if (table.leased.contains({node_key, id})) continue;
    auto attempt = try_lock_file(lease_file_name(node_key, id));
    if (auto* held = std::get_if<NodeLock>(&attempt)) {
      table.leased.insert({node_key, id});
      return SoftwareIdLease(node_key, id, std::move(*held));
    }
    if (std::holds_alternative<LockBusy>(attempt)) continue;
    auto& failure = std::get<LockFailure>(attempt);
    // A file we cannot lock may well be another process's live lease: taking
    // its id unlocked would bring back the cross-matched replies the leases
    // exist to prevent. Only an unusable directory falls back.
    if (failure.where == LockFailure::Where::File) continue;
    if (!g_dir_warning_emitted.exchange(true)) {
      QF_WARN(kLockTarget,
              "HID++ software-id lock directory unusable — ids are unique to this process only, so another "
              "Quillfen process opening the same device may cross-match replies",
              {{"dir", lock_dir().native()}, {"error", failure.error.to_string()}});
    }
    table.leased.insert({node_key, id});
    return SoftwareIdLease(node_key, id, std::nullopt);
  }
  return std::nullopt;
}

}  // namespace quillfen::hid::transport

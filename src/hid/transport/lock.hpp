// Cross-process node locks: advisory whole-file locks on files in the shared
// lock directory "quillfen-locks", and the per-node HID++ software-id leases
// built on them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "async_hid/error.hpp"
#include "core/unique_fd.hpp"
#include "hidpp/channel/raw.hpp"

namespace quillfen::hid::transport {

// "node-" and the FNV-1a 64-bit hash of the key text, in 16 lower-case hex
// digits.
std::string node_lock_key(std::string_view key_text);

// `TMPDIR` when it is set to an absolute path, else "/tmp".
std::filesystem::path temp_dir();
// temp_dir() / "quillfen-locks". Touches nothing.
std::filesystem::path lock_dir();

// An open descriptor holding an exclusive flock on one lock file; closing it
// (dropping the lock) releases the lock. The file stays.
class NodeLock {
 public:
  explicit NodeLock(int fd) noexcept : fd_(fd) {}

  int fd() const noexcept { return fd_.get(); }

 private:
  core::UniqueFd fd_;
};

// Another open file holds the lock.
struct LockBusy {};

// The lock could not be tried: the directory is unusable (it cannot be
// created, or is not a real directory that is sticky or ours), or this one
// file is (it cannot be opened, is not a regular file, or flock failed).
struct LockFailure {
  enum class Where : std::uint8_t { Directory, File };
  Where where = Where::Directory;
  async_hid::IoError error;
};

using LockAttempt = std::variant<NodeLock, LockBusy, LockFailure>;

// One non-blocking try at locking `name` in the lock directory (created
// sticky, 01777, when missing). The file is created 0666 before the umask, so
// other users' agents can lock it through a read-only descriptor.
LockAttempt try_lock_file(std::string_view name);
LockAttempt try_lock_file_in(const std::filesystem::path& dir, std::string_view name);

// The ids a node's channels lease. Id 1 is the kernel's HID++ driver's and
// is never leased.
inline constexpr std::uint8_t kFirstLeasedId = hidpp::channel::kFirstSoftwareId;
inline constexpr std::uint8_t kLastLeasedId = hidpp::channel::kLastSoftwareId;
// The order they are tried in, first free first: other programs on the same
// node commonly hold 0x07, 0x0A, 0x0B and 0x0D, and firmware of wired devices
// uses 0x0F, so those come last.
inline constexpr std::array<std::uint8_t, kLastLeasedId - kFirstLeasedId + 1> kLeaseOrder{
    0x02, 0x03, 0x04, 0x05, 0x06, 0x08, 0x09, 0x0C, 0x0E, 0x07, 0x0A, 0x0B, 0x0D, 0x0F};

// The lease file of software id `id` (2..15) on a node: "<key>-sw-NN".
std::string lease_file_name(std::string_view node_key, std::uint8_t id);

// One leased software id on one node. While it lives no other channel of this
// process, nor of any process using the same lock directory, uses the id on
// that node.
class SoftwareIdLease {
 public:
  SoftwareIdLease(SoftwareIdLease&&) noexcept;
  SoftwareIdLease& operator=(SoftwareIdLease&&) = delete;
  SoftwareIdLease(const SoftwareIdLease&) = delete;
  SoftwareIdLease& operator=(const SoftwareIdLease&) = delete;
  ~SoftwareIdLease();

  std::uint8_t id() const noexcept { return id_; }
  const std::string& node_key() const noexcept { return key_; }
  // False when the id is unique to this process only.
  bool has_file_lock() const noexcept { return lock_.has_value(); }

 private:
  friend std::optional<SoftwareIdLease> lease_software_id(const std::string& node_key);
  SoftwareIdLease(std::string key, std::uint8_t id, std::optional<NodeLock> lock) noexcept
      : key_(std::move(key)), id_(id), lock_(std::move(lock)) {}

  std::string key_;
  std::uint8_t id_ = 0;
  std::optional<NodeLock> lock_;
  bool owner_ = true;
};

// Leases the first free software id of the node in `kLeaseOrder`. None when all
// fourteen are leased here or held (or unusable) elsewhere.
std::optional<SoftwareIdLease> lease_software_id(const std::string& node_key);

}  // namespace quillfen::hid::transport

// The hidraw backend: node information from sysfs, the device file of a node,
// and non-blocking report reads and writes on an opened node.
//
// Every path it derives follows the roots of its `Backend` (sysfs and /dev,
// the real ones by default), and every system call on a node goes through
// its `NodeIo`, so tests can point the real code at a fake sysfs tree and at
// socketpairs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "async_hid/device_info.hpp"
#include "async_hid/error.hpp"
#include "core/unique_fd.hpp"

namespace quillfen::async_hid::backend::hidraw {

// The system calls on a node's device file. Errors are OS error numbers.
class NodeIo {
 public:
  virtual ~NodeIo() = default;
  // Opens the file read-write, non-blocking and close-on-exec, never creating
  // it; returns the descriptor.
  virtual std::expected<int, int> open(const std::filesystem::path& path) = 0;
  // Proves that the descriptor is a hidraw node (HIDIOCGRDESCSIZE).
  virtual std::expected<void, int> check_hidraw(int fd) = 0;
  virtual std::expected<std::size_t, int> read(int fd, std::span<std::uint8_t> buffer) = 0;
  virtual std::expected<std::size_t, int> write(int fd, std::span<const std::uint8_t> bytes) = 0;
};

// The real system calls.
std::shared_ptr<NodeIo> system_node_io();

// Where the backend looks, and how it talks to nodes.
struct Backend {
  std::filesystem::path sysfs_root{"/sys"};
  std::filesystem::path dev_root{"/dev"};
  std::shared_ptr<NodeIo> io = system_node_io();

  // `sysfs_root` + "class/hidraw".
  std::filesystem::path class_dir() const { return sysfs_root / "class" / "hidraw"; }
};

// The process's real backend (/sys, /dev, real system calls).
const std::shared_ptr<const Backend>& system_backend();

// The value of `key` in a uevent text: the first "key=value" line whose key
// matches exactly; CR before LF is part of the line ending.
std::optional<std::string_view> uevent_value(std::string_view text, std::string_view key) noexcept;

// The records of one hidraw class directory `dir` (canonical): one per usage
// collection of its report descriptor, or one with usages 0 when the
// descriptor is unreadable.
std::expected<std::vector<NodeInfo>, Error> read_node_info(const Backend& backend,
                                                           std::filesystem::path dir);

// The canonical class directory of every hidraw node under `class_dir()`.
std::expected<std::vector<std::filesystem::path>, Error> list_class_dirs(const Backend& backend);

// The vendor id in the name of a HID device's sysfs directory
// ("0003:046D:C52B.0003"); none for any other name.
std::optional<std::uint16_t> hid_device_vendor(std::string_view name) noexcept;

// Whether a HID device of `vendor` sits in sysfs above the HID device of the
// class directory named `node` ("hidraw3"): a receiver above a paired
// device's node. None when the node's device does not resolve.
std::optional<bool> has_hid_ancestor(const Backend& backend, std::string_view node, std::uint16_t vendor);

// The node's device file, from DEVNAME of its class device's uevent.
std::expected<std::filesystem::path, Error> dev_node_path(const Backend& backend, const DeviceId& id);

// Reads a whole file as UTF-8 text. A missing file gives `NotConnected` when
// `missing_is_not_connected`; every other failure is `error_from_io`.
std::expected<std::string, Error> read_text_file(const std::filesystem::path& path,
                                                 bool missing_is_not_connected,
                                                 std::source_location at = std::source_location::current());

class OpenedNode;
class NodeWriter;

// How long a blocking write waits for a node to become writable.
inline constexpr std::chrono::milliseconds kWriteReadyBudget{5000};

// The read half of an opened node. One read at a time.
class NodeReader {
 public:
  NodeReader(NodeReader&&) noexcept;
  NodeReader& operator=(NodeReader&&) noexcept;
  ~NodeReader();

  int native_handle() const noexcept;
  // One read attempt: the byte count, or none when nothing is waiting.
  std::expected<std::optional<std::size_t>, Error> read_now(std::span<std::uint8_t> buffer);
  // Reads one report, waiting for readiness on the calling coroutine's
  // executor without holding a thread.
  asio::awaitable<std::expected<std::size_t, Error>> read(std::span<std::uint8_t> buffer);

 private:
  friend std::expected<std::pair<NodeReader, NodeWriter>, Error> open_node(const Backend&,
                                                                          const NodeInfo&);
  explicit NodeReader(std::shared_ptr<OpenedNode> node) noexcept;
  std::shared_ptr<OpenedNode> node_;
  core::UniqueFd wait_fd_;
};

// The write half of an opened node. One write at a time.
class NodeWriter {
 public:
  NodeWriter(NodeWriter&&) noexcept;
  NodeWriter& operator=(NodeWriter&&) noexcept;
  ~NodeWriter();

  int native_handle() const noexcept;
  // Writes the report, blocking the calling thread while the node would block,
  // at most `budget`: a node that never takes the report must not hold the
  // thread (and the writes queued behind it) forever. Fails with ETIMEDOUT.
  // Gives the bytes the node took.
  std::expected<std::size_t, Error> write_blocking(std::span<const std::uint8_t> report,
                                            std::chrono::milliseconds budget = kWriteReadyBudget);
  // Writes the report, waiting for writability on the calling coroutine's
  // executor.
  asio::awaitable<std::expected<void, Error>> write(std::span<const std::uint8_t> report);

 private:
  friend std::expected<std::pair<NodeReader, NodeWriter>, Error> open_node(const Backend&,
                                                                          const NodeInfo&);
  explicit NodeWriter(std::shared_ptr<OpenedNode> node) noexcept;
  // One write attempt of the whole report: true when written, false when the
  // node would block.
  std::expected<bool, Error> write_now(std::span<const std::uint8_t> report);
  // One write attempt: the bytes the node took, none when it would block.
  std::expected<std::optional<std::size_t>, Error> try_write(std::span<const std::uint8_t> report);
  std::shared_ptr<OpenedNode> node_;
  core::UniqueFd wait_fd_;
};

// Opens the node's device file and proves it is a hidraw node. Completes at
// once: every step is an immediate system call.
std::expected<std::pair<NodeReader, NodeWriter>, Error> open_node(const Backend& backend,
                                                                 const NodeInfo& info);

}  // namespace quillfen::async_hid::backend::hidraw

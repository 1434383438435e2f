// The kernel uevent hotplug monitor: a netlink socket on the uevent family
// (the udev daemon's group when one runs, the kernel's otherwise) turned into
// an endless stream of hidraw add/remove events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "async_hid/backend/hidraw.hpp"
#include "async_hid/error.hpp"

namespace quillfen::async_hid::backend::hidraw::uevent {

enum class HotplugKind : std::uint8_t { Added, Removed };

struct HotplugEvent {
  HotplugKind kind = HotplugKind::Added;
  // The sysfs root followed by the event's DEVPATH: the same canonical form
  // as a node's `DevPath`.
  std::filesystem::path path;
  friend bool operator==(const HotplugEvent&, const HotplugEvent&) = default;
};

inline constexpr std::uint32_t kKernelGroup = 1;
inline constexpr std::uint32_t kUdevGroup = 2;

// Who sent a datagram: the netlink port (0 is the kernel) and the sender's
// uid from its credentials, when they came along.
struct Sender {
  std::uint32_t port = 0;
  std::optional<std::uint32_t> uid;
};

struct Received {
  std::size_t length = 0;  // bytes placed in the buffer (a longer datagram is cut)
  Sender sender;
};

// Where datagrams come from: the netlink socket, or a test's injector.
class UeventSocket {
 public:
  virtual ~UeventSocket() = default;
  // Polled for readability.
  virtual int native_handle() const noexcept = 0;
  // One datagram, without blocking; EAGAIN when none is waiting.
  virtual std::expected<Received, int> receive(std::span<std::uint8_t> buffer) = 0;
};

// The socket for `group`; the default creates and binds the netlink socket.
using SocketFactory = std::function<std::expected<std::unique_ptr<UeventSocket>, Error>(std::uint32_t group)>;

struct UeventTimings {
  // Pause after a receive error, doubled per repeat up to the maximum, so a
  // failing socket never spins the monitor.
  std::chrono::milliseconds error_backoff{100};
  std::chrono::milliseconds max_error_backoff{5000};
};

struct UeventOptions {
  std::filesystem::path udev_control{"/run/udev/control"};
  UeventTimings timings;
  SocketFactory open_socket;  // empty: the netlink socket
};

// The properties text of one datagram (kernel or udev format), or the error
// text.
std::expected<std::string_view, std::string_view> parse_uevent(std::span<const std::uint8_t> datagram);

// The group to bind: udev's when its control socket exists, else the
// kernel's.
std::uint32_t choose_group(const std::filesystem::path& udev_control);

// The netlink uevent socket bound to `group`, with sender credentials on.
std::expected<std::unique_ptr<UeventSocket>, Error> open_netlink_socket(std::uint32_t group);

// The hotplug stream. Polled by one task at a time.
class UeventStream {
 public:
  UeventStream(UeventStream&&) noexcept;
  UeventStream& operator=(UeventStream&&) noexcept;
  ~UeventStream();

  // The next hidraw event; waits without holding a thread. Never fails:
  // broken messages are logged and passed over. Cancellable.
  asio::awaitable<HotplugEvent> next();
  // The next event already waiting, without waiting.
  std::optional<HotplugEvent> try_next();

  std::uint32_t group() const noexcept { return group_; }

 private:
  friend std::expected<UeventStream, Error> watch_uevents(const Backend&, UeventOptions);
  UeventStream(std::unique_ptr<UeventSocket> socket, std::uint32_t group,
               std::filesystem::path sysfs_root, UeventTimings timings);
  // Interprets one received datagram.
  std::optional<HotplugEvent> handle(const Received& received);

  std::unique_ptr<UeventSocket> socket_;
  std::uint32_t group_ = kKernelGroup;
  std::filesystem::path sysfs_root_;
  UeventTimings timings_;
  std::vector<std::uint8_t> buffer_;
};

// Opens the monitor. Its sysfs root comes from `backend`.
std::expected<UeventStream, Error> watch_uevents(const Backend& backend, UeventOptions options = {});

// A datagram source for tests: what is injected comes out of the stream's
// socket in order, with the given sender (or as a receive error).
class UeventInjector {
 public:
  UeventInjector();
  UeventInjector(const UeventInjector&) = delete;
  UeventInjector& operator=(const UeventInjector&) = delete;
  ~UeventInjector();

  // A factory handing out this injector's socket (once).
  SocketFactory factory();
  // The group the monitor asked for, once it has.
  std::optional<std::uint32_t> requested_group() const;

  void inject(std::span<const std::uint8_t> datagram, Sender sender = {});
  void inject_text(std::string_view datagram, Sender sender = {});
  // The next receive fails with `error`.
  void inject_error(int error);
  // Every receive fails with `error` until cleared (0); counts the attempts.
  void fail_always(int error);
  std::size_t receive_attempts() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// A kernel-format datagram: "action@devpath\0" then the properties.
std::vector<std::uint8_t> kernel_datagram(std::string_view action, std::string_view devpath,
                                          std::span<const std::string_view> properties);
// A udev-format datagram with the given properties.
std::vector<std::uint8_t> udev_datagram(std::span<const std::string_view> properties);

}  // namespace quillfen::async_hid::backend::hidraw::uevent

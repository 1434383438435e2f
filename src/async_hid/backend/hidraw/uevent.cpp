/*
 * Turns uevent datagrams into hidraw add and remove events. Opening the monitor picks a multicast
 * group, gets a socket for it from the netlink code or a supplied factory, and hands both to the
 * stream. The stream receives into one reused buffer, checks the sender against the group, parses
 * the properties and drops whatever is not a hidraw add or remove. The injector at the end stands
 * in for netlink: it pairs a real socket, which can be polled, with a queue of senders and errors,
 * and two builders make datagrams in the formats the parser accepts.
 */
#include "async_hid/backend/hidraw/uevent.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "async_hid/detail/reactor.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "log/log.hpp"

namespace quillfen::async_hid::backend::hidraw::uevent {

namespace {

constexpr std::string_view kTarget = "async_hid::backend::hidraw";
constexpr std::size_t kBufferSize = 4096;
constexpr std::uint8_t kUdevPrefix[8] = {'l', 'i', 'b', 'u', 'd', 'e', 'v', 0};
constexpr std::uint8_t kUdevMagic[4] = {0xFE, 0xED, 0xCA, 0xFE};

// Owns the netlink descriptor and reports the kernel's view of each sender: the port from the
// source address, the uid from the credentials message.
class NetlinkSocket final : public UeventSocket {
 public:
  explicit NetlinkSocket(core::UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  int native_handle() const noexcept override { return fd_.get(); }

  std::expected<Received, int> receive(std::span<std::uint8_t> buffer) override {
    sockaddr_nl from{};
    iovec iov{buffer.data(), buffer.size()};
    // The control buffer is read through `cmsghdr` pointers, so a plain char array needs that
    // type's alignment.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const auto n = ::recvmsg(fd_.get(), &msg, 0);
    if (n < 0) return std::unexpected(errno);
    Received out;
    out.length = static_cast<std::size_t>(n);
    out.sender.port = from.nl_pid;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
          c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
        // Copied out rather than cast, because the payload is raw bytes. Without such a message
        // the uid stays empty, which `handle` rejects on the udev group.
        ucred cred{};
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        out.sender.uid = cred.uid;
      }
    }
    return out;
  }

 private:
  core::UniqueFd fd_;
};

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// The result is a view into `datagram`, so it lives only as long as those bytes; the error texts
// are literals. The udev prefix decides which format is tried, and a udev message with a bad
// header is not retried as a kernel one.
std::expected<std::string_view, std::string_view> parse_uevent(std::span<const std::uint8_t> datagram) {
  // This minimum also keeps the fixed header reads below, which end at byte 20, inside the
  // datagram.
  if (datagram.size() < 32) return std::unexpected(std::string_view("Message is too short"));
  std::span<const std::uint8_t> properties;
  if (std::equal(std::begin(kUdevPrefix), std::end(kUdevPrefix), datagram.begin())) {
    if (!std::equal(std::begin(kUdevMagic), std::end(kUdevMagic), datagram.begin() + 8)) {
      return std::unexpected(std::string_view("Invalid magic number"));
    }
    std::uint32_t offset = 0;
    std::memcpy(&offset, datagram.data() + 16, sizeof offset);
    // An offset equal to the size passes and gives empty properties, which `handle` later reports
    // as a missing action.
    if (offset > datagram.size()) {
      return std::unexpected(std::string_view("Properties offset beyond the end of the message"));
    }
    properties = datagram.subspan(offset);
  } else {
    if (std::find(datagram.begin(), datagram.end(), std::uint8_t{'@'}) == datagram.end()) {
      return std::unexpected(std::string_view("Invalid kernel event"));
    }
    // The kernel format starts with an `action@devpath` string; the properties begin just after
    // its zero byte. The header string itself is not used, since the same facts come as ACTION and
    // DEVPATH.
    const auto nul = std::find(datagram.begin(), datagram.end(), std::uint8_t{0});
    if (nul == datagram.end()) {
      return std::unexpected(std::string_view("Failed to find the start of the message"));
    }
    properties = datagram.subspan(static_cast<std::size_t>(nul - datagram.begin()) + 1);
  }
  const auto text = as_text(properties);
  if (!core::text::is_utf8(text)) return std::unexpected(std::string_view("Invalid utf-8"));
  return text;
}

// Only the existence of the path is tested; nothing connects to it. Any failure of `access`, not
// just a missing file, selects the kernel group.
std::uint32_t choose_group(const std::filesystem::path& udev_control) {
  if (::access(udev_control.c_str(), F_OK) == 0) {
    QF_TRACE(kTarget, "Udev deamon seems to be running, binding to udev monitor group");
    return kUdevGroup;
  }
  const int e = errno;
  QF_TRACE(kTarget, fmt::format("Udev deamon seems not to be running ({}), binding to kernel monitor group",
                                errno_name(e)));
  return kKernelGroup;
}

std::expected<std::unique_ptr<UeventSocket>, Error> open_netlink_socket(std::uint32_t group) {
  core::UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT));
  if (!fd) return std::unexpected(error_from_os(errno));
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  // Port 0 lets the kernel assign a unique one. `nl_groups` is a bit mask, so the group values 1
  // and 2 each select a single bit.
  addr.nl_pid = 0;
  addr.nl_groups = group;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) < 0) {
    return std::unexpected(error_from_os(errno));
  }
  // Credentials come with every message, so udev-group messages can be
  // checked for a root sender.
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_PASSCRED, &on, sizeof on) < 0) {
    return std::unexpected(error_from_os(errno));
  }
  int one = 1;
  if (::ioctl(fd.get(), FIONBIO, &one) < 0) {
    return std::unexpected(error_from_io(IoError::from_errno(errno)));
  }
  return std::make_unique<NetlinkSocket>(std::move(fd));
}

// The group is chosen before the socket is opened and is kept in the stream, because `handle`
// needs it to know which sender check applies.
std::expected<UeventStream, Error> watch_uevents(const Backend& backend, UeventOptions options) {
  const std::uint32_t group = choose_group(options.udev_control);
  auto socket = options.open_socket ? options.open_socket(group) : open_netlink_socket(group);
  if (!socket) return std::unexpected(std::move(socket.error()));
  return UeventStream(std::move(*socket), group, backend.sysfs_root, options.timings);
}

UeventStream::UeventStream(std::unique_ptr<UeventSocket> socket, std::uint32_t group,
                           std::filesystem::path sysfs_root, UeventTimings timings)
    : socket_(std::move(socket)),
      group_(group),
      sysfs_root_(std::move(sysfs_root)),
      timings_(timings),
      buffer_(kBufferSize, 0) {}

// A moved-from stream has no socket left, so `next` and `try_next` must not be called on it.
UeventStream::UeventStream(UeventStream&&) noexcept = default;
UeventStream& UeventStream::operator=(UeventStream&&) noexcept = default;
UeventStream::~UeventStream() = default;

// Expects the datagram in `buffer_`, where the receive just before the call put it. An empty
// result means "skip this one", and both callers then go on to the next datagram.
std::optional<HotplugEvent> UeventStream::handle(const Received& received) {
  // Only the kernel sends on its group, and only root (udevd) on udev's:
  // anything else is a forged event.
  const bool trusted = group_ == kKernelGroup ? received.sender.port == 0
                                              : received.sender.uid.has_value() && *received.sender.uid == 0;
  if (!trusted) {
    QF_DEBUG(kTarget, "Ignoring uevent from an untrusted sender",
             {{"port", received.sender.port},
              {"uid", received.sender.uid ? fmt::format("{}", *received.sender.uid) : std::string("none")}});
    return std::nullopt;
  }
  const auto datagram = std::span<const std::uint8_t>(buffer_).first(std::min(received.length, buffer_.size()));
  const auto properties = parse_uevent(datagram);
  if (!properties) {
    QF_DEBUG(kTarget, fmt::format("Failed to parse uevent: {}", properties.error()));
    return std::nullopt;
  }
  // These are views into `buffer_`, valid until the next receive overwrites it; the returned event
  // holds its own path.
  std::optional<std::string_view> action, subsystem, devpath;
  std::string_view rest = *properties;
  // Entries are separated by zero bytes. With "ACTION=add\0SUBSYSTEM=hidraw\0" the first two turns
  // set action and subsystem, and the third sees an empty entry, finds no '=' and ends the loop. A
  // repeated key keeps its last value.
  while (true) {
    const auto nul = rest.find('\0');
    const std::string_view entry = rest.substr(0, nul);
    if (const auto eq = entry.find('='); eq != std::string_view::npos) {
      const auto key = entry.substr(0, eq);
      const auto value = entry.substr(eq + 1);
      if (key == "ACTION") {
        action = value;
      } else if (key == "SUBSYSTEM") {
        subsystem = value;
      } else if (key == "DEVPATH") {
        devpath = value;
      }
    }
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  const char* missing = !action      ? "Event action not found"
                        : !subsystem ? "Event subsystem not found"
                        : !devpath   ? "Event device path not found"
                                     : nullptr;
  if (missing != nullptr) {
    QF_DEBUG(kTarget, fmt::format("Failed to parse uevent: {}", missing));
    return std::nullopt;
  }
  // The groups carry events of other subsystems too, so this exit is ordinary and not logged.
  if (*subsystem != "hidraw") return std::nullopt;
  std::filesystem::path path = sysfs_root_;
  for (const auto& part : std::filesystem::path(std::string(*devpath))) {
    // DEVPATH starts with a slash, and appending a root component would replace `sysfs_root_`
    // instead of extending it. With root /sys, "/devices/a/hidraw0" becomes
    // /sys/devices/a/hidraw0.
    if (part.has_root_directory() || part.empty()) continue;
    path /= part;
  }
  HotplugKind kind;
  if (*action == "add") {
    kind = HotplugKind::Added;
  } else if (*action == "remove") {
    kind = HotplugKind::Removed;
  } else {
    QF_TRACE(kTarget, fmt::format("Unknown hidraw event: {}", *action));
    return std::nullopt;
  }
  return HotplugEvent{kind, std::move(path)};
}

// Receives first and waits only once the socket is drained, so datagrams already queued are
// handled without a trip through the reactor.
asio::awaitable<HotplugEvent> UeventStream::next() {
  auto backoff = timings_.error_backoff;
  for (;;) {
    auto received = socket_->receive(buffer_);
    if (!received) {
      const int e = received.error();
      if (e == EAGAIN || e == EWOULDBLOCK) {
        const auto ec =
            co_await detail::wait_ready(socket_->native_handle(), asio::posix::descriptor_base::wait_read);
        // An error from the wait is thrown to the awaiting task; only receive errors are retried.
        if (ec) throw std::system_error(ec);
        continue;
      }
      QF_WARN(kTarget, fmt::format("Reading uevent failed: {}", IoError::from_errno(e).to_string()));
      asio::steady_timer timer(co_await asio::this_coro::executor, backoff);
      co_await timer.async_wait(asio::use_awaitable);
      // With the default timings the pauses run 100, 200, 400, 800, 1600, 3200 and then 5000 ms,
      // as 6400 is capped.
      backoff = std::min(backoff * 2, timings_.max_error_backoff);
      continue;
    }
    // Any datagram that arrives resets the pause, even one that `handle` drops.
    backoff = timings_.error_backoff;
    if (auto event = handle(*received)) co_return std::move(*event);
  }
}

// Skips dropped datagrams until an event turns up or the socket has nothing more. A receive error
// also ends the call with none, so the caller can tell it from an empty queue only by the log.
std::optional<HotplugEvent> UeventStream::try_next() {
  for (;;) {
    auto received = socket_->receive(buffer_);
    if (!received) {
      const int e = received.error();
      if (e != EAGAIN && e != EWOULDBLOCK) {
        QF_WARN(kTarget, fmt::format("Reading uevent failed: {}", IoError::from_errno(e).to_string()));
      }
      return std::nullopt;
    }
    if (auto event = handle(*received)) return event;
  }
}

// --- injection --------------------------------------------------------------

struct UeventInjector::Shared {
  // Describes one datagram in the socket pair, in the same order. A non-zero `error` makes the
  // receive fail instead of delivering the bytes.
  struct Entry {
    Sender sender;
    int error = 0;
  };
  // If the pair can't be created both ends stay empty, and the factory then refuses to hand out a
  // socket.
  Shared() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) == 0) {
      read_end.reset(fds[0]);
      write_end.reset(fds[1]);
    }
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  mutable std::mutex mutex;
  std::deque<Entry> entries;
  std::optional<std::uint32_t> group;
  int always = 0;
  std::size_t attempts = 0;
  core::UniqueFd read_end;
  core::UniqueFd write_end;
  bool handed_out = false;
};

namespace {

// `fd_` is borrowed: the descriptor belongs to the shared state, which `receive_` keeps alive.
class InjectedSocket final : public UeventSocket {
 public:
  using Receive = std::function<std::expected<Received, int>(std::span<std::uint8_t>)>;
  InjectedSocket(int fd, Receive receive) : fd_(fd), receive_(std::move(receive)) {}
  int native_handle() const noexcept override { return fd_; }
  std::expected<Received, int> receive(std::span<std::uint8_t> buffer) override { return receive_(buffer); }

 private:
  int fd_;
  Receive receive_;  // holds the injector's shared state, and so the socket
};

}  // namespace

UeventInjector::UeventInjector() : shared_(std::make_shared<Shared>()) {}

UeventInjector::~UeventInjector() = default;

SocketFactory UeventInjector::factory() {
  // The factory holds only a weak reference, so a stored factory does not keep the injector's
  // state alive. The socket it makes holds a strong one and goes on working after the injector is
  // destroyed.
  std::weak_ptr<Shared> weak = shared_;
  return [weak](std::uint32_t group) -> std::expected<std::unique_ptr<UeventSocket>, Error> {
    auto shared = weak.lock();
    if (!shared) return std::unexpected(Error::message("uevent injector is gone"));
    std::lock_guard lock(shared->mutex);
    if (shared->handed_out || !shared->read_end) {
      return std::unexpected(Error::message("uevent injector socket already taken"));
    }
    shared->handed_out = true;
    shared->group = group;
    auto receive = [shared](std::span<std::uint8_t> buffer) -> std::expected<Received, int> {
      std::lock_guard guard(shared->mutex);
      ++shared->attempts;
      // Checked before `recv`, so injected datagrams stay queued and come out once the standing
      // error is cleared.
      if (shared->always != 0) return std::unexpected(shared->always);
      const auto n = ::recv(shared->read_end.get(), buffer.data(), buffer.size(), 0);
      if (n < 0) return std::unexpected(errno);
      if (shared->entries.empty()) return std::unexpected(EAGAIN);
      // Popped only after a successful `recv`, which keeps the queue in step with the datagrams.
      auto entry = shared->entries.front();
      shared->entries.pop_front();
      if (entry.error != 0) return std::unexpected(entry.error);
      return Received{static_cast<std::size_t>(n), entry.sender};
    };
    return std::make_unique<InjectedSocket>(shared->read_end.get(), std::move(receive));
  };
}

std::optional<std::uint32_t> UeventInjector::requested_group() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->group;
}

// The entry and its datagram are added under one lock, so a receive never sees the one without the
// other.
void UeventInjector::inject(std::span<const std::uint8_t> datagram, Sender sender) {
  std::lock_guard lock(shared_->mutex);
  shared_->entries.push_back({sender, 0});
  (void)::send(shared_->write_end.get(), datagram.data(), datagram.size(), 0);
}

void UeventInjector::inject_text(std::string_view datagram, Sender sender) {
  inject(std::span(reinterpret_cast<const std::uint8_t*>(datagram.data()), datagram.size()), sender);
}

void UeventInjector::inject_error(int error) {
  std::lock_guard lock(shared_->mutex);
  shared_->entries.push_back({{}, error});
  // One byte is sent just to make the socket readable and wake a waiting stream; `receive` reads
  // it and returns the error in its place.
  const std::uint8_t marker = 0;
  (void)::send(shared_->write_end.get(), &marker, 1, 0);
}

// Sends nothing, so a stream already waiting for readability notices the error only at its next
// receive.
void UeventInjector::fail_always(int error) {
  std::lock_guard lock(shared_->mutex);
  shared_->always = error;
}

std::size_t UeventInjector::receive_attempts() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->attempts;
}

// The header string does not supply ACTION or DEVPATH to the parser, so `properties` must include
// them for the stream to yield an event.
std::vector<std::uint8_t> kernel_datagram(std::string_view action, std::string_view devpath,
                                          std::span<const std::string_view> properties) {
  std::vector<std::uint8_t> out;
  const auto append = [&out](std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
  };
  append(fmt::format("{}@{}", action, devpath));
  for (const auto p : properties) append(p);
  return out;
}

// Builds a 40-byte header followed by zero-terminated properties. Bytes 12 and 16 both hold 40,
// the header size and the properties offset; `parse_uevent` reads only the latter.
std::vector<std::uint8_t> udev_datagram(std::span<const std::string_view> properties) {
  std::vector<std::uint8_t> out(40, 0);
  std::copy(std::begin(kUdevPrefix), std::end(kUdevPrefix), out.begin());
  std::copy(std::begin(kUdevMagic), std::end(kUdevMagic), out.begin() + 8);
  const std::uint32_t header = 40;
  std::memcpy(out.data() + 12, &header, 4);
  std::memcpy(out.data() + 16, &header, 4);
  std::uint32_t length = 0;
  for (const auto p : properties) {
    out.insert(out.end(), p.begin(), p.end());
    out.push_back(0);
    // The terminator counts: "ACTION=add" adds 11.
    length += static_cast<std::uint32_t>(p.size() + 1);
  }
  std::memcpy(out.data() + 20, &length, 4);
  return out;
}

}  // namespace quillfen::async_hid::backend::hidraw::uevent

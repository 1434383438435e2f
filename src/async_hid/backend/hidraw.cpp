/*
 * Finds hidraw nodes in sysfs, describes them as records, and turns a chosen record into a reader
 * and a writer on one shared descriptor. The canonical class directory ties the steps together:
 * listing yields it, the record keeps it as its id, and opening goes from that id through DEVNAME
 * to the device file. Reads and writes try the system call first and wait for readiness only when
 * it would block. A missing uevent or device file is reported as not connected, and EIO on an
 * opened node as disconnected.
 */
#include "async_hid/backend/hidraw.hpp"

#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "async_hid/backend/hidraw/descriptor.hpp"
#include "async_hid/detail/reactor.hpp"
#include "core/files.hpp"
#include "core/text.hpp"

namespace quillfen::async_hid::backend::hidraw {

namespace {

class SystemNodeIo final : public NodeIo {
 public:
  std::expected<int, int> open(const std::filesystem::path& path) override {
    // Without O_CREAT a missing node gives ENOENT, which `open_node` turns into not connected.
    const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return fd;
  }
  std::expected<void, int> check_hidraw(int fd) override {
    // The size itself is dropped; only whether the ioctl succeeds matters.
    int size = 0;
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0) return std::unexpected(errno);
    return {};
  }
  std::expected<std::size_t, int> read(int fd, std::span<std::uint8_t> buffer) override {
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }
  std::expected<std::size_t, int> write(int fd, std::span<const std::uint8_t> bytes) override {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }
};

// One unsigned 16-bit hexadecimal piece of HID_ID: an optional '+', then
// digits; leading zeros are fine.
std::optional<std::uint16_t> parse_hex16(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) {
    const auto digit = core::text::hex_digit(c);
    if (!digit) return std::nullopt;
    // The range check after each digit keeps the 32-bit value from overflowing: it is at most
    // 0xFFFF before a step and 0xFFFFF after it. "0000046D" gives 0x046D, while "10000" gives none
    // at its fifth digit.
    value = value * 16 + *digit;
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// Compares two paths component by component ("/sys/" equals "/sys").
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Purely lexical, so symlinks are not resolved. Normalizing keeps a trailing slash, which is why
  // it is cut afterwards; the size check leaves "/" itself intact.
  auto strip = [](const std::filesystem::path& p) {
    auto n = p.lexically_normal();
    std::string s = n.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
  };
  return strip(a) == strip(b);
}

// The nearest non-blank `manufacturer` file from `dir`/device upwards,
// stopping below the sysfs root.
std::optional<std::string> find_manufacturer(const Backend& backend,
                                             const std::filesystem::path& dir) {
  // Parents are taken from the path text, not through the `device` link: after `dir`/device comes
  // `dir` itself, then the directories above it. This relies on `dir` being canonical, since a
  // path under class/hidraw would climb the class tree instead of the device tree.
  std::filesystem::path current = dir / "device";
  for (;;) {
    // An unreadable file counts like a blank one, and the search goes on one level up.
    if (auto text = core::files::read_utf8(current / "manufacturer")) {
      const auto trimmed = core::text::trim(*text);
      if (!trimmed.empty()) return std::string(trimmed);
    }
    if (!current.has_relative_path()) return std::nullopt;
    std::filesystem::path parent = current.parent_path();
    if (parent.empty() || parent == current) return std::nullopt;
    // Tested before the move, so a `manufacturer` file directly in the root is not read.
    if (same_components(parent, backend.sysfs_root) || same_components(parent, "/")) {
      return std::nullopt;
    }
    current = std::move(parent);
  }
}

}  // namespace

std::shared_ptr<NodeIo> system_node_io() {
  // Initialized once, even with concurrent first callers, and then shared by each `Backend` that
  // keeps the default `io`.
  static const auto io = std::make_shared<SystemNodeIo>();
  return io;
}

const std::shared_ptr<const Backend>& system_backend() {
  static const std::shared_ptr<const Backend> backend = std::make_shared<const Backend>();
  return backend;
}

// The result points into `text`, which must outlive it. An empty value is returned as an empty
// view, distinct from none for a key that is absent. Only the first '=' splits a line, so
// "HID_NAME=A=B" gives "A=B".
std::optional<std::string_view> uevent_value(std::string_view text, std::string_view key) noexcept {
  while (!text.empty()) {
    const auto lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // The rest is cut off before the line is examined, so the `continue` below still makes
    // progress.
    text = lf == std::string_view::npos ? std::string_view{} : text.substr(lf + 1);
    // A last line without LF keeps its CR, because there it is not part of a line ending.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (line.substr(0, eq) == key) return line.substr(eq + 1);
  }
  return std::nullopt;
}

std::expected<std::string, Error> read_text_file(const std::filesystem::path& path,
                                                 bool missing_is_not_connected,
                                                 std::source_location at) {
  auto text = core::files::read_utf8(path);
  if (text) return std::move(*text);
  // Only ENOENT is mapped; a file that exists but cannot be read stays an I/O error.
  if (missing_is_not_connected && text.error().code.value() == ENOENT) {
    return std::unexpected(Error::not_connected());
  }
  return std::unexpected(error_from_io(std::move(text.error()), at));
}

std::expected<std::vector<NodeInfo>, Error> read_node_info(const Backend& backend,
                                                           std::filesystem::path dir) {
  auto uevent = read_text_file(dir / "device" / "uevent", true);
  if (!uevent) return std::unexpected(std::move(uevent.error()));

  NodeInfo base;
  {
    const auto hid_id = uevent_value(*uevent, "HID_ID");
    std::uint16_t ids[3] = {0, 0, 0};
    std::size_t counted = 0;
    if (hid_id) {
      std::string_view rest = *hid_id;
      for (;;) {
        const auto colon = rest.find(':');
        // "0003:0000046D:0000C52B" fills `ids` with 0x0003, 0x046D and 0xC52B, of which the last
        // two become vendor and product. A piece that does not parse takes no slot, and pieces
        // beyond the third valid one are ignored. Without a colon, `substr` takes the whole
        // remainder, so the last piece is handled before the loop ends.
        if (auto v = parse_hex16(rest.substr(0, colon)); v && counted < 3) ids[counted++] = *v;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
      }
    }
    if (counted < 3) return std::unexpected(Error::message("Can't find hid ids"));
    base.vendor_id = ids[1];
    base.product_id = ids[2];
  }
  const auto name = uevent_value(*uevent, "HID_NAME");
  if (!name) return std::unexpected(Error::message("Can't find hid name"));
  base.name = std::string(*name);
  // An empty HID_UNIQ leaves the serial number unset instead of storing an empty string.
  if (const auto uniq = uevent_value(*uevent, "HID_UNIQ"); uniq && !uniq->empty()) {
    base.serial_number = std::string(*uniq);
  }
  base.manufacturer = find_manufacturer(backend, dir);

  // Must come before the next line, which moves `dir` into the id.
  auto descriptor = descriptor::read_report_descriptor(dir);
  base.id = DeviceId::dev_path(std::move(dir));
  std::vector<NodeInfo> out;
  if (!descriptor) {
    out.push_back(std::move(base));
    return out;
  }
  descriptor::UsagePairs pairs(*descriptor);
  // The records of one node share its id and differ only in their usages. A readable descriptor
  // that yields no pair gives an empty list, not an error.
  while (const auto pair = pairs.next()) {
    NodeInfo record = base;
    record.usage_page = pair->usage_page;
    record.usage_id = pair->usage;
    out.push_back(std::move(record));
  }
  return out;
}

std::expected<std::vector<std::filesystem::path>, Error> list_class_dirs(const Backend& backend) {
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  const auto class_dir = backend.class_dir();
  std::filesystem::directory_iterator it(class_dir, ec);
  if (ec) return std::unexpected(error_from_io(IoError::from_errno(ec.value())));
  // A failed `increment` sets `ec` and makes `it` the end iterator, so the loop stops and the
  // check after it reports the failure.
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    // Resolves the class link into the device tree, where the parents of the node can be walked.
    // One entry that does not resolve, such as a node removed meanwhile, fails the whole listing.
    auto canonical = std::filesystem::canonical(class_dir / it->path().filename(), ec);
    if (ec) return std::unexpected(error_from_io(IoError::from_errno(ec.value())));
    paths.push_back(std::move(canonical));
  }
  if (ec) return std::unexpected(error_from_io(IoError::from_errno(ec.value())));
  return paths;
}

std::optional<std::uint16_t> hid_device_vendor(std::string_view name) noexcept {
  // "BBBB:VVVV:PPPP.NNNN" in upper-case hex, the instance at least four digits.
  const auto hex = [](std::string_view digits) {
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    });
  };
  // 19 is 4+1+4+1+4+1+4, the shortest full name; testing it first keeps the indexing and the
  // `substr` calls below in range.
  if (name.size() < 19 || name[4] != ':' || name[9] != ':' || name[14] != '.') return std::nullopt;
  if (!hex(name.substr(0, 4)) || !hex(name.substr(5, 4)) || !hex(name.substr(10, 4)) || !hex(name.substr(15)))
    return std::nullopt;
  std::uint16_t vendor = 0;
  for (const char c : name.substr(5, 4)) {
    // "046D" builds up as 0x0, 0x04, 0x046, 0x046D. The check above let only digits and 'A' to 'F'
    // through, so two cases are enough.
    vendor = static_cast<std::uint16_t>(vendor << 4 | (c <= '9' ? c - '0' : c - 'A' + 10));
  }
  return vendor;
}

std::optional<bool> has_hid_ancestor(const Backend& backend, std::string_view node, std::uint16_t vendor) {
  std::error_code ec;
  const auto device = std::filesystem::canonical(backend.class_dir() / node / "device", ec);
  if (ec) return std::nullopt;
  // Starts at the parent, so the node's own HID device does not count as its ancestor.
  for (auto dir = device.parent_path(); dir.has_relative_path(); dir = dir.parent_path()) {
    // Directories that are not HID devices give none, which compares unequal to every vendor, even
    // 0.
    if (hid_device_vendor(dir.filename().native()) == vendor) return true;
  }
  return false;
}

std::expected<std::filesystem::path, Error> dev_node_path(const Backend& backend, const DeviceId& id) {
  auto uevent = read_text_file(id.path() / "uevent", true);
  if (!uevent) return std::unexpected(std::move(uevent.error()));
  const auto devname = uevent_value(*uevent, "DEVNAME");
  if (!devname) return std::unexpected(Error::message("Can't find dev name"));
  // A relative name such as "hidraw3" goes straight below `dev_root`.
  if (devname->empty() || devname->front() != '/') return backend.dev_root / std::string(*devname);
  constexpr std::string_view kDev = "/dev/";
  if (devname->size() > kDev.size() && devname->starts_with(kDev)) {
    // The prefix is cut because joining an absolute path would discard `dev_root`: with the root
    // "/tmp/dev", "/dev/hidraw3" becomes "/tmp/dev/hidraw3".
    return backend.dev_root / std::string(devname->substr(kDev.size()));
  }
  return std::unexpected(Error::message("Absolute device paths must start with /dev/"));
}

// --- opened node ------------------------------------------------------------

class OpenedNode {
 public:
  // Takes over the descriptor. The two halves share this object, so the descriptor stays open
  // until the last of them is gone.
  OpenedNode(core::UniqueFd fd, std::shared_ptr<NodeIo> io) noexcept : fd_(std::move(fd)), io_(std::move(io)) {}

  int fd() const noexcept { return fd_.get(); }
  NodeIo& io() const noexcept { return *io_; }

 private:
  core::UniqueFd fd_;
  std::shared_ptr<NodeIo> io_;
};

namespace {

// A descriptor of its own for readiness waits (see detail::wait_ready).
std::expected<int, Error> ensure_wait_fd(core::UniqueFd& wait_fd, int fd) {
  // Duplicated at the first wait and kept for later ones, so a half that never has to wait costs
  // no extra descriptor.
  if (!wait_fd) {
    // The duplicate refers to the same open file, so its readiness is that of the node, while
    // reader and writer each wait on a descriptor number of their own. Close-on-exec is not
    // inherited by a duplicate and has to be requested again.
    wait_fd.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!wait_fd) return std::unexpected(error_from_io(IoError::from_errno(errno)));
  }
  return wait_fd.get();
}

}  // namespace

NodeReader::NodeReader(std::shared_ptr<OpenedNode> node) noexcept : node_(std::move(node)) {}
NodeReader::NodeReader(NodeReader&&) noexcept = default;
NodeReader& NodeReader::operator=(NodeReader&&) noexcept = default;
NodeReader::~NodeReader() = default;

// A moved-from reader has no node and gives -1; reading requires a node.
int NodeReader::native_handle() const noexcept { return node_ ? node_->fd() : -1; }

std::expected<std::optional<std::size_t>, Error> NodeReader::read_now(std::span<std::uint8_t> buffer) {
  auto n = node_->io().read(node_->fd(), buffer);
  if (n) return std::optional<std::size_t>(*n);
  const int e = n.error();
  // An empty optional means nothing is waiting yet; a successful read of 0 bytes is still a count
  // and ends `read`.
  if (e == EAGAIN || e == EWOULDBLOCK) return std::optional<std::size_t>{};
  if (e == EIO) return std::unexpected(Error::disconnected());
  return std::unexpected(error_from_io(IoError::from_errno(e)));
}

// `buffer` is only a view, so its memory must stay valid until the coroutine completes.
asio::awaitable<std::expected<std::size_t, Error>> NodeReader::read(std::span<std::uint8_t> buffer) {
  for (;;) {
    auto r = read_now(buffer);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r) co_return **r;
    auto wait_fd = ensure_wait_fd(wait_fd_, node_->fd());
    if (!wait_fd) co_return std::unexpected(std::move(wait_fd.error()));
    // Readiness is only a hint, so the loop tries the read again and may come back here.
    const auto ec = co_await detail::wait_ready(*wait_fd, asio::posix::descriptor_base::wait_read);
    if (ec) co_return std::unexpected(error_from_io(IoError::from_errno(ec.value())));
  }
}

NodeWriter::NodeWriter(std::shared_ptr<OpenedNode> node) noexcept : node_(std::move(node)) {}
NodeWriter::NodeWriter(NodeWriter&&) noexcept = default;
NodeWriter& NodeWriter::operator=(NodeWriter&&) noexcept = default;
NodeWriter::~NodeWriter() = default;

int NodeWriter::native_handle() const noexcept { return node_ ? node_->fd() : -1; }

std::expected<std::optional<std::size_t>, Error> NodeWriter::try_write(std::span<const std::uint8_t> report) {
  auto n = node_->io().write(node_->fd(), report);
  if (n) return *n;
  const int e = n.error();
  if (e == EAGAIN || e == EWOULDBLOCK) return std::nullopt;
  if (e == EIO) return std::unexpected(Error::disconnected());
  return std::unexpected(error_from_io(IoError::from_errno(e)));
}

// Reports only whether the node accepted the call; the byte count is dropped.
std::expected<bool, Error> NodeWriter::write_now(std::span<const std::uint8_t> report) {
  auto n = try_write(report);
  if (!n) return std::unexpected(std::move(n.error()));
  return n->has_value();
}

std::expected<std::size_t, Error> NodeWriter::write_blocking(std::span<const std::uint8_t> report,
                                                             std::chrono::milliseconds budget) {
  // Fixed once, so neither retries nor interrupted polls extend the budget. The first attempt
  // comes before the time check, so even a zero budget gets one try.
  const auto deadline = std::chrono::steady_clock::now() + budget;
  for (;;) {
    auto r = try_write(report);
    if (!r) return std::unexpected(std::move(r.error()));
    if (*r) return **r;
    // Rounded up: with 0.4 ms left, `poll` waits 1 ms, where rounding down would give 0 and report
    // a timeout too early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::unexpected(error_from_io(IoError::from_errno(ETIMEDOUT)));
    pollfd p{node_->fd(), POLLOUT, 0};
    // A timeout and EINTR both lead back to another write attempt, after which the remaining time
    // is computed anew.
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return std::unexpected(error_from_io(IoError::from_errno(errno)));
    }
  }
}

// Unlike `write_blocking`, this has no time limit of its own. The memory behind `report` must stay
// valid until completion, since a retry sends it again.
asio::awaitable<std::expected<void, Error>> NodeWriter::write(std::span<const std::uint8_t> report) {
  for (;;) {
    auto r = write_now(report);
    if (!r) co_return std::unexpected(std::move(r.error()));
    if (*r) co_return std::expected<void, Error>{};
    auto wait_fd = ensure_wait_fd(wait_fd_, node_->fd());
    if (!wait_fd) co_return std::unexpected(std::move(wait_fd.error()));
    const auto ec = co_await detail::wait_ready(*wait_fd, asio::posix::descriptor_base::wait_write);
    if (ec) co_return std::unexpected(error_from_io(IoError::from_errno(ec.value())));
  }
}

std::expected<std::pair<NodeReader, NodeWriter>, Error> open_node(const Backend& backend,
                                                                 const NodeInfo& info) {
  auto path = dev_node_path(backend, info.id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto fd = backend.io->open(*path);
  if (!fd) {
    // The node can disappear between the reading of its uevent and this open.
    if (fd.error() == ENOENT) return std::unexpected(Error::not_connected());
    return std::unexpected(error_from_io(IoError::from_errno(fd.error())));
  }
  // Owned before the checks, so each early return below closes the descriptor.
  core::UniqueFd owned(*fd);
  if (auto ok = backend.io->check_hidraw(owned.get()); !ok) {
    return std::unexpected(Error::message(fmt::format(
        "ioctl(GRDESCSIZE) error for {}, not a HIDRAW device?: {}", path->native(), Errno{ok.error()}.to_string())));
  }
  int one = 1;
  // Set here as well, so non-blocking mode does not depend on the `NodeIo` that opened the file.
  // On a blocking descriptor a read would hold the executor's thread, and `write_blocking` could
  // overrun its budget inside the write itself.
  if (::ioctl(owned.get(), FIONBIO, &one) < 0) return std::unexpected(error_from_io(IoError::from_errno(errno)));
  auto node = std::make_shared<OpenedNode>(std::move(owned), backend.io);
  return std::pair<NodeReader, NodeWriter>(NodeReader(node), NodeWriter(node));
}

}  // namespace quillfen::async_hid::backend::hidraw

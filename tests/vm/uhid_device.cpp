/*
 * Makes a virtual HID device through /dev/uhid and talks to the kernel in whole uhid_event
 * records. A successful create hands the descriptor to a UhidDevice, which then sends input, takes
 * the host's output and answers report requests through it until destroy closes it. A descriptor
 * of -1 marks an object without a device, the state that a move or destroy leaves behind. Nothing
 * here locks, so callers on several threads must do so themselves.
 */
#include "vm/uhid_device.hpp"

#include <fcntl.h>
#include <linux/uhid.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace quillfen::testkit {

namespace {

// uhid takes one event per write, so anything but the full size counts as failure.
bool write_event(int fd, const uhid_event& ev) {
  ssize_t n = ::write(fd, &ev, sizeof ev);
  return n == static_cast<ssize_t>(sizeof ev);
}

// Cuts the text to leave room for the terminator: a field of 64 bytes takes at most 63 characters.
// cap must be at least 1, or cap - 1 would wrap.
void copy_text(std::uint8_t* dst, std::size_t cap, const std::string& text) {
  std::size_t n = std::min(cap - 1, text.size());
  std::memcpy(dst, text.data(), n);
  dst[n] = 0;
}

}  // namespace

std::optional<UhidDevice> UhidDevice::create(const UhidSpec& spec, std::string* error) {
  int fd = ::open("/dev/uhid", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = std::string("open /dev/uhid: ") + std::strerror(errno);
    return std::nullopt;
  }
  uhid_event ev{};
  ev.type = UHID_CREATE2;
  copy_text(ev.u.create2.name, sizeof ev.u.create2.name, spec.name);
  copy_text(ev.u.create2.phys, sizeof ev.u.create2.phys, spec.phys);
  copy_text(ev.u.create2.uniq, sizeof ev.u.create2.uniq, spec.uniq);
  ev.u.create2.bus = spec.bus;
  ev.u.create2.vendor = spec.vendor;
  ev.u.create2.product = spec.product;
  auto size = std::min<std::size_t>(spec.report_descriptor.size(), sizeof ev.u.create2.rd_data);
  ev.u.create2.rd_size = static_cast<std::uint16_t>(size);
  std::memcpy(ev.u.create2.rd_data, spec.report_descriptor.data(), size);
  if (!write_event(fd, ev)) {
    // errno is read before close, which may overwrite it.
    if (error) *error = std::string("UHID_CREATE2: ") + std::strerror(errno);
    ::close(fd);
    return std::nullopt;
  }
  return UhidDevice(fd);
}

// The source is left at -1, so its destructor does not remove the device that moved here.
UhidDevice::UhidDevice(UhidDevice&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UhidDevice& UhidDevice::operator=(UhidDevice&& other) noexcept {
  if (this != &other) {
    // The device held so far is removed first, or its descriptor would leak. The check above keeps
    // self-assignment from destroying the device.
    destroy();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

UhidDevice::~UhidDevice() { destroy(); }

bool UhidDevice::send_input(std::span<const std::uint8_t> report) {
  uhid_event ev{};
  ev.type = UHID_INPUT2;
  auto n = std::min<std::size_t>(report.size(), sizeof ev.u.input2.data);
  ev.u.input2.size = static_cast<std::uint16_t>(n);
  std::memcpy(ev.u.input2.data, report.data(), n);
  return write_event(fd_, ev);
}

std::optional<std::vector<std::uint8_t>> UhidDevice::next_output(int timeout_ms) {
  // Fixed once, so skipped events and interrupted polls do not extend the wait: with 100 ms given
  // and an event skipped after 30, about 70 remain.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Zero still allows one poll that does not block, so a timeout of 0 can fetch a report already
    // waiting.
    if (left.count() < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return std::nullopt;
    }
    uhid_event ev{};
    ssize_t n = ::read(fd_, &ev, sizeof ev);
    if (n <= 0) return std::nullopt;
    if (ev.type == UHID_OUTPUT) {
      return std::vector<std::uint8_t>(ev.u.output.data, ev.u.output.data + ev.u.output.size);
    }
  }
}

bool UhidDevice::reply_set_report(std::uint32_t id, std::uint16_t err) {
  uhid_event ev{};
  ev.type = UHID_SET_REPORT_REPLY;
  ev.u.set_report_reply.id = id;
  ev.u.set_report_reply.err = err;
  return write_event(fd_, ev);
}

bool UhidDevice::reply_get_report(std::uint32_t id, std::uint16_t err) {
  uhid_event ev{};
  ev.type = UHID_GET_REPORT_REPLY;
  ev.u.get_report_reply.id = id;
  ev.u.get_report_reply.err = err;
  // The answer carries no data, whatever err says.
  ev.u.get_report_reply.size = 0;
  return write_event(fd_, ev);
}

void UhidDevice::destroy() {
  // Makes a second call do nothing, such as the destructor's after an explicit destroy.
  if (fd_ < 0) return;
  uhid_event ev{};
  ev.type = UHID_DESTROY;
  write_event(fd_, ev);
  ::close(fd_);
  fd_ = -1;
}

// Each collection declares the bytes after the report id: 1 + 6 gives 7 for a short report, 1 + 19
// gives 20 for a long one.
std::vector<std::uint8_t> hidpp_report_descriptor() {
  return {
      0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
      0x09, 0x01,        // usage 1: short HID++
      0xA1, 0x01,        // collection (application)
      0x85, 0x10,        //   report id 0x10
      0x75, 0x08,        //   report size 8
      0x95, 0x06,        //   report count 6
      0x15, 0x00,        //   logical minimum 0
      0x26, 0xFF, 0x00,  //   logical maximum 255
      0x09, 0x01, 0x81, 0x00,  // input
      0x09, 0x01, 0x91, 0x00,  // output
      0xC0,
      0x06, 0x00, 0xFF,  // usage page (vendor 0xFF00)
      0x09, 0x02,        // usage 2: long HID++
      0xA1, 0x01,
      0x85, 0x11,        //   report id 0x11
      0x75, 0x08,
      0x95, 0x13,        //   report count 19
      0x15, 0x00,
      0x26, 0xFF, 0x00,
      0x09, 0x02, 0x81, 0x00,
      0x09, 0x02, 0x91, 0x00,
      0xC0,
  };
}

}  // namespace quillfen::testkit

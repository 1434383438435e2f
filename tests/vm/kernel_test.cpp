// What the real kernel does with a uhid-made HID++ node: where it appears in
// sysfs, how hidraw reads and writes reach the device, and what a vanished
// device returns. The emulator and the transport's seams are modelled on it.
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "vm/uhid_device.hpp"

namespace quillfen::testkit {
namespace {

namespace fs = std::filesystem;

// Follows one uhid-made device through its life in the kernel: its sysfs records, its descriptor
// size, one report in each direction, and then its removal while the hidraw node is still open.
// The node's number isn't known beforehand, so find_hidraw looks for the device's HID_ID in sysfs,
// and the name it returns leads to both the sysfs and the /dev path. A file that can't be opened
// reads as an empty string, so a node that vanishes during the search simply doesn't match.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The hidraw node whose HID device has this HID_ID, waiting for the kernel.
std::optional<std::string> find_hidraw(const std::string& hid_id) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::error_code ec;
    // With the error code, a directory that can't be opened gives an empty loop instead of an
    // exception, and the next round tries again.
    for (const auto& e : fs::directory_iterator("/sys/class/hidraw", ec)) {
      if (read_file(e.path() / "device/uevent").find("HID_ID=" + hid_id) != std::string::npos) {
        return e.path().filename().string();
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

UhidSpec bolt_spec() {
  // The kernel writes bus, vendor and product into HID_ID as upper-case hex, padded to 4, 8 and 8
  // digits. These three numbers therefore become 0006:0000046D:0000C548, the text the test
  // searches for; change both together.
  return UhidSpec{"Logitech USB Receiver", "usb-vm/input2", "ABCD1234", 0x06, 0x046D, 0xC548,
                  hidpp_report_descriptor()};
}

TEST(Kernel, UhidNodeAppearsWithHidppDescriptorAndCarriesReports) {
  std::string error;
  auto dev = UhidDevice::create(bolt_spec(), &error);
  ASSERT_TRUE(dev) << error;
  auto node = find_hidraw("0006:0000046D:0000C548");
  ASSERT_TRUE(node) << "no hidraw node for the uhid device";

  auto uevent = read_file(fs::path("/sys/class/hidraw") / *node / "device/uevent");
  EXPECT_NE(uevent.find("DRIVER=hid-generic"), std::string::npos) << uevent;
  EXPECT_NE(uevent.find("HID_NAME=Logitech USB Receiver"), std::string::npos) << uevent;
  EXPECT_NE(uevent.find("HID_UNIQ=ABCD1234"), std::string::npos) << uevent;
  auto own = read_file(fs::path("/sys/class/hidraw") / *node / "uevent");
  EXPECT_NE(own.find("DEVNAME=" + *node), std::string::npos) << own;

  // Non-blocking, so the read after the device is destroyed can't hang the test.
  int fd = ::open(("/dev/" + *node).c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  int desc_size = 0;
  ASSERT_EQ(::ioctl(fd, HIDIOCGRDESCSIZE, &desc_size), 0);
  EXPECT_EQ(static_cast<std::size_t>(desc_size), hidpp_report_descriptor().size());

  const std::uint8_t request[7] = {0x10, 0xFF, 0x00, 0x1A, 0x00, 0x01, 0x00};
  ASSERT_EQ(::write(fd, request, sizeof request), 7);
  auto out = dev->next_output(5000);
  ASSERT_TRUE(out);
  // The report id in the first byte arrives with the rest: all seven bytes reach the device as
  // they were written.
  EXPECT_EQ(*out, std::vector<std::uint8_t>(request, request + 7));

  // Six bytes are given and the other 14 are zero; the whole 20-byte report is sent and compared.
  const std::uint8_t reply[20] = {0x11, 0xFF, 0x00, 0x1A, 0x04, 0x02};
  ASSERT_TRUE(dev->send_input(reply));
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  std::uint8_t buf[64];
  // The buffer is larger than the report, so the 20 returned is the report's own length and not a
  // cut-off at the buffer's end.
  ASSERT_EQ(::read(fd, buf, sizeof buf), 20);
  EXPECT_EQ(std::memcmp(buf, reply, 20), 0);

  // A device that goes away: record what reads and writes return.
  dev->destroy();
  p = {fd, POLLIN, 0};
  int pr = ::poll(&p, 1, 5000);
  std::cout << "vm: after destroy poll=" << pr << " revents=0x" << std::hex << p.revents << std::dec << "\n";
  // errno is cleared before each call and saved right after it, because the calls that follow,
  // printing included, may change it.
  errno = 0;
  ssize_t rn = ::read(fd, buf, sizeof buf);
  int read_errno = errno;
  errno = 0;
  ssize_t wn = ::write(fd, request, sizeof request);
  int write_errno = errno;
  std::cout << "vm: after destroy read=" << rn << " errno=" << read_errno << " (" << std::strerror(read_errno)
            << "), write=" << wn << " errno=" << write_errno << " (" << std::strerror(write_errno) << ")\n";
  EXPECT_EQ(rn, -1);
  // The read has to fail with EIO. For the write only the failure is required; its errno is
  // printed above for the record.
  EXPECT_EQ(read_errno, EIO);
  EXPECT_EQ(wn, -1);
  ::close(fd);
}

}  // namespace
}  // namespace quillfen::testkit

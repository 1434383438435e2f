// Input devices made through uinput for the VM tests, with their event
// nodes, and a directory holding chosen nodes as a scan root.
#pragma once

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kit/fs.hpp"

namespace quillfen::testkit {

inline bool has_uinput() { return ::access("/dev/uinput", R_OK | W_OK) == 0; }

// Whether this process can take the exclusive grab (then lets it go).
inline bool can_grab(const std::string& node) {
  const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::ioctl(fd, EVIOCGRAB, 1) == 0;
  if (ok) ::ioctl(fd, EVIOCGRAB, 0);
  ::close(fd);
  return ok;
}

// A device made through uinput, with its event node.
class FakeInput {
 public:
  struct Shape {
    std::string name = "Logitech Test Mouse";
    int vendor = 0x046D;
    std::vector<unsigned> keys{BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA, BTN_TASK};
    std::vector<unsigned> rels{REL_X, REL_Y, REL_WHEEL};
    std::vector<unsigned> abs;
    std::vector<unsigned> props;
  };
  explicit FakeInput(const Shape& s) {
    libevdev* d = libevdev_new();
    libevdev_set_name(d, s.name.c_str());
    libevdev_set_id_bustype(d, BUS_USB);
    libevdev_set_id_vendor(d, s.vendor);
    libevdev_set_id_product(d, 0xC001);
    for (unsigned k : s.keys) libevdev_enable_event_code(d, EV_KEY, k, nullptr);
    for (unsigned r : s.rels) libevdev_enable_event_code(d, EV_REL, r, nullptr);
    input_absinfo info{0, 0, 1000, 0, 0, 10};
    for (unsigned a : s.abs) libevdev_enable_event_code(d, EV_ABS, a, &info);
    for (unsigned p : s.props) libevdev_enable_property(d, p);
    int fd = ::open("/dev/uinput", O_RDWR | O_CLOEXEC);
    if (fd >= 0 && libevdev_uinput_create_from_device(d, fd, &uinput_) != 0) {
      uinput_ = nullptr;
      ::close(fd);
    }
    libevdev_free(d);
    if (uinput_) {
      const char* node = libevdev_uinput_get_devnode(uinput_);
      if (node) node_ = node;
      // devtmpfs makes the node a moment after the device.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!node_.empty() && ::access(node_.c_str(), R_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    }
  }
  ~FakeInput() { unplug(); }
  void unplug() {
    if (!uinput_) return;
    int fd = libevdev_uinput_get_fd(uinput_);
    libevdev_uinput_destroy(uinput_);
    ::close(fd);
    uinput_ = nullptr;
  }
  bool ok() const { return uinput_ && !node_.empty(); }
  const std::string& node() const { return node_; }
  void emit(unsigned type, unsigned code, int value) { libevdev_uinput_write_event(uinput_, type, code, value); }
  void syn() { emit(EV_SYN, SYN_REPORT, 0); }

 private:
  libevdev_uinput* uinput_ = nullptr;
  std::string node_;
};

// A directory holding only the given nodes, as the scan's root.
struct InputDir {
  kit::TempDir dir;
  void add(const FakeInput& d, const std::string& name) { std::filesystem::create_symlink(d.node(), dir.path() + "/" + name); }
};


}  // namespace quillfen::testkit

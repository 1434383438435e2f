// Finds the Logitech relative-pointer mice among the evdev nodes, each
// handed over open and ready to be grabbed by its hook thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unique_fd.hpp"
#include "hook/linux/evdev.hpp"

namespace quillfen::hook::linux {

// An open evdev device; dropping it releases its grab, then closes it.
class EvdevDevice {
 public:
  EvdevDevice(int fd, evdev::Device dev) noexcept : fd_(fd), dev_(std::move(dev)) {}
  EvdevDevice(const EvdevDevice&) = delete;
  EvdevDevice& operator=(const EvdevDevice&) = delete;
  ~EvdevDevice();

  int fd() const noexcept { return fd_.get(); }
  libevdev* get() const noexcept { return dev_.get(); }
  bool grabbed() const noexcept { return grabbed_; }
  // EVIOCGRAB with 1; the OS error number on failure.
  int grab() noexcept;

 private:
  core::UniqueFd fd_;
  evdev::Device dev_;  // freed before its descriptor closes
  bool grabbed_ = false;
};

struct ScannedMouse {
  std::string path;
  std::unique_ptr<EvdevDevice> device;
};

// What the keep-or-skip decision reads of a device.
struct PointerCaps {
  std::uint16_t vendor = 0;
  std::optional<std::string> name;
  bool rel_x = false, rel_y = false;
  bool btn_left = false, btn_touch = false, btn_tool_finger = false;
  bool abs_mt_position_x = false;
  bool prop_direct = false, prop_buttonpad = false, prop_semi_mt = false, prop_pointing_stick = false;
};

enum class ScanVerdict { Keep, NotLogitech, NotManaged };
ScanVerdict classify(const PointerCaps& caps) noexcept;

inline constexpr std::string_view kInputDir = "/dev/input";

std::vector<ScannedMouse> scan_mice(const std::string& root = std::string(kInputDir));

}  // namespace quillfen::hook::linux

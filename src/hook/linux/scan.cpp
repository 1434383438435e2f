/*
 * Opens the event nodes of a directory through libevdev and keeps those that look like Logitech
 * relative-pointer mice. caps_of reduces a device to plain values, so that classify can decide
 * without touching it. Scanning takes no grab; an EvdevDevice remembers one taken later through
 * grab and gives it back when destroyed.
 */
#include "hook/linux/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core/hid/route.hpp"
#include "core/io_error.hpp"
#include "hook/linux/targets.hpp"
#include "log/log.hpp"

namespace quillfen::hook::linux {

// The body runs before the members are destroyed, so the device is still open for the ungrab. A
// failure can only be reported.
EvdevDevice::~EvdevDevice() {
  if (grabbed_ && libevdev_grab(dev_.get(), LIBEVDEV_UNGRAB) < 0) {
    std::string line = "Failed to ungrab device: " + core::IoError::from_errno(errno).to_string() + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
}

// Gives 0 or a positive errno, the reverse of libevdev's sign. A repeated call does nothing.
int EvdevDevice::grab() noexcept {
  if (grabbed_) return 0;
  int rc = libevdev_grab(dev_.get(), LIBEVDEV_GRAB);
  if (rc < 0) return -rc;
  grabbed_ = true;
  return 0;
}

// The vendor is tested first, so other makers' devices are NotLogitech whatever else they have.
// The name test then refuses the prefix that create_virtual_mouse uses.
ScanVerdict classify(const PointerCaps& c) noexcept {
  if (c.vendor != core::hid::route::kLogitechVendorId) return ScanVerdict::NotLogitech;
  if (c.name && c.name->starts_with("Quillfen ")) return ScanVerdict::NotManaged;
  // Relative axes and a left button are required, and a single touch, tablet-like or
  // pointing-stick trait is enough to refuse.
  const bool pointer = c.rel_x && c.rel_y && c.btn_left && !c.btn_touch && !c.btn_tool_finger && !c.abs_mt_position_x &&
                       !c.prop_direct && !c.prop_buttonpad && !c.prop_semi_mt && !c.prop_pointing_stick;
  return pointer ? ScanVerdict::Keep : ScanVerdict::NotManaged;
}

namespace {

PointerCaps caps_of(libevdev* d) {
  PointerCaps c;
  c.vendor = static_cast<std::uint16_t>(libevdev_get_id_vendor(d));
  // An empty name is stored as none, which the scan then logs as "unnamed".
  if (const char* n = libevdev_get_name(d); n && *n) c.name = n;
  c.rel_x = libevdev_has_event_code(d, EV_REL, REL_X);
  c.rel_y = libevdev_has_event_code(d, EV_REL, REL_Y);
  c.btn_left = libevdev_has_event_code(d, EV_KEY, BTN_LEFT);
  c.btn_touch = libevdev_has_event_code(d, EV_KEY, BTN_TOUCH);
  c.btn_tool_finger = libevdev_has_event_code(d, EV_KEY, BTN_TOOL_FINGER);
  c.abs_mt_position_x = libevdev_has_event_code(d, EV_ABS, ABS_MT_POSITION_X);
  c.prop_direct = libevdev_has_property(d, INPUT_PROP_DIRECT);
  c.prop_buttonpad = libevdev_has_property(d, INPUT_PROP_BUTTONPAD);
  c.prop_semi_mt = libevdev_has_property(d, INPUT_PROP_SEMI_MT);
  c.prop_pointing_stick = libevdev_has_property(d, INPUT_PROP_POINTING_STICK);
  return c;
}

}  // namespace

// Has no error result: a directory that cannot be opened gives an empty list, which
// install_mouse_hook reports as no mouse device. The order is that of the directory listing, not
// sorted.
std::vector<ScannedMouse> scan_mice(const std::string& root) {
  std::vector<ScannedMouse> kept;
  DIR* dir = ::opendir(root.c_str());
  if (!dir) return kept;
  for (;;) {
    errno = 0;
    dirent* entry = ::readdir(dir);
    if (!entry) break;  // the end, or an error that ends the listing
    std::string_view name(entry->d_name);
    if (name == "." || name == ".." || !name.starts_with("event")) continue;
    std::string path = root + "/" + std::string(name);
    // Non-blocking, so one readiness drains everything the kernel holds.
    core::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    // Reading events does not need write access, so a node that refuses it is tried read-only.
    if (!fd) fd.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    evdev::Device dev;
    if (libevdev_new_from_fd(fd.get(), core::out_ptr(dev)) < 0) continue;
    // The descriptor's ownership passes to the EvdevDevice here; until then `fd` closes it on
    // every early `continue`.
    auto device = std::make_unique<EvdevDevice>(fd.release(), std::move(dev));
    const PointerCaps caps = caps_of(device->get());
    const std::string shown = caps.name.value_or("unnamed");
    switch (classify(caps)) {
      case ScanVerdict::Keep: kept.push_back(ScannedMouse{std::move(path), std::move(device)}); break;
      case ScanVerdict::NotLogitech:
        // Nodes without a left button, such as most keyboards, are passed over without a log line.
        if (caps.btn_left) {
          QF_DEBUG(kLinuxTarget, fmt::format("not hooking {} ({}): not a Logitech device", path, shown));
        }
        break;
      case ScanVerdict::NotManaged:
        if (caps.btn_left) {
          QF_DEBUG(kLinuxTarget,
                   fmt::format("not hooking {} ({}): has mouse buttons but is not a managed Logitech relative-pointer mouse",
                               path, shown));
        }
        break;
    }
  }
  ::closedir(dir);
  return kept;
}

}  // namespace quillfen::hook::linux

#pragma once
// A fake sysfs tree (and /dev) in a temporary directory, laid out as the
// kernel lays out hidraw nodes, so the real enumeration code can run over
// emulated nodes:
//
//   sys/devices/pci0000:00/0000:00:14.0/usb1/1-P/            USB device (manufacturer)
//     1-P:1.I/                                              USB interface
//       0003:046D:C52B.0001/                                HID device (uevent, report_descriptor,
//                                                           driver -> bus/hid/drivers/NAME when bound)
//         hidraw/hidraw0/ (uevent with DEVNAME, device -> ../..)
//         0003:046D:4082.0002/hidraw/hidraw1/               a device paired to it
//   sys/class/hidraw/hidraw0 -> ../../devices/.../hidraw/hidraw0
//   dev/hidraw0                                             an empty regular file

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string_view>
#include <utility>
#include <optional>
#include <string>
#include <vector>

#include "kit/emulator/node_description.hpp"

namespace quillfen::kit::sysfs {

enum class Descriptor : std::uint8_t {
  Present,     // the description's report descriptor
  Missing,     // no report_descriptor file
  Unreadable,  // a directory where the file should be (reads fail, even as root)
};

struct Node;

struct NodeOptions {
  // The USB device's manufacturer file; none: no file.
  std::optional<std::string> usb_manufacturer = std::string("Logitech");
  // A manufacturer file in the HID device's own directory.
  std::optional<std::string> hid_manufacturer;
  Descriptor descriptor = Descriptor::Present;
  // Replaces the description's report descriptor.
  std::optional<std::vector<std::uint8_t>> report_descriptor;
  // Replaces the description's device/uevent text.
  std::optional<std::string> uevent;
  // The class device's own uevent; none: "MAJOR=..\nMINOR=..\nDEVNAME=hidrawN\n".
  std::optional<std::string> class_uevent;
  // The receiver node a paired device sits below; none: found among the
  // nodes added so far by the description's receiver link.
  const Node* parent = nullptr;
  // The kernel driver bound to the HID device: its `driver` link into
  // bus/hid/drivers/. None: no driver bound.
  std::optional<std::string> driver;
};

struct Node {
  emulator::NodeDescription description;
  std::string name;                  // "hidraw3"
  std::filesystem::path class_dir;   // canonical: .../hidraw/hidraw3
  std::filesystem::path class_link;  // sys/class/hidraw/hidraw3
  std::filesystem::path hid_dir;     // .../0003:046D:C52B.0001
  std::filesystem::path usb_dir;     // the USB device (empty for a paired device)
  std::filesystem::path dev_path;    // dev/hidraw3

  // The `DevPath(..)` text the transport names this node by.
  [[nodiscard]] std::string id_text() const;
};

class FakeSysfs {
 public:
  // A fresh tree in a new temporary directory, removed again on destruction.
  FakeSysfs();
  FakeSysfs(const FakeSysfs&) = delete;
  FakeSysfs& operator=(const FakeSysfs&) = delete;
  ~FakeSysfs();

  [[nodiscard]] const std::filesystem::path& root() const noexcept { return root_; }
  [[nodiscard]] std::filesystem::path sys() const { return root_ / "sys"; }
  [[nodiscard]] std::filesystem::path dev() const { return root_ / "dev"; }

  // Adds one node (one hidraw class device) for the description.
  const Node& add(const emulator::NodeDescription& description, NodeOptions options = {});

  // The node went away: its class link, its directories and its /dev file.
  void remove(const Node& node);

  // Writes (or replaces) a file, creating its directory.
  static void write_file(const std::filesystem::path& path, std::string_view text);

  [[nodiscard]] const std::vector<std::unique_ptr<Node>>& nodes() const noexcept { return nodes_; }

 private:
  std::filesystem::path root_;
  std::vector<std::unique_ptr<Node>> nodes_;
  unsigned next_hidraw_ = 0;
  unsigned next_sequence_ = 1;
  unsigned next_port_ = 1;
};

// A report descriptor with one vendor collection per (page, usage) pair.
[[nodiscard]] std::vector<std::uint8_t> vendor_descriptor(
    std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> collections);

// A Litra light's descriptor: both of its 0xFF43 collections (0x0202, which
// takes the raw light reports, and 0x0602, its HID++ interface).
[[nodiscard]] std::vector<std::uint8_t> litra_descriptor();

}  // namespace quillfen::kit::sysfs

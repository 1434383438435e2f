/*
 * Builds a throwaway directory tree in the shape of sysfs and fills it one hidraw node at a time.
 * The constructor lays down the fixed directories; add() then places a node below its parent or a
 * fresh USB port, writes its files, links the class entry to it and records the paths in a Node,
 * which remove() later uses to take it apart. Three counters hand out the hidraw, sequence and
 * port numbers and are not wound back, so a removed node's name is not reused. A paired device
 * must be added after its receiver, since its directory lies inside the receiver's.
 */
#include "kit/sysfs/fake_sysfs.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

namespace quillfen::kit::sysfs {

namespace fs = std::filesystem;

std::string Node::id_text() const { return fmt::format("DevPath(\"{}\")", class_dir.native()); }

FakeSysfs::FakeSysfs() {
  // Resolving the temporary directory first keeps symlinks out of root_, so paths built from it
  // agree with the canonical class_dir that add() stores.
  std::string templ = (fs::canonical(fs::temp_directory_path()) / "quillfen-sysfs-XXXXXX").native();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = fs::path(templ);
  fs::create_directories(sys() / "class" / "hidraw");
  fs::create_directories(sys() / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1");
  fs::create_directories(dev());
}

FakeSysfs::~FakeSysfs() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  // Unreadable-descriptor directories and the like are plain entries;
  // remove_all copes with all of them.
  fs::remove_all(root_, ec);
}

void FakeSysfs::write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + path.native());
}

const Node& FakeSysfs::add(const emulator::NodeDescription& description, NodeOptions options) {
  auto node = std::make_unique<Node>();
  node->description = description;
  // Read before the next line advances the counter, so name and minor agree: the first node is
  // hidraw0 with minor 0.
  node->name = fmt::format("hidraw{}", next_hidraw_);
  const unsigned minor = next_hidraw_++;

  const Node* parent = options.parent;
  // An explicit parent wins. Otherwise the first node that is not itself paired and matches on
  // vendor, product and unique id is taken.
  if (parent == nullptr && description.receiver) {
    for (const auto& n : nodes_) {
      const auto& d = n->description;
      if (!d.receiver && d.vendor_id == description.receiver->vendor_id &&
          d.product_id == description.receiver->product_id &&
          d.unique_id == description.receiver->unique_id) {
        parent = n.get();
        break;
      }
    }
    if (parent == nullptr) throw std::runtime_error("paired device added before its receiver");
  }

  if (parent != nullptr) {
    // usb_dir stays empty on this branch, which remove() relies on.
    node->hid_dir = parent->hid_dir / description.hid_device_dir(next_sequence_++);
  } else {
    const unsigned port = next_port_++;
    node->usb_dir = sys() / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / fmt::format("1-{}", port);
    fs::create_directories(node->usb_dir);
    if (options.usb_manufacturer) write_file(node->usb_dir / "manufacturer", *options.usb_manufacturer + "\n");
    write_file(node->usb_dir / "idVendor", fmt::format("{:04x}\n", description.vendor_id));
    write_file(node->usb_dir / "idProduct", fmt::format("{:04x}\n", description.product_id));
    // The first port gives 1-1 and the interface 1-1:1.2 below it.
    const fs::path interface = node->usb_dir / fmt::format("1-{}:1.2", port);
    node->hid_dir = interface / description.hid_device_dir(next_sequence_++);
  }
  fs::create_directories(node->hid_dir);
  write_file(node->hid_dir / "uevent", options.uevent ? *options.uevent : description.uevent());
  if (options.hid_manufacturer) write_file(node->hid_dir / "manufacturer", *options.hid_manufacturer);
  if (options.driver) {
    const fs::path driver_dir = sys() / "bus" / "hid" / "drivers" / *options.driver;
    fs::create_directories(driver_dir);
    // A relative link target is resolved from the directory holding the link, hence hid_dir as the
    // base.
    fs::create_symlink(fs::relative(driver_dir, node->hid_dir), node->hid_dir / "driver");
  }
  switch (options.descriptor) {
    case Descriptor::Present: {
      const auto& bytes = options.report_descriptor ? *options.report_descriptor : description.report_descriptor;
      // The explicit length keeps zero bytes in the descriptor from ending the text early.
      write_file(node->hid_dir / "report_descriptor",
                 std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      break;
    }
    case Descriptor::Missing:
      break;
    case Descriptor::Unreadable:
      fs::create_directories(node->hid_dir / "report_descriptor");
      break;
  }

  const fs::path class_dir = node->hid_dir / "hidraw" / node->name;
  fs::create_directories(class_dir);
  write_file(class_dir / "uevent", options.class_uevent
                                       ? *options.class_uevent
                                       : fmt::format("MAJOR=243\nMINOR={}\nDEVNAME={}\n", minor, node->name));
  // Two levels up from hid_dir/hidraw/hidrawN is hid_dir itself.
  fs::create_symlink("../..", class_dir / "device");
  node->class_link = sys() / "class" / "hidraw" / node->name;
  fs::create_symlink(fs::relative(class_dir, node->class_link.parent_path()), node->class_link);
  // Resolves the link just made, so it has to come after it.
  node->class_dir = fs::canonical(node->class_link);
  node->dev_path = dev() / node->name;
  write_file(node->dev_path, "");

  // Each Node is allocated on its own, so references returned earlier and parent pointers survive
  // the vector's growth.
  nodes_.push_back(std::move(node));
  return *nodes_.back();
}

// Takes the node's files away but leaves the Node in nodes_, so references to it stay valid and
// nodes() still lists it. Removing a receiver also deletes the directories of devices paired to
// it, as they are nested in its own; their class links and /dev files stay until they are removed
// in turn.
void FakeSysfs::remove(const Node& node) {
  std::error_code ec;
  fs::remove(node.class_link, ec);
  fs::remove_all(node.hid_dir, ec);
  if (!node.usb_dir.empty()) fs::remove_all(node.usb_dir, ec);
  fs::remove(node.dev_path, ec);
}

std::vector<std::uint8_t> vendor_descriptor(
    std::initializer_list<std::pair<std::uint16_t, std::uint16_t>> collections) {
  std::vector<std::uint8_t> out;
  const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  for (const auto& [page, usage] : collections) {
    // Page and usage go in low byte first: 0xFF43 becomes 43 FF. Each pair adds 17 bytes, so two
    // pairs give 34.
    out.insert(out.end(), {0x06, lo(page), hi(page), 0x0A, lo(usage), hi(usage), 0xA1, 0x01,
                           0x75, 0x08, 0x95, 0x13, 0x09, 0x01, 0x81, 0x00, 0xC0});
  }
  return out;
}

std::vector<std::uint8_t> litra_descriptor() { return vendor_descriptor({{0xFF43, 0x0202}, {0xFF43, 0x0602}}); }

}  // namespace quillfen::kit::sysfs

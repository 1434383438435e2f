// Kernel uevents as the netlink socket delivers them, and the same bytes as
// the text of a hidraw node's sysfs uevent file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <unistd.h>

#include "async_hid/backend/hidraw.hpp"
#include "async_hid/backend/hidraw/uevent.hpp"

namespace hidraw = quillfen::async_hid::backend::hidraw;

namespace {

// One hidraw class directory whose device/uevent the input replaces.
struct Node {
  Node() {
    char tmpl[] = "/tmp/quillfen-fuzz-XXXXXX";
    root = ::mkdtemp(tmpl);
    dir = root / "hidraw0";
    std::filesystem::create_directories(dir / "device");
  }
  ~Node() { std::filesystem::remove_all(root); }
  std::filesystem::path root, dir;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Node node;
  static const hidraw::Backend backend{.sysfs_root = node.root};
  const std::span<const std::uint8_t> bytes(data, size);
  (void)hidraw::uevent::parse_uevent(bytes);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)hidraw::uevent_value(text, "HID_ID");
  {
    std::ofstream out(node.dir / "device" / "uevent", std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  (void)hidraw::read_node_info(backend, node.dir);
  return 0;
}

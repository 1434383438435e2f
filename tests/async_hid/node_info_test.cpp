/*
 * Checks how a hidraw node is described from sysfs: its ids, name, serial, usages and
 * manufacturer, the driver bound to it, and its path under the device root. Most tests build a
 * temporary FakeSysfs tree, add a node with chosen file contents, point a Backend at the tree and
 * compare the result. Changes to the tree have to be made before the read they are meant to
 * affect. Missing files, unreadable files and malformed contents are told apart by the kind of
 * error, or by a result with less in it.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "async_hid/backend/hidraw.hpp"
#include "async_hid/backend/hidraw/driver.hpp"
#include "kit/emulator/node_description.hpp"
#include "kit/sysfs/fake_sysfs.hpp"
#include "log/capture.hpp"

namespace quillfen::async_hid::backend::hidraw {
namespace {

namespace fs = std::filesystem;
using kit::sysfs::FakeSysfs;
using kit::sysfs::NodeOptions;

// The report descriptor declares two collections, page 0xFF00 with usages 1 and 2, so tests that
// keep it expect two records per node.
kit::emulator::NodeDescription receiver_description() {
  kit::emulator::NodeDescription d;
  d.product_id = 0xC52B;
  d.name = "Logitech USB Receiver";
  d.unique_id = "";
  d.report_descriptor = kit::emulator::report_descriptor_for(kit::emulator::HidppInterface::ShortAndLong);
  return d;
}

// Redirects both roots into the tree, so lookups stay off the machine's real devices; other
// Backend settings keep their defaults.
Backend backend_for(const FakeSysfs& tree) {
  Backend b;
  b.sysfs_root = tree.sys();
  b.dev_root = tree.dev();
  return b;
}

// A line is split at its first '=', so "A=B" survives as a value, and the key must match in full
// and in case: HID_NAMES does not answer for HID_NAME. The first of two equal keys wins, and a
// trailing carriage return is dropped. An empty value is found and empty, which differs from a
// missing key.
TEST(UeventValue, MatchesTheFirstLineWithTheExactKey) {
  struct Case {
    const char* text;
    const char* key;
    std::optional<std::string_view> value;
  };
  const Case cases[] = {
      {"HID_NAME=A=B\n", "HID_NAME", "A=B"},
      {"HID_NAMES=x\nHID_NAME=y\n", "HID_NAME", "y"},
      {"HID_NAMES=x\n", "HID_NAME", std::nullopt},
      {"hid_name=x\n", "HID_NAME", std::nullopt},
      {"HID_NAME=first\nHID_NAME=second\n", "HID_NAME", "first"},
      {"HID_NAME=win\r\nHID_ID=1\r\n", "HID_NAME", "win"},
      {"no equals here\nHID_NAME=\n", "HID_NAME", ""},
      {"HID_NAME=last line without newline", "HID_NAME", "last line without newline"},
      {"", "HID_NAME", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uevent_value(c.text, c.key), c.value) << c.text;
  }
}

struct UeventCase {
  const char* what;
  std::string uevent;
  // Expected on success:
  std::uint16_t vendor = 0, product = 0;
  std::string name;
  // Empty both when HID_UNIQ is missing and when it is present but blank.
  std::optional<std::string> serial;
  // Expected failure text, when it fails.
  const char* error = nullptr;
};

// HID_ID is split at colons and pieces that are not 16-bit hex numbers are dropped; the second and
// third that remain are vendor and product. "0003:zz:046D:C52B" therefore still gives 046D and
// C52B. 0001046D exceeds 16 bits, so that case is left with two pieces and fails, while 0000046D
// is merely padded and fits. Pieces after the third are ignored.
TEST(ReadNodeInfo, ParsesTheHidDeviceUevent) {
  const UeventCase cases[] = {
      {"kernel form", "HID_ID=0003:0000046D:0000C52B\nHID_NAME=Receiver\nHID_UNIQ=ab12\n", 0x046D, 0xC52B,
       "Receiver", "ab12"},
      {"bad piece skipped", "HID_ID=0003:zz:046D:C52B\nHID_NAME=n\n", 0x046D, 0xC52B, "n", std::nullopt},
      {"empty piece, lower case", "HID_ID=0003::046d:c52b\nHID_NAME=n\n", 0x046D, 0xC52B, "n", std::nullopt},
      {"plus signs and extra pieces", "HID_ID=+3:+046D:C52B:FFFF\nHID_NAME=n\n", 0x046D, 0xC52B, "n",
       std::nullopt},
      {"too large piece leaves two", "HID_ID=0003:0001046D:C52B\nHID_NAME=n\n", 0, 0, "", std::nullopt,
       "Can't find hid ids"},
      {"no ids", "HID_NAME=n\n", 0, 0, "", std::nullopt, "Can't find hid ids"},
      {"no name", "HID_ID=0003:046D:C52B\n", 0, 0, "", std::nullopt, "Can't find hid name"},
      {"empty name, empty uniq", "HID_ID=0003:046D:C52B\nHID_NAME=\nHID_UNIQ=\n", 0x046D, 0xC52B, "",
       std::nullopt},
      {"windows line endings", "HID_ID=0003:046D:C52B\r\nHID_NAME=Mouse\r\nHID_UNIQ=s1\r\n", 0x046D, 0xC52B,
       "Mouse", "s1"},
  };
  for (const auto& c : cases) {
    FakeSysfs tree;
    NodeOptions options;
    options.uevent = c.uevent;
    const auto& node = tree.add(receiver_description(), options);
    const auto infos = read_node_info(backend_for(tree), node.class_dir);
    // An expected failure has no records to look at, so the case ends after its text is compared.
    if (c.error != nullptr) {
      ASSERT_FALSE(infos) << c.what;
      EXPECT_TRUE(infos.error().is_message()) << c.what;
      EXPECT_EQ(infos.error().to_string(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(infos) << c.what << ": " << infos.error().to_string();
    // One record per collection of the receiver's descriptor, each carrying the same ids and
    // names.
    ASSERT_EQ(infos->size(), 2u) << c.what;
    for (const auto& info : *infos) {
      EXPECT_EQ(info.vendor_id, c.vendor) << c.what;
      EXPECT_EQ(info.product_id, c.product) << c.what;
      EXPECT_EQ(info.name, c.name) << c.what;
      EXPECT_EQ(info.serial_number, c.serial) << c.what;
      EXPECT_EQ(info.id.path(), node.class_dir) << c.what;
    }
  }
}

TEST(ReadNodeInfo, OneRecordPerCollectionSharingEverythingButTheUsages) {
  FakeSysfs tree;
  const auto& node = tree.add(receiver_description());
  const auto infos = read_node_info(backend_for(tree), node.class_dir);
  ASSERT_TRUE(infos);
  ASSERT_EQ(infos->size(), 2u);
  EXPECT_EQ((*infos)[0].usage_page, 0xFF00);
  EXPECT_EQ((*infos)[0].usage_id, 0x0001);
  EXPECT_EQ((*infos)[1].usage_page, 0xFF00);
  EXPECT_EQ((*infos)[1].usage_id, 0x0002);
  // Changing the usage in a copy of the first record must make it equal to the second, which
  // covers the remaining fields without naming them, including ones added to the comparison later.
  auto first = (*infos)[0];
  first.usage_id = 0x0002;
  EXPECT_EQ(first, (*infos)[1]);
  EXPECT_EQ((*infos)[0].manufacturer, "Logitech");
  EXPECT_EQ((*infos)[0].id.debug(), node.id_text());
}

// The descriptor is optional: when it can't be read, the device is still listed from its uevent,
// with page and usage 0. The failure shows up just as a trace record.
TEST(ReadNodeInfo, UnreadableOrMissingDescriptorGivesOneRecordWithZeroUsages) {
  for (const auto state : {kit::sysfs::Descriptor::Unreadable, kit::sysfs::Descriptor::Missing}) {
    FakeSysfs tree;
    NodeOptions options;
    options.descriptor = state;
    const auto& node = tree.add(receiver_description(), options);
    // Created after the tree is built and right before the read, so the count of one below
    // concerns the read alone.
    log::ScopedCapture cap;
    const auto infos = read_node_info(backend_for(tree), node.class_dir);
    ASSERT_TRUE(infos);
    ASSERT_EQ(infos->size(), 1u);
    EXPECT_EQ((*infos)[0].usage_page, 0);
    EXPECT_EQ((*infos)[0].usage_id, 0);
    EXPECT_EQ((*infos)[0].product_id, 0xC52B);
    ASSERT_EQ(cap.events().size(), 1u);
    EXPECT_EQ(cap.events()[0].target, "async_hid::error");
    EXPECT_EQ(cap.events()[0].level, log::Level::Trace);
  }
}

// The driver of the node's HID device decides whether the kernel's HID++
// driver works the device beside us.
TEST(BoundDriver, ByTheHidDevicesDriverLink) {
  struct Case {
    std::optional<std::string> driver;
    bool kernel_hidpp;
  };
  const Case cases[] = {
      {"logitech-djreceiver", true},
      {"logitech-hidpp-device", true},
      {"hid-generic", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.driver.value_or("no driver"));
    FakeSysfs tree;
    NodeOptions options;
    options.driver = c.driver;
    const auto& node = tree.add(receiver_description(), options);
    const auto backend = backend_for(tree);
    // The answer is the driver's name, or nothing when no driver is bound.
    const auto found = driver::bound_driver(backend, DeviceId::dev_path(node.class_dir));
    EXPECT_EQ(found, c.driver);
    // The && keeps an empty result from being dereferenced and makes "no driver" count as not the
    // kernel's HID++ driver.
    EXPECT_EQ(found && driver::is_kernel_hidpp_driver(*found), c.kernel_hidpp);
  }
  FakeSysfs tree;
  NodeOptions bound;
  bound.driver = "logitech-djreceiver";
  const auto& gone = tree.add(receiver_description(), bound);
  // With the node gone the lookup gives the same empty answer as for an unbound device, not an
  // error.
  tree.remove(gone);
  EXPECT_EQ(driver::bound_driver(backend_for(tree), DeviceId::dev_path(gone.class_dir)), std::nullopt);
}

// A descriptor that can be read but holds no usage pair gives success with an empty list. That is
// the opposite of an unreadable one, which still gives a record with zero usages.
TEST(ReadNodeInfo, DescriptorWithoutCollectionsGivesNoRecord) {
  FakeSysfs tree;
  NodeOptions options;
  options.report_descriptor = std::vector<std::uint8_t>{0x05, 0x01, 0x15, 0x00};
  const auto& node = tree.add(receiver_description(), options);
  const auto infos = read_node_info(backend_for(tree), node.class_dir);
  ASSERT_TRUE(infos);
  EXPECT_TRUE(infos->empty());
}

TEST(ReadNodeInfo, MissingUeventIsNotConnectedOtherFailuresAreOther) {
  FakeSysfs tree;
  const auto& gone = tree.add(receiver_description());
  // Removes the uevent of the HID device, where the ids and name come from, and leaves the node's
  // class directory in place.
  fs::remove(gone.hid_dir / "uevent");
  auto infos = read_node_info(backend_for(tree), gone.class_dir);
  ASSERT_FALSE(infos);
  EXPECT_TRUE(infos.error().is_not_connected());

  const auto& dir = tree.add(receiver_description());
  fs::remove(dir.hid_dir / "uevent");
  // A directory of the same name makes the path exist while reading it fails with EISDIR, so the
  // error can't be taken for a device that went away.
  fs::create_directory(dir.hid_dir / "uevent");
  infos = read_node_info(backend_for(tree), dir.class_dir);
  ASSERT_FALSE(infos);
  EXPECT_TRUE(infos.error().is_other());
  EXPECT_EQ(infos.error().to_string(), "Is a directory (os error 21)");

  NodeOptions bad_utf8;
  // The ids are valid here; the name's bytes alone make the whole uevent fail to decode.
  bad_utf8.uevent = "HID_ID=0003:046D:C52B\nHID_NAME=\xff\xfe\n";
  const auto& utf = tree.add(receiver_description(), bad_utf8);
  infos = read_node_info(backend_for(tree), utf.class_dir);
  ASSERT_FALSE(infos);
  EXPECT_TRUE(infos.error().is_other());
  EXPECT_EQ(infos.error().to_string(), "stream did not contain valid UTF-8");
}

TEST(ReadNodeInfo, ManufacturerIsTheNearestNonBlankFileBelowTheSysfsRoot) {
  struct Case {
    const char* what;
    std::optional<std::string> usb;
    std::optional<std::string> hid;
    std::optional<std::string> devices_level;  // sys/devices/manufacturer
    std::optional<std::string> root_level;     // sys/manufacturer
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"usb device, trimmed", std::string("Logitech\n"), {}, {}, {}, "Logitech"},
      {"blank hid file passed over", std::string("Logitech"), std::string(" \t\n\u3000"), {}, {}, "Logitech"},
      {"nearest wins, unicode blanks trimmed", std::string("Logitech"), std::string("\u00a0Acme Corp\u2009\n"),
       {}, {}, "Acme Corp"},
      {"sys/devices is the last directory tried", {}, {}, std::string("Top"), {}, "Top"},
      {"the sysfs root itself is never searched", {}, {}, {}, std::string("Root"), std::nullopt},
      {"invalid utf-8 is passed over", std::string("Logi"), std::string("\xff\n"), {}, {}, "Logi"},
  };
  for (const auto& c : cases) {
    FakeSysfs tree;
    NodeOptions options;
    options.usb_manufacturer = c.usb;
    options.hid_manufacturer = c.hid;
    const auto& node = tree.add(receiver_description(), options);
    // These two levels lie above the node's own directories, so they are written straight into the
    // tree instead of through the node options.
    if (c.devices_level) FakeSysfs::write_file(tree.sys() / "devices" / "manufacturer", *c.devices_level);
    if (c.root_level) FakeSysfs::write_file(tree.sys() / "manufacturer", *c.root_level);
    const auto infos = read_node_info(backend_for(tree), node.class_dir);
    ASSERT_TRUE(infos) << c.what;
    ASSERT_FALSE(infos->empty()) << c.what;
    EXPECT_EQ((*infos)[0].manufacturer, c.expected) << c.what;
  }
}

// The mouse's record takes its manufacturer from the receiver it hangs under, found by the same
// upward search, but keeps its own product id.
TEST(ReadNodeInfo, PairedDeviceFindsTheReceiversManufacturer) {
  FakeSysfs tree;
  tree.add(receiver_description());
  kit::emulator::NodeDescription mouse;
  mouse.bus_type = kit::emulator::kBusUsb;
  mouse.product_id = 0x4082;
  mouse.name = "Logitech MX Master 3";
  mouse.report_descriptor = kit::emulator::report_descriptor_for(kit::emulator::HidppInterface::ShortAndLong);
  // Ties the mouse to the receiver added above, whose product id is also 0xC52B.
  mouse.receiver = kit::emulator::ReceiverLink{kit::emulator::kBusUsb, kit::emulator::kLogitech, 0xC52B, "", 1};
  const auto& child = tree.add(mouse);
  const auto infos = read_node_info(backend_for(tree), child.class_dir);
  ASSERT_TRUE(infos);
  ASSERT_FALSE(infos->empty());
  EXPECT_EQ((*infos)[0].manufacturer, "Logitech");
  EXPECT_EQ((*infos)[0].product_id, 0x4082);
}

// A relative DEVNAME is joined to the device root. An absolute one must start with /dev/ and have
// something after it; that prefix is then replaced by the root, so /dev/input/x becomes input/x
// under the tree. Bare /dev and /dev/ name no node and are refused with the same text as /tmp/x.
TEST(DevNodePath, FollowsDevnameUnderTheDevRoot) {
  struct Case {
    std::string class_uevent;
    // Must be set in each case without an error, since the success branch dereferences it.
    std::optional<std::string> relative;  // expected path under the dev root
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"MAJOR=243\nDEVNAME=hidraw7\n", "hidraw7"},
      {"DEVNAME=/dev/hidraw7\n", "hidraw7"},
      {"DEVNAME=/dev/input/x\n", "input/x"},
      {"DEVNAME=/tmp/x\n", std::nullopt, "Absolute device paths must start with /dev/"},
      {"DEVNAME=/dev/\n", std::nullopt, "Absolute device paths must start with /dev/"},
      {"DEVNAME=/dev\n", std::nullopt, "Absolute device paths must start with /dev/"},
      {"MAJOR=243\n", std::nullopt, "Can't find dev name"},
  };
  for (const auto& c : cases) {
    FakeSysfs tree;
    NodeOptions options;
    options.class_uevent = c.class_uevent;
    const auto& node = tree.add(receiver_description(), options);
    const auto path = dev_node_path(backend_for(tree), DeviceId::dev_path(node.class_dir));
    if (c.error != nullptr) {
      ASSERT_FALSE(path) << c.class_uevent;
      EXPECT_EQ(path.error().to_string(), c.error) << c.class_uevent;
    } else {
      ASSERT_TRUE(path) << c.class_uevent << path.error().to_string();
      EXPECT_EQ(*path, tree.dev() / *c.relative) << c.class_uevent;
    }
  }
}

TEST(DevNodePath, DefaultRootIsDevAndAMissingClassUeventIsNotConnected) {
  FakeSysfs tree;
  const auto& node = tree.add(receiver_description());
  // The id holds the node's full class directory, so the uevent is still read from the fake tree;
  // the default roots affect just the resulting path.
  Backend real;  // /sys, /dev
  const auto path = dev_node_path(real, DeviceId::dev_path(node.class_dir));
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, fs::path("/dev") / node.name);

  // This is the class directory's uevent, which holds DEVNAME, not the HID device's; its absence
  // also counts as not connected.
  fs::remove(node.class_dir / "uevent");
  const auto missing = dev_node_path(real, DeviceId::dev_path(node.class_dir));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_connected());
}

}  // namespace
}  // namespace quillfen::async_hid::backend::hidraw

/*
 * Checks which hidraw nodes the native transport lists, which of them it counts as host-facing
 * HID++ interfaces, and what its registry holds afterwards. The fixture fills a fake sysfs tree
 * with receivers, paired and directly attached devices, a light, another vendor's device and two
 * damaged nodes, then enumerates through a real transport. Tests change that tree or the bench's
 * gate between enumerations and compare the new result with the fixture's 16 records. The
 * free-standing tests at the end build smaller trees of their own.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "hid/bench.hpp"
#include "log/capture.hpp"

namespace quillfen::hid::transport {
namespace {

namespace fs = std::filesystem;
using testing::Bench;
using testing::find_info;
using testing::run_awaitable;
namespace emulator = kit::emulator;

// Builds a node description with a fixed name and the given ids, for nodes that need no emulated
// device behind them. An empty descriptor is fine where the node options supply one or make it
// unreadable.
emulator::NodeDescription plain(std::uint16_t vendor, std::uint16_t product, std::vector<std::uint8_t> descriptor) {
  emulator::NodeDescription d;
  d.vendor_id = vendor;
  d.product_id = product;
  d.name = "Device";
  d.report_descriptor = std::move(descriptor);
  return d;
}

class Enumeration : public ::testing::Test {
 protected:
  // The nodes are added to the tree from descriptions and the emulator handles are dropped on
  // return, because enumeration reads the node's files and needs no answering device.
  Enumeration() {
    auto bolt = emulator::Receiver::bolt();
    auto keyboard = bolt->pair(2, emulator::presets::keyboard());
    auto unifying = emulator::Receiver::unifying(0xC52B);
    auto mouse = unifying->pair(1, emulator::presets::mouse());
    bolt_ = &bench_.add(bolt->describe());
    keyboard_ = &bench_.add(keyboard->describe());
    unifying_ = &bench_.add(unifying->describe());
    paired_mouse_ = &bench_.add(mouse->describe());
    wired_ = &bench_.add(emulator::HidppDevice::direct(emulator::presets::wired_mouse())->describe());
    bluetooth_ = &bench_.add(emulator::HidppDevice::direct(emulator::presets::bluetooth_mouse())->describe());
    kit::sysfs::NodeOptions litra;
    litra.report_descriptor = kit::sysfs::litra_descriptor();
    litra_ = &bench_.add(emulator::Litra::glow()->describe(), litra);
    foreign_ = &bench_.add(plain(0x1234, 0x5678, {0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0xC0}));
    kit::sysfs::NodeOptions unreadable;
    unreadable.descriptor = kit::sysfs::Descriptor::Unreadable;
    // A descriptor that cannot be read does not drop the node: it is listed with page 0 and usage
    // 0.
    unreadable_ = &bench_.add(plain(0x046D, 0xC092, {}), unreadable);
    kit::sysfs::NodeOptions broken;
    // Without ids in its uevent the node gives no record and no error. No test looks it up, so its
    // pointer is not kept.
    broken.uevent = "HID_NAME=no ids\n";
    bench_.add(plain(0x046D, 0xC093, {}), broken);
    transport_ = bench_.transport();
  }

  // Enumerates afresh on each call, which also updates the registry. The failure text is built
  // only when the check fails, so error() is not called on a good result, and the empty list then
  // lets the caller's own checks fail cleanly.
  std::vector<HidDeviceInfo> all() {
    auto r = run_awaitable(ctx_, transport_->enumerate_nodes());
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<HidDeviceInfo>{};
  }
  std::vector<HidDeviceInfo> hidpp() {
    auto r = run_awaitable(ctx_, transport_->enumerate_hidpp_nodes());
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<HidDeviceInfo>{};
  }

  Bench bench_;
  asio::io_context ctx_;
  std::shared_ptr<NativeTransport> transport_;
  const kit::sysfs::Node *bolt_, *keyboard_, *unifying_, *paired_mouse_, *wired_, *bluetooth_, *litra_, *foreign_,
      *unreadable_;
};

TEST_F(Enumeration, ListsEveryReadableRecordOfEveryVendor) {
  const auto list = all();
  // Five nodes with two collections, the Unifying receiver with three (its
  // DJ one), three with one; the broken node is left out.
  EXPECT_EQ(list.size(), 16u);
  // One registry entry per record: two collections of one node have different keys.
  EXPECT_EQ(transport_->registry_size(), 16u);
  const auto foreign = find_info(list, *foreign_, 0x0001, 0x0002);
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->vendor_id, 0x1234);
  ASSERT_TRUE(find_info(list, *unreadable_, 0, 0));
  const auto litra = find_info(list, *litra_, 0xFF43, 0x0202);
  ASSERT_TRUE(litra);
  EXPECT_EQ(litra->product_id, 0xC900);
  EXPECT_EQ(litra->manufacturer, "Logitech");
  EXPECT_EQ(litra->serial_number, "EMULITRA0001");
  EXPECT_EQ(litra->id, litra_->id_text());
}

TEST_F(Enumeration, KeepsOnlyHostFacingHidppInterfaces) {
  // The usage id is part of the pair because the choice is made per collection, not per node. The
  // keyboard and the paired mouse are missing from the expected set since they sit behind
  // receivers, and the receivers' 0x0001 collections are dropped.
  std::set<std::pair<std::string, std::uint16_t>> got;
  for (const auto& info : hidpp()) got.insert({info.id, info.usage_id});
  const std::set<std::pair<std::string, std::uint16_t>> expected = {
      {bolt_->id_text(), 0x0002},      {unifying_->id_text(), 0x0002}, {wired_->id_text(), 0x0002},
      {bluetooth_->id_text(), 0x0202}, {litra_->id_text(), 0x0602},
  };
  EXPECT_EQ(got, expected);
}

TEST_F(Enumeration, HostFacingTestCases) {
  ASSERT_FALSE(all().empty());
  struct Case {
    const kit::sysfs::Node* node;
    std::uint16_t page, usage;
    bool host_facing;
  };
  // The Bluetooth mouse and the light share page 0xFF43 and usage 0x0202 but get opposite answers,
  // so the product id counts too. For the light, usage 0x0602 is the one that passes.
  const Case cases[] = {
      {bolt_, 0xFF00, 0x0002, true},        {bolt_, 0xFF00, 0x0001, false},
      {keyboard_, 0xFF00, 0x0002, false},   {paired_mouse_, 0xFF00, 0x0002, false},
      {unifying_, 0xFF00, 0x0002, true},    {wired_, 0xFF00, 0x0002, true},
      {bluetooth_, 0xFF43, 0x0202, true},   {litra_, 0xFF43, 0x0202, false},
      {litra_, 0xFF43, 0x0602, true},       {foreign_, 0x0001, 0x0002, false},
      {unreadable_, 0x0000, 0x0000, false},
  };
  for (const auto& c : cases) {
    // Filled by hand with the id, the two device ids and the collection, which is all the decision
    // gets to work with. The id matters because it leads to the parent device in sysfs.
    async_hid::NodeInfo info;
    info.id = async_hid::DeviceId::dev_path(c.node->class_dir);
    info.vendor_id = c.node->description.vendor_id;
    info.product_id = c.node->description.product_id;
    info.usage_page = c.page;
    info.usage_id = c.usage;
    EXPECT_EQ(transport_->is_host_facing_hidpp(EnumeratedNode{info}), c.host_facing)
        << c.node->name << " " << c.page << "/" << c.usage;
  }
  // A node whose device link cannot be resolved counts as not behind a receiver.
  async_hid::NodeInfo orphan;
  // The path text names a 046D:C52B directory, but the test creates nothing there. The answer is
  // still true, so the text of the path does not make a node a receiver's child.
  orphan.id = async_hid::DeviceId::dev_path(bench_.tree().sys() / "devices/x/0003:046D:C52B.0009/hidraw/hidraw99");
  orphan.vendor_id = 0x046D;
  orphan.product_id = 0x4082;
  orphan.usage_page = 0xFF00;
  orphan.usage_id = 0x0002;
  EXPECT_TRUE(transport_->is_host_facing_hidpp(EnumeratedNode{orphan}));
}

TEST_F(Enumeration, LogsLogitechRecordsAtDebug) {
  log::ScopedCapture cap;
  const auto list = all();
  const auto events = cap.find("logitech HID node", "quillfen_hid::transport");
  // With the fixture's 16 records that makes 15 lines. The node with the unreadable descriptor is
  // among them, as its vendor id is known from the uevent.
  EXPECT_EQ(events.size(), list.size() - 1);  // every record but the foreign one
  bool seen_litra = false;
  for (const auto& e : events) {
    EXPECT_EQ(e.level, log::Level::Debug);
    // The light has two records with the same pid, so the usage id is needed to pick one. The pid
    // is logged as bare lower-case hex, the usage with a 0x prefix.
    if (log::to_text(*e.field("pid")) == "c900" && log::to_text(*e.field("usage_id")) == "0x0202") {
      seen_litra = true;
      EXPECT_EQ(log::to_text(*e.field("usage_page")), "0xff43");
      EXPECT_EQ(log::to_text(*e.field("matched")), "true");  // the light exception does not apply here
      EXPECT_EQ(log::to_text(*e.field("name")), litra_->description.name);
    }
    if (log::to_text(*e.field("usage_id")) == "0x0001") {
      EXPECT_EQ(log::to_text(*e.field("matched")), "false");
    }
  }
  EXPECT_TRUE(seen_litra);
}

TEST_F(Enumeration, NodeVanishingBetweenDirectoryAndRecordReadIsLeftOut) {
  // The class entry stays while its uevent goes, as when a device is unplugged halfway through an
  // enumeration. The mouse had two collections, so 16 records become 14.
  fs::remove(wired_->hid_dir / "uevent");
  const auto list = all();
  EXPECT_EQ(list.size(), 14u);
  EXPECT_FALSE(find_info(list, *wired_, 0xFF00, 0x0002));
}

TEST_F(Enumeration, FailuresLeaveTheRegistryAlone) {
  // Puts 16 entries in the registry, the number that must survive each failure below.
  ASSERT_EQ(all().size(), 16u);

  // Both enumerations must be refused, since each reads the node files on its own call.
  bench_.suspend(true);
  auto r = run_awaitable(ctx_, transport_->enumerate_nodes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "host device I/O is suspended");
  r = run_awaitable(ctx_, transport_->enumerate_hidpp_nodes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "host device I/O is suspended");
  EXPECT_EQ(transport_->registry_size(), 16u);
  bench_.suspend(false);

  // A dangling entry ends the enumeration at once.
  fs::create_symlink("../../devices/nowhere", bench_.tree().sys() / "class/hidraw/hidraw77");
  // Unlike a missing uevent, which drops one node, an entry that leads nowhere fails the whole
  // call, and no partial list reaches the registry.
  r = run_awaitable(ctx_, transport_->enumerate_nodes());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_message());
  EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(transport_->registry_size(), 16u);
  // Removed first because the next failure has the same text: with the link left in place the two
  // causes would be harder to tell apart.
  fs::remove(bench_.tree().sys() / "class/hidraw/hidraw77");

  fs::rename(bench_.tree().sys() / "class/hidraw", bench_.tree().sys() / "class/gone");
  r = run_awaitable(ctx_, transport_->enumerate_nodes());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(transport_->registry_size(), 16u);
}

// A receiver's child is recognised by the Logitech HID device above it in
// sysfs, whether or not the receiver's product id is one we know.
TEST(EnumerationEdges, ChildrenOfAnyLogitechReceiverAreNotHostFacing) {
  Bench bench;
  asio::io_context ctx;
  struct Case {
    const char* what;
    std::uint16_t parent_vendor;  // 0: attached directly
    std::uint16_t parent_product;
    bool host_facing;
  };
  const Case cases[] = {
      {"below a receiver we know", 0x046D, 0xC539, false},
      {"below a receiver we do not know", 0x046D, 0xC52F, false},
      {"below a receiver of a later kernel", 0x046D, 0xC5FF, false},
      {"below another vendor's HID device", 0x1234, 0x5678, true},
      {"attached directly", 0, 0, true},
  };
  std::vector<std::pair<const Case*, const kit::sysfs::Node*>> children;
  for (const auto& c : cases) {
    kit::sysfs::NodeOptions options;
    if (c.parent_vendor != 0) {
      // The parent is a full node of its own, so it is listed too, but its 0x0001 collection keeps
      // it out of the HID++ list.
      options.parent = &bench.add(plain(c.parent_vendor, c.parent_product,
                                        kit::sysfs::vendor_descriptor({{0xFF00, 0x0001}})));
    }
    // The children have equal ids and descriptors, so a different answer can come only from what
    // is above them. The pointers are used after the loop, so the bench has to keep earlier nodes
    // in place while it adds more.
    children.emplace_back(&c, &bench.add(plain(0x046D, 0x4082, kit::sysfs::vendor_descriptor({{0xFF00, 0x0002}})),
                                         options));
  }
  auto transport = bench.transport();
  auto list = run_awaitable(ctx, transport->enumerate_hidpp_nodes());
  ASSERT_TRUE(list);
  for (const auto& [c, node] : children) {
    EXPECT_EQ(find_info(*list, *node, 0xFF00, 0x0002).has_value(), c->host_facing) << c->what;
  }
}

TEST(EnumerationEdges, HidDeviceDirectoryNames) {
  struct Case {
    const char* name;
    std::optional<std::uint16_t> vendor;
  };
  // The accepted form is strict: upper-case hex, colons between the first three parts, then a dot
  // and a hex instance number. That number may be longer than four digits, as 1000F shows; lower
  // case, a missing instance or a stray G gives no vendor.
  const Case cases[] = {
      {"0003:046D:C52B.0003", 0x046D}, {"0005:046D:B023.000A", 0x046D}, {"0003:1234:5678.1000F", 0x1234},
      {"0003:046d:c52b.0003", std::nullopt}, {"0003:046D:C52B", std::nullopt}, {"1-1:1.2", std::nullopt},
      {"0003:046D:C52B.00G3", std::nullopt}, {"0003-046D:C52B.0003", std::nullopt}, {"hidraw", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(async_hid::backend::hidraw::hid_device_vendor(c.name), c.vendor) << c.name;
}

TEST(EnumerationEdges, EmptyTreeAndRepeatedCollections) {
  Bench bench;
  asio::io_context ctx;
  auto transport = bench.transport();
  // A tree without nodes is a success with an empty list, while a missing class directory is an
  // error.
  auto r = run_awaitable(ctx, transport->enumerate_nodes());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_EQ(transport->registry_size(), 0u);

  kit::sysfs::NodeOptions twice;
  // Both collections have the same page and usage on the same node, so the list shows two records
  // that share one registry key.
  twice.report_descriptor = kit::sysfs::vendor_descriptor({{0xFF00, 0x0002}, {0xFF00, 0x0002}});
  bench.add(plain(0x046D, 0xC08B, {}), twice);
  r = run_awaitable(ctx, transport->enumerate_nodes());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(transport->registry_size(), 1u);  // same key: the later record stays
}

}  // namespace
}  // namespace quillfen::hid::transport

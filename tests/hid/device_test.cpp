/*
 * Runs the device object, and the channel built on it, against emulated hidraw nodes. The fixture
 * serves one wired mouse through the bench and opens its node by hand, so a test can make reads
 * and writes one call at a time and put an errno value or a disconnect between them. The last test
 * goes through the bench's transport instead, where a reader behind the channel notices the loss
 * without a read call from the test. The gate, the write counter and the emulated device behind
 * the node are state shared through the bench.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "hid/bench.hpp"
#include "hid/transport/native_device.hpp"
#include "hidpp/channel.hpp"
#include "log/capture.hpp"

namespace quillfen::hid::transport {
namespace {

using testing::Bench;
using testing::find_info;
using testing::run_awaitable;
namespace emulator = kit::emulator;
namespace hidraw = async_hid::backend::hidraw;

class Device : public ::testing::Test {
 protected:
  Device() { node_ = &bench_.serve(emulator::HidppDevice::direct(emulator::presets::wired_mouse())); }

  // Takes the last record read from the node and overwrites its page and usage before opening, so
  // one emulated mouse can stand for different collections. EXPECT is used here because ASSERT
  // needs a function that returns void.
  std::unique_ptr<NativeDevice> make(std::uint16_t usage_page = 0xFF00, std::uint16_t usage_id = 0x0002) {
    auto infos = hidraw::read_node_info(bench_.backend(), node_->class_dir);
    EXPECT_TRUE(infos && !infos->empty());
    auto info = infos->back();
    info.usage_page = usage_page;
    info.usage_id = usage_id;
    auto halves = hidraw::open_node(bench_.backend(), info);
    EXPECT_TRUE(halves);
    return std::make_unique<NativeDevice>(info, bench_.gate(), std::move(halves->first), std::move(halves->second));
  }

  Bench bench_;
  const kit::sysfs::Node* node_ = nullptr;
};

const std::array<std::uint8_t, 7> kPing{0x10, 0xFF, 0x00, 0x11, 0x00, 0x00, 0x5A};

TEST_F(Device, ReportSupportFollowsTheCollection) {
  struct Case {
    std::uint16_t page, usage;
    bool short_supported;
  };
  // Page and usage decide together: usage 0x0202 has no short reports on page 0xFF43 but has them
  // on 0xFF00, and page 0xFF43 has them with usage 0x0602.
  for (const auto& c : {Case{0xFF43, 0x0202, false}, Case{0xFF43, 0x0602, true}, Case{0xFF00, 0x0002, true},
                        Case{0xFF00, 0x0202, true}}) {
    const auto support = make(c.page, c.usage)->report_support();
    ASSERT_TRUE(support);
    EXPECT_EQ(support->short_supported, c.short_supported) << c.page << "/" << c.usage;
    EXPECT_TRUE(support->long_supported);
  }
}

TEST_F(Device, WritesWaitForTheGateWithoutTouchingTheNode) {
  auto device = make();
  bench_.suspend(true);
  // Taken before the refused write, so an equal count afterwards shows that the gate stopped it
  // ahead of the node.
  const int writes = bench_.io().writes();
  auto refused = device->write(kPing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error()->message(), "host device I/O is suspended");
  EXPECT_EQ(refused.error()->debug(), "IoSuspended(())");
  EXPECT_EQ(bench_.io().writes(), writes);

  bench_.suspend(false);
  EXPECT_TRUE(device->write(kPing));
  EXPECT_TRUE(bench_.served(0).wait_received(1));

  // Reads go on while suspended.
  bench_.suspend(true);
  std::array<std::uint8_t, 20> buffer{};
  // A read with no data returns at once, so the reply is polled for: 500 tries 10 ms apart give it
  // about 5 seconds.
  for (int i = 0; i < 500; ++i) {
    auto r = device->read(buffer);
    ASSERT_TRUE(r);
    if (r->kind == hidpp::channel::ReadOutcome::Kind::Bytes) {
      EXPECT_EQ(buffer[6], 0x5A);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "no reply read";
}

TEST_F(Device, GoneNodeIsNoticedOnce) {
  auto device = make();
  std::array<std::uint8_t, 20> buffer{};
  // An idle node gives NotReady, which a caller must keep apart from Disconnected below.
  auto r = device->read(buffer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, hidpp::channel::ReadOutcome::Kind::NotReady);

  log::ScopedCapture cap;
  bench_.served(0).disconnect();
  r = device->read(buffer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, hidpp::channel::ReadOutcome::Kind::Disconnected);
  EXPECT_FALSE(device->connected());
  // The injected EIO hits one write and is reported as a disconnection. The next write gets the
  // node's own ENODEV and keeps the system's text.
  bench_.io().fail_writes(EIO);
  auto w = device->write(kPing);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error()->message(), "The device was disconnected");
  w = device->write(kPing);  // a vanished hidraw node answers writes with ENODEV
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error()->message(), "No such device (os error 19)");
  r = device->read(buffer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, hidpp::channel::ReadOutcome::Kind::Disconnected);
  // Two Disconnected reads and two failed writes have gone by, yet the loss is logged once.
  const auto events = cap.find("HID channel disconnected", "quillfen_hid::transport");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  EXPECT_EQ(log::to_text(*events[0].field("name")), node_->description.name);
  EXPECT_EQ(device->vendor_id(), 0x046D);
  EXPECT_EQ(device->product_id(), 0xC08B);
}

TEST_F(Device, OtherErrorsAndTheDescriptor) {
  auto device = make();
  std::array<std::uint8_t, 20> buffer{};
  // EINTR goes back to the caller without a retry and leaves the device connected, unlike the loss
  // of the node.
  bench_.io().fail_reads(EINTR);
  auto r = device->read(buffer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error()->message(), "Interrupted system call (os error 4)");
  EXPECT_TRUE(device->connected());
  for (int i = 0; i < 2; ++i) {
    auto d = device->read_report_descriptor();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error()->message(), "get_report_descriptor is not implemented; pre-filter to HID++ usage pages");
  }
}

TEST_F(Device, ChannelSeesTheNodeGo) {
  auto transport = bench_.transport();
  asio::io_context ctx;
  auto list = run_awaitable(ctx, transport->enumerate_hidpp_nodes());
  ASSERT_TRUE(list);
  auto opened = run_awaitable(ctx, transport->open_hidpp_channel(*find_info(*list, *node_, 0xFF00, 0x0002)));
  ASSERT_TRUE(opened && *opened);
  auto channel = *opened;
  log::ScopedCapture cap;
  bench_.served(0).disconnect();
  // The flag drops just before the line is logged: wait for the line.
  ASSERT_TRUE(cap.wait_for("HID channel disconnected"));
  EXPECT_FALSE(channel->device()->connected());
  EXPECT_EQ(cap.count("HID channel disconnected"), 1u);
  // channel and *opened hold the same channel, so teardown starts once both have let go.
  channel.reset();
  opened->reset();  // teardown joins a reader that stopped polling the gone node
}

}  // namespace
}  // namespace quillfen::hid::transport

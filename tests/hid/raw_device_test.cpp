/*
 * Drives the raw-device half of NativeTransport against a Bench that serves an emulated light,
 * then its hotplug stream and its error conversion. The device tests share one route: enumerate
 * the nodes, open one from its HidDeviceInfo, write reports, and read back what the emulated node
 * received. The order matters, because an open is refused unless the latest enumeration listed the
 * node. Faults come in through the bench, which can suspend device I/O or make opens and writes
 * fail with a chosen errno.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "hid/bench.hpp"
#include "log/capture.hpp"

namespace quillfen::hid::transport {
namespace {

namespace fs = std::filesystem;
using testing::Bench;
using testing::find_info;
using testing::run_awaitable;
namespace emulator = kit::emulator;

// The iteration holds a descriptor on the directory and counts that one too, so only the
// difference between two calls has a meaning.
std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The array starts zeroed, so two reports differ in byte 4 alone and a received report can be
// compared whole.
std::array<std::uint8_t, 20> light_report(std::uint8_t value) {
  std::array<std::uint8_t, 20> r{};
  r[0] = 0x11;
  r[1] = 0xFF;
  r[2] = 0x04;
  r[3] = 0x1C;
  r[4] = value;
  return r;
}

class RawDevices : public ::testing::Test {
 protected:
  RawDevices() {
    light_ = &bench_.serve(emulator::Litra::glow());
    transport_ = bench_.transport();
  }
  // Besides returning the info, this call refreshes what the transport will agree to open. A
  // failed lookup yields an empty info, which lets the test go on to report its own failure.
  HidDeviceInfo enumerate() {
    auto list = run_awaitable(ctx_, transport_->enumerate_nodes());
    EXPECT_TRUE(list);
    auto info = find_info(*list, *light_, 0xFF43, 0x0202);
    EXPECT_TRUE(info);
    return info ? *info : HidDeviceInfo{};
  }
  std::expected<std::unique_ptr<RawDevice>, Error> open(const HidDeviceInfo& info) {
    return run_awaitable(ctx_, transport_->open_raw_device(info));
  }
  std::expected<void, Error> write(RawDevice& device, std::span<const std::uint8_t> report) {
    return run_awaitable(ctx_, device.write(report));
  }

  Bench bench_;
  asio::io_context ctx_;
  const kit::sysfs::Node* light_ = nullptr;
  std::shared_ptr<NativeTransport> transport_;
};

// Correct ids are not enough: the hand-built info is refused as not connected until an enumeration
// has listed the node. The same info then opens, so it is matched by its contents and need not
// come from the list.
TEST_F(RawDevices, OpenNeedsAnEnumerationThatListsTheNode) {
  HidDeviceInfo info;
  info.id = light_->id_text();
  info.vendor_id = 0x046D;
  info.product_id = 0xC900;
  info.usage_page = 0xFF43;
  info.usage_id = 0x0202;
  auto r = open(info);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_connected());

  const auto listed = enumerate();
  EXPECT_EQ(listed.id, info.id);
  EXPECT_EQ(listed.usage_id, info.usage_id);
  EXPECT_TRUE(open(info));

  // Gone from the next enumeration: refused though its device file exists.
  fs::remove(light_->class_link);
  auto list = run_awaitable(ctx_, transport_->enumerate_nodes());
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  r = open(info);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_connected());
}

// A successful write says only that the node took the report, so the test waits for the emulated
// device to have it before looking at it.
TEST_F(RawDevices, WritesReachTheNodeUnlessSuspended) {
  auto device = open(enumerate());
  ASSERT_TRUE(device);
  const auto on = light_report(0x01);
  ASSERT_TRUE(write(**device, on));
  ASSERT_TRUE(bench_.served(0).wait_received(1));
  EXPECT_EQ(bench_.served(0).received().back(), std::vector<std::uint8_t>(on.begin(), on.end()));

  bench_.suspend(true);
  // An unchanged counter shows that the refusal comes before the write call, not as a result of
  // it.
  const int writes = bench_.io().writes();
  auto refused = write(**device, on);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "host device I/O is suspended");
  EXPECT_EQ(bench_.io().writes(), writes);
  bench_.suspend(false);
  // The device opened before the suspension works again without being reopened.
  EXPECT_TRUE(write(**device, light_report(0x00)));
  EXPECT_TRUE(bench_.served(0).wait_received(2));
}

// The two errnos part ways: EIO becomes the not-connected error, while ENODEV stays a message with
// the system's text and number.
TEST_F(RawDevices, WriteErrorsOfAVanishedNode) {
  auto device = open(enumerate());
  ASSERT_TRUE(device);
  bench_.io().fail_writes(EIO);
  auto r = write(**device, light_report(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_connected());
  bench_.io().fail_writes(ENODEV);
  r = write(**device, light_report(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_message());
  EXPECT_EQ(r.error().to_string(), "No such device (os error 19)");
}

TEST_F(RawDevices, SuspendedBeforeOrDuringTheOpen) {
  const auto info = enumerate();
  bench_.suspend(true);
  auto r = open(info);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "host device I/O is suspended");
  bench_.suspend(false);

  const auto fds = open_fd_count();
  // The hook suspends the bench in the middle of the open, after any check made at its start, so
  // the refusal must come from a later one.
  bench_.io().on_open([this] { bench_.suspend(true); });
  r = open(info);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "host device I/O is suspended");
  EXPECT_EQ(open_fd_count(), fds);  // the opened node was closed again
  bench_.io().on_open({});
  bench_.suspend(false);

  fs::remove(light_->dev_path);
  bench_.io().fail_open(light_->dev_path, ENOENT);
  r = open(info);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_connected());
}

TEST(Hotplug, StreamOfKindsFromInjectedUevents) {
  Bench bench;
  async_hid::backend::hidraw::uevent::UeventInjector injector;
  auto options = bench.options();
  options.uevent.open_socket = injector.factory();
  options.uevent.udev_control = bench.tree().root() / "no-udev";
  NativeTransport transport(std::move(options));
  bench.suspend(true);  // the hotplug stream does not consult the gate
  auto stream = transport.watch_hotplug();
  ASSERT_TRUE(stream);
  const std::string devpath = "DEVPATH=/devices/x/0003:046D:C52B.0001/hidraw/hidraw0";
  using async_hid::backend::hidraw::uevent::kernel_datagram;
  injector.inject(kernel_datagram("add", "/devices/x", std::vector<std::string_view>{"ACTION=add", devpath,
                                                                                     "SUBSYSTEM=hidraw"}));
  injector.inject(kernel_datagram("remove", "/devices/x",
                                  std::vector<std::string_view>{"ACTION=remove", devpath, "SUBSYSTEM=hidraw"}));
  asio::io_context ctx;
  // The first event is awaited and the second taken without waiting, which pins their order. The
  // last try_next finds an empty stream.
  EXPECT_EQ(run_awaitable(ctx, (*stream)->next()), HotplugKind::Added);
  EXPECT_EQ((*stream)->try_next(), HotplugKind::Removed);
  EXPECT_EQ((*stream)->try_next(), std::nullopt);

  // A monitor that cannot be opened is a transport error.
  auto failing = bench.options();
  failing.uevent.open_socket = [](std::uint32_t) -> std::expected<std::unique_ptr<async_hid::backend::hidraw::uevent::UeventSocket>, async_hid::Error> {
    return std::unexpected(async_hid::Error{async_hid::Error::Other{async_hid::Errno{EMFILE}}});
  };
  NativeTransport broken(std::move(failing));
  auto refused = broken.watch_hotplug();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "EMFILE: Too many open files");
}

TEST(Transport, ErrorConversions) {
  struct Case {
    async_hid::Error from;
    Error to;
  };
  // Disconnected and not connected fall together into one error. Texts pass through unchanged, and
  // an errno turns into its system text, such as 13 into "Permission denied (os error 13)".
  const Case cases[] = {
      {async_hid::Error::disconnected(), Error::not_connected()},
      {async_hid::Error::not_connected(), Error::not_connected()},
      {async_hid::Error::message("Can't find dev name"), Error::message("Can't find dev name")},
      {async_hid::Error{async_hid::Error::Other{async_hid::IoError::from_errno(EACCES)}},
       Error::message("Permission denied (os error 13)")},
  };
  for (const auto& c : cases) EXPECT_EQ(transport_error_from(c.from), c.to) << c.from.debug();
  EXPECT_EQ(Error::not_connected().debug(), "NotConnected");
  EXPECT_EQ(Error::message("x").debug(), "Message(\"x\")");
}

}  // namespace
}  // namespace quillfen::hid::transport

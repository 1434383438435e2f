// The transport and the HID++ channel against the real kernel: emulated
// receivers and devices served through uhid, reached through /sys and /dev
// with the real ioctls and netlink uevents.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include "kit/run_awaitable.hpp"
#include "hid/transport/native.hpp"
#include "hidpp/protocol/v10.hpp"
#include "hidpp/protocol/v20.hpp"
#include "kit/emulator/emulator.hpp"
#include "vm/uhid_port.hpp"

namespace quillfen::testkit {
namespace {

namespace em = kit::emulator;
using kit::run_awaitable;
using hid::HidDeviceInfo;
using hid::transport::NativeTransport;

// ASSERT macros need a function returning void, so this one only records the failure and can
// return null. Callers assert the pointer themselves before using it.
std::unique_ptr<UhidPort> serve_or_fail(std::shared_ptr<em::Model> model) {
  std::string error;
  auto port = UhidPort::serve(std::move(model), &error);
  EXPECT_TRUE(port) << error;
  return port;
}

// The HID++ records of one product, waiting (bounded) for the kernel to
// publish the node.
std::vector<HidDeviceInfo> wait_for_product(asio::io_context& io, NativeTransport& transport,
                                            std::uint16_t product) {
  // Ten seconds bound the whole wait. On timeout the list comes back empty instead of failing the
  // test, so callers check it or what they look up in it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    // Each round enumerates afresh. A failed enumeration counts as an empty one and is tried again
    // until the deadline.
    auto list = run_awaitable(io, transport.enumerate_hidpp_nodes());
    std::vector<HidDeviceInfo> found;
    if (list) {
      for (const auto& info : *list) {
        if (info.product_id == product) found.push_back(info);
      }
    }
    // The clock is checked after the enumeration, so at least one takes place however slow the
    // machine is.
    if (!found.empty() || std::chrono::steady_clock::now() > deadline) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The result points into the caller's list, which must outlive it and stay unmodified; that is why
// the tests keep their lists in named variables. Null means that no collection matched.
const HidDeviceInfo* with_usage(const std::vector<HidDeviceInfo>& list, std::uint16_t page, std::uint16_t usage) {
  for (const auto& info : list) {
    if (info.usage_page == page && info.usage_id == usage) return &info;
  }
  return nullptr;
}

TEST(Transport, EnumeratesEmulatedReceiverAndDirectDeviceFromRealDescriptors) {
  auto bolt = em::Receiver::bolt();
  bolt->pair(1, em::presets::mouse());
  auto bolt_port = serve_or_fail(bolt);
  auto wired_port = serve_or_fail(em::HidppDevice::direct(em::presets::wired_mouse()));
  ASSERT_TRUE(bolt_port && wired_port);

  asio::io_context io;
  NativeTransport transport;
  auto receiver = wait_for_product(io, transport, bolt->describe().product_id);
  auto wired = wait_for_product(io, transport, em::presets::wired_mouse().product_id);
  ASSERT_FALSE(receiver.empty());
  ASSERT_FALSE(wired.empty());
  for (const auto* list : {&receiver, &wired}) {
    const auto* long_collection = with_usage(*list, 0xFF00, 0x0002);
    ASSERT_NE(long_collection, nullptr) << "no HID++ long collection recognised";
    EXPECT_EQ(long_collection->vendor_id, 0x046D);
    // rfind with position 0 can match only at the very start, so a result of 0 means the id has
    // this prefix. Devices made through uhid appear in sysfs under that directory.
    EXPECT_EQ(long_collection->id.rfind("DevPath(\"/sys/devices/virtual/misc/uhid/", 0), 0u) << long_collection->id;
  }
  EXPECT_EQ(receiver.front().name, bolt->describe().name);
}

TEST(Transport, HotplugReportsTheKernelsAddAndRemove) {
  asio::io_context io;
  NativeTransport transport;
  // Watching starts before the device is served; an Added event sent earlier would be missed and
  // the first next() would wait in vain.
  auto stream = transport.watch_hotplug();
  ASSERT_TRUE(stream) << stream.error().to_string();

  auto port = serve_or_fail(em::HidppDevice::direct(em::presets::wired_mouse()));
  ASSERT_TRUE(port);
  auto next = [&] { return run_awaitable(io, (*stream)->next(), std::chrono::seconds(10)); };
  EXPECT_EQ(next(), hid::transport::HotplugKind::Added);

  port->unplug();
  // Several kernel objects go away with one device; the removal must come.
  hid::transport::HotplugKind kind = hid::transport::HotplugKind::Added;
  // Reads at most eight events and stops at the first Removed. Starting from Added makes sure that
  // at least one is read.
  for (int i = 0; i < 8 && kind != hid::transport::HotplugKind::Removed; ++i) kind = next();
  EXPECT_EQ(kind, hid::transport::HotplugKind::Removed);
}

TEST(Transport, ChannelCompletesHidpp10And20RequestsThroughHidraw) {
  auto bolt = em::Receiver::bolt();
  bolt->pair(1, em::presets::mouse());
  bolt->pair(2, em::presets::keyboard());
  auto bolt_port = serve_or_fail(bolt);
  auto wired_port = serve_or_fail(em::HidppDevice::direct(em::presets::wired_mouse()));
  ASSERT_TRUE(bolt_port && wired_port);

  asio::io_context io;
  NativeTransport transport;
  auto receiver_nodes = wait_for_product(io, transport, bolt->describe().product_id);
  auto wired_nodes = wait_for_product(io, transport, em::presets::wired_mouse().product_id);
  const auto* receiver_info = with_usage(receiver_nodes, 0xFF00, 0x0002);
  const auto* wired_info = with_usage(wired_nodes, 0xFF00, 0x0002);
  ASSERT_TRUE(receiver_info && wired_info);

  auto receiver = run_awaitable(io, transport.open_hidpp_channel(*receiver_info));
  ASSERT_TRUE(receiver && *receiver) << (receiver ? "null channel" : receiver.error().to_string());
  // Index 0xFF addresses the receiver itself, not a paired device. Byte 1 of register 0x02 holds
  // the number of pairings, 2 after the two pair calls above.
  auto count = run_awaitable(io, hidpp::protocol::v10::read_register(*receiver, 0xFF, 0x02, {0, 0, 0}));
  ASSERT_TRUE(count);
  EXPECT_EQ((*count)[1], 2) << "pairing count";

  auto wired = run_awaitable(io, transport.open_hidpp_channel(*wired_info));
  ASSERT_TRUE(wired && *wired);
  const std::uint8_t sw = (*wired)->take_software_id();
  // Feature index 0x00, function 1 is the HID++ 2.0 ping: the reply carries the protocol version
  // in its first two bytes and echoes the third request byte, here 0x5A. The echo proves that the
  // answer belongs to this request.
  auto ping = run_awaitable(io, hidpp::v20::request(*wired, hidpp::RequestHeader{0xFF, 0x00, 0x1, sw},
                                                    std::array<std::uint8_t, 3>{0, 0, 0x5A}, true));
  ASSERT_TRUE(ping) << ping.error().debug();
  EXPECT_EQ(ping->param(2), 0x5A);
  EXPECT_GE(ping->param(0), 2) << "protocol major version";
}

TEST(Transport, DeviceDestroyedMidRequestSurfacesAndNothingHangs) {
  auto mouse = em::HidppDevice::direct(em::presets::wired_mouse());
  // The device takes the request and never answers it.
  mouse->add_fault(em::Fault{.kind = em::Fault::Kind::Drop, .match = {.byte2 = 0x00}, .count = -1});
  // Served only after the fault is in place, so no request can slip past it. Byte 2 of a report,
  // counted from the report id, is the feature index, and 0x00 matches the ping sent below.
  auto port = serve_or_fail(mouse);
  ASSERT_TRUE(port);

  asio::io_context io;
  hid::transport::NativeOptions options;
  // Well below the ten second deadline of the waits below, so the request's own timeout ends it
  // before the test gives up.
  options.channel_timings.reply_timeout = std::chrono::seconds(2);
  NativeTransport transport(std::move(options));
  auto nodes = wait_for_product(io, transport, em::presets::wired_mouse().product_id);
  const auto* info = with_usage(nodes, 0xFF00, 0x0002);
  ASSERT_NE(info, nullptr);
  auto opened = run_awaitable(io, transport.open_hidpp_channel(*info));
  ASSERT_TRUE(opened && *opened);
  auto channel = *opened;
  const std::uint8_t sw = channel->take_software_id();

  std::optional<std::expected<hidpp::v20::Reply, hidpp::Error>> result;
  // The guard keeps io from running out of work between the short run_for slices. restart() clears
  // the stopped state that an earlier run may have left, in which run_for would return at once.
  auto work = asio::make_work_guard(io);
  io.restart();
  // Spawned instead of awaited, because the test must unplug the device while this request is
  // still open.
  asio::co_spawn(io, hidpp::v20::request(channel, hidpp::RequestHeader{0xFF, 0x00, 0x1, sw},
                                         std::array<std::uint8_t, 3>{0, 0, 0x11}, true),
                 [&](std::exception_ptr, std::expected<hidpp::v20::Reply, hidpp::Error> r) { result = std::move(r); });
  // One deadline covers both waits: the request reaching the device and, after the unplug, its
  // end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (port->received().empty() && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(10));
  // The port records a report before it hands it to the model, so a request the model drops still
  // shows up here.
  ASSERT_FALSE(port->received().empty()) << "the request never reached the device";

  port->unplug();
  while (!result && std::chrono::steady_clock::now() < deadline) io.run_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(result) << "the request in flight did not end";
  work.reset();
  // The optional says that the request ended, the expected inside it how; an error is wanted here.
  ASSERT_FALSE(*result);
  std::cout << "vm: request in flight at unplug ended with " << result->error().debug() << "\n";
  // A vanished node's reads never complete again, so what is in flight runs
  // into its reply timeout.
  EXPECT_EQ(result->error().debug(), "Channel(Timeout)");

  // The reader met the node's end; the next request fails at its write.
  const auto seen_gone = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // This loop sleeps without running io, so the flag has to be changed by another thread.
  while (channel->device()->connected() && std::chrono::steady_clock::now() < seen_gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(channel->device()->connected());
  auto after = run_awaitable(io, hidpp::v20::request(channel, hidpp::RequestHeader{0xFF, 0x00, 0x1, sw},
                                                     std::array<std::uint8_t, 3>{0, 0, 0x22}, true),
                             std::chrono::seconds(10));
  ASSERT_FALSE(after);
  std::cout << "vm: request after unplug ended with " << after.error().debug() << "\n";
  EXPECT_NE(after.error().debug().find("ENODEV"), std::string::npos) << after.error().debug();
}


// Linux keeps one directory per thread of the process in /proc/self/task.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Transport, DeviceThatStopsTakingReportsCostsOnlyItsOwnRequests) {
  auto port = serve_or_fail(em::HidppDevice::direct(em::presets::wired_mouse()));
  ASSERT_TRUE(port);
  asio::io_context io;
  hid::transport::NativeOptions options;
  // Short enough that even 40 timeouts one after another, 40 x 300 ms = 12 s, would fit in the 20
  // second deadline below.
  options.channel_timings.reply_timeout = std::chrono::milliseconds(300);
  NativeTransport transport(std::move(options));
  auto nodes = wait_for_product(io, transport, em::presets::wired_mouse().product_id);
  const auto* info = with_usage(nodes, 0xFF00, 0x0002);
  ASSERT_NE(info, nullptr);
  // Counted after the port's thread has started and before the channel is opened, so whatever the
  // channel adds must be gone again at the end.
  const std::size_t threads = thread_count();
  auto opened = run_awaitable(io, transport.open_hidpp_channel(*info));
  ASSERT_TRUE(opened && *opened);
  auto channel = *opened;
  const std::uint8_t sw = channel->take_software_id();

  // More requests than uhid queues for a reader that has stopped: if the
  // kernel held writes, these would pile up behind each other.
  port->pause_reading(true);
  using Clock = std::chrono::steady_clock;
  std::atomic<bool> stop{false};
  bool ticker_done = false;
  const auto started = Clock::now();
  Clock::duration gap{}, gap_at{};
  // A ticker on the same executor as the requests: it wakes about every 5 ms, so a call that
  // blocked the executor would show as a long gap between two ticks. It also keeps io supplied
  // with work while the requests run.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        auto last = Clock::now();
        while (!stop) {
          timer.expires_after(std::chrono::milliseconds(5));
          co_await timer.async_wait(asio::use_awaitable);
          const auto now = Clock::now();
          if (now - last > gap) {
            gap = now - last;
            gap_at = now - started;
          }
          last = now;
        }
        ticker_done = true;
      },
      asio::detached);
  constexpr int kRequests = 40;
  int timed_out = 0, ended = 0;
  for (int i = 0; i < kRequests; ++i) {
    // i is captured by value because the loop moves on before the coroutine runs. Indexes 1 to 40
    // keep the requests apart, as they all share one software id.
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await hidpp::v20::request(
              channel, hidpp::RequestHeader{static_cast<std::uint8_t>(i + 1), 0x00, 0x1, sw},
              std::array<std::uint8_t, 3>{0, 0, 0x11}, true);
          // The counters need no lock: these coroutines run only inside the run calls this thread
          // makes on io.
          if (!r && r.error().debug() == "Channel(Timeout)") ++timed_out;
          ++ended;
        },
        asio::detached);
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  io.restart();
  while (ended < kRequests && Clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ended, kRequests);
  // Every request must end by its own timeout; one failing in another way would count as ended but
  // not here.
  EXPECT_EQ(timed_out, kRequests);
  // uhid never holds a hidraw write (its queue drops what it cannot keep),
  // so no stall shows here; the gap is reported only: an emulated CPU has
  // pauses of its own.
  std::cout << "vm: largest executor gap while the device took no reports: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(gap).count() << " ms, ending "
            << std::chrono::duration_cast<std::chrono::milliseconds>(gap_at).count() << " ms in\n";

  // Taking reports again: what uhid kept arrives, and a later request works.
  port->pause_reading(false);
  // The flood sent 0x11 to indexes 1 to 40, so an echo of 0x5A from index 0xFF cannot be a late
  // answer to it.
  auto ping = run_awaitable(io, hidpp::v20::request(channel, hidpp::RequestHeader{0xFF, 0x00, 0x1, sw},
                                                    std::array<std::uint8_t, 3>{0, 0, 0x5A}, true));
  ASSERT_TRUE(ping) << ping.error().debug();
  EXPECT_EQ(ping->param(2), 0x5A);
  // Printed, not asserted, since how many reports survive depends on the kernel's queue. The total
  // is 41: the 40 requests and the ping.
  std::cout << "vm: the device received " << port->received().size() << " of " << kRequests + 1
            << " reports written (uhid drops what its queue cannot hold)\n";

  // Released while the device takes nothing: no thread is left behind.
  port->pause_reading(true);
  // The ticker sees the flag at its next wake. It refers to locals of this test, so it is run to
  // its end here.
  stop = true;
  io.restart();
  while (!ticker_done && Clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(10));
  channel.reset();
  // The result holds a second reference to the channel, which would keep it alive after the reset
  // above.
  opened->reset();
  const auto joined = Clock::now() + std::chrono::seconds(5);
  while (thread_count() != threads && Clock::now() < joined) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Compared again after the bounded wait, so a thread that stays fails the test instead of
  // hanging it.
  EXPECT_EQ(thread_count(), threads);
}

}  // namespace
}  // namespace quillfen::testkit

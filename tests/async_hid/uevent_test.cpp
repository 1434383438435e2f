/*
 * Checks how raw uevent datagrams become hotplug events, from parsing the two wire formats to
 * choosing the netlink group, checking senders, logging what is dropped and pausing after receive
 * errors. Stream tests queue datagrams or errors in an injector that supplies the stream's socket,
 * then pull results with next, which waits, or try_next, which comes back empty if nothing
 * acceptable is queued. Input must be queued before it is pulled, and log captures must be in
 * place before the action they observe. The final test opens a real netlink socket instead.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "async_hid/backend/hidraw/uevent.hpp"
#include "kit/run_awaitable.hpp"
#include "kit/sysfs/fake_sysfs.hpp"
#include "log/capture.hpp"

namespace quillfen::async_hid::backend::hidraw::uevent {
namespace {

namespace fs = std::filesystem;
using kit::run_awaitable;
using namespace std::chrono_literals;

// Written as in a DEVPATH property: it begins with a slash but leaves out the sysfs root, which
// the stream puts in front.
constexpr std::string_view kDevpath = "/devices/pci0000:00/usb1/1-2/1-2:1.2/0003:046D:C52B.0001/hidraw/hidraw3";

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The action goes into the datagram's header, and an ACTION property appears just if props lists
// one. That lets a test name an action in the header and still omit the property.
std::vector<std::uint8_t> kernel(std::string_view action, std::vector<std::string_view> props) {
  return kernel_datagram(action, kDevpath, props);
}

TEST(ParseUevent, RecognisesBothFormatsAndRejectsBrokenOnes) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> datagram;
    std::optional<std::string> properties;  // expected on success
    // Null marks a case that must parse; properties then has to hold a value, because the loop
    // dereferences it.
    const char* error = nullptr;
  };
  auto udev = udev_datagram(std::vector<std::string_view>{"ACTION=add", "SUBSYSTEM=hidraw"});
  auto wrong_magic = udev;
  // Bytes 8 to 11 hold the magic. FE CA ED FE is 0xFEEDCAFE stored least significant byte first,
  // while the format wants the most significant byte first, so it has to be refused even on a
  // little-endian machine.
  wrong_magic[8] = 0xFE;
  wrong_magic[9] = 0xCA;
  wrong_magic[10] = 0xED;
  wrong_magic[11] = 0xFE;
  auto far_offset = udev;
  // The properties offset is four bytes at position 16, in host order. One past the size is the
  // smallest value that must be refused.
  const std::uint32_t offset = static_cast<std::uint32_t>(udev.size() + 1);
  std::memcpy(far_offset.data() + 16, &offset, 4);
  auto at_end = udev;
  // An offset equal to the size is the boundary that is still accepted, and it gives an empty
  // property block.
  const std::uint32_t end = static_cast<std::uint32_t>(udev.size());
  std::memcpy(at_end.data() + 16, &end, 4);
  // Forty bytes get past the length check and the at sign gets past the header check, so the
  // absent NUL is the one thing left to fail on.
  std::vector<std::uint8_t> no_nul(40, 'x');
  no_nul[3] = '@';
  auto bad_utf8 = kernel("add", {"ACTION=add", "SUBSYSTEM=\xff"});

  // Strings with embedded NULs are given explicit lengths, since a plain literal would end at the
  // first one. In the udev case 10 + 1 bytes for ACTION=add and 16 + 1 for SUBSYSTEM=hidraw make
  // 28. The kernel case shows that the header up to the first NUL is not part of the properties.
  const Case cases[] = {
      {"twenty bytes", std::vector<std::uint8_t>(20, 'a'), std::nullopt, "Message is too short"},
      {"short udev prefix", bytes(std::string("libudev\0", 8) + "xx"), std::nullopt, "Message is too short"},
      {"udev", udev, std::string("ACTION=add\0SUBSYSTEM=hidraw\0", 28)},
      {"udev magic in little-endian order", wrong_magic, std::nullopt, "Invalid magic number"},
      {"udev offset past the end", far_offset, std::nullopt, "Properties offset beyond the end of the message"},
      {"udev offset at the end", at_end, std::string()},
      {"kernel", kernel("add", {"ACTION=add"}),
       std::string("ACTION=add\0", 11)},
      {"kernel without at sign", bytes(std::string(40, 'x') + std::string(1, '\0')), std::nullopt,
       "Invalid kernel event"},
      {"kernel without NUL", no_nul, std::nullopt, "Failed to find the start of the message"},
      {"invalid utf-8", bad_utf8, std::nullopt, "Invalid utf-8"},
  };
  for (const auto& c : cases) {
    const auto got = parse_uevent(c.datagram);
    if (c.error != nullptr) {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error(), c.error) << c.what;
    } else {
      ASSERT_TRUE(got) << c.what << ": " << got.error();
      EXPECT_EQ(std::string(*got), *c.properties) << c.what;
    }
  }
}

// A monitor fed by an injector, on the kernel group unless asked otherwise.
class UeventStreamTest : public ::testing::Test {
 protected:
  // Builds a stream whose socket comes from injector_. The control path lies in the fake tree, so
  // the outcome doesn't depend on whether udev runs on the test machine; the mere existence of
  // that file selects the udev group.
  UeventStream open(bool udev_running = false, fs::path sysfs_root = "/sys") {
    UeventOptions options;
    options.udev_control = tree_.root() / "run-udev-control";
    if (udev_running) kit::sysfs::FakeSysfs::write_file(options.udev_control, "");
    options.open_socket = injector_.factory();
    // Short pauses, from 5 ms up to 40 ms, keep the error tests quick.
    options.timings.error_backoff = 5ms;
    options.timings.max_error_backoff = 40ms;
    Backend backend;
    backend.sysfs_root = std::move(sysfs_root);
    auto stream = watch_uevents(backend, options);
    EXPECT_TRUE(stream) << stream.error().to_string();
    return std::move(*stream);
  }
  // Waits until an event passes the filters. For input that should yield nothing use try_next, as
  // this would go on waiting.
  HotplugEvent next(UeventStream& stream) { return run_awaitable(ctx_, stream.next()); }

  kit::sysfs::FakeSysfs tree_;
  UeventInjector injector_;
  asio::io_context ctx_;
};

TEST_F(UeventStreamTest, ChoosesTheGroupByTheUdevControlSocket) {
  {
    // The group message is logged while the stream is being opened, so the capture has to exist
    // first.
    log::ScopedCapture cap;
    auto stream = open(false);
    EXPECT_EQ(stream.group(), kKernelGroup);
    EXPECT_EQ(injector_.requested_group(), kKernelGroup);
    EXPECT_EQ(cap.count("Udev deamon seems not to be running (ENOENT), binding to kernel monitor group",
                        "async_hid::backend::hidraw"),
              1u);
  }
  // A separate injector, so that requested_group can reflect just this second stream.
  UeventInjector second;
  UeventOptions options;
  options.udev_control = tree_.root() / "control";
  kit::sysfs::FakeSysfs::write_file(options.udev_control, "");
  options.open_socket = second.factory();
  log::ScopedCapture cap;
  auto stream = watch_uevents(Backend{}, options);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->group(), kUdevGroup);
  EXPECT_EQ(second.requested_group(), kUdevGroup);
  EXPECT_EQ(cap.count("Udev deamon seems to be running, binding to udev monitor group"), 1u);
}

TEST_F(UeventStreamTest, YieldsHidrawAddAndRemoveUnderTheSysfsRoot) {
  auto stream = open(false, tree_.sys());
  injector_.inject(kernel("add", {"ACTION=add", "SUBSYSTEM=hidraw"}));  // no DEVPATH: passed over
  const std::string devpath = "DEVPATH=" + std::string(kDevpath);
  injector_.inject(kernel("add", {"ACTION=add", devpath, "SUBSYSTEM=hidraw", "SEQNUM=12"}));
  injector_.inject(kernel("remove", {"ACTION=remove", devpath, "SUBSYSTEM=hidraw"}));
  auto added = next(stream);
  EXPECT_EQ(added.kind, HotplugKind::Added);
  // The expected path is the sysfs root followed by DEVPATH without its leading slash. Joining the
  // two with that slash kept would make fs::path drop the root.
  EXPECT_EQ(added.path, tree_.sys() / "devices/pci0000:00/usb1/1-2/1-2:1.2/0003:046D:C52B.0001/hidraw/hidraw3");
  auto removed = next(stream);
  EXPECT_EQ(removed.kind, HotplugKind::Removed);
  EXPECT_EQ(removed.path, added.path);
}

TEST_F(UeventStreamTest, PassesOverWhatIsNotAHidrawAddOrRemove) {
  auto stream = open();
  const std::string devpath = "DEVPATH=" + std::string(kDevpath);
  struct Skipped {
    std::vector<std::uint8_t> datagram;
    const char* message;  // the one record it leaves, or none
    // Compared just when message is set; in the silent cases the value is a filler.
    log::Level level;
  };
  // The silent entries show that the subsystem must match hidraw exactly, so hid, usb and HIDRAW
  // all drop out without a record. A bare DEVPATH with no equals sign counts as absent, and an
  // action in the header doesn't replace a missing ACTION property.
  const std::vector<Skipped> skipped = {
      {kernel("add", {"ACTION=add", devpath, "SUBSYSTEM=hid"}), nullptr, log::Level::Trace},
      {kernel("add", {"ACTION=add", devpath, "SUBSYSTEM=usb"}), nullptr, log::Level::Trace},
      {kernel("change", {"ACTION=change", devpath, "SUBSYSTEM=hidraw"}), "Unknown hidraw event: change",
       log::Level::Trace},
      {kernel("add", {"ACTION=add", "SUBSYSTEM=hidraw"}), "Failed to parse uevent: Event device path not found",
       log::Level::Debug},
      {kernel("add", {"ACTION=add", "DEVPATH", "SUBSYSTEM=hidraw"}),
       "Failed to parse uevent: Event device path not found", log::Level::Debug},
      {kernel("add", {devpath, "SUBSYSTEM=hidraw"}), "Failed to parse uevent: Event action not found",
       log::Level::Debug},
      {kernel("add", {"ACTION=add", devpath}), "Failed to parse uevent: Event subsystem not found",
       log::Level::Debug},
      {std::vector<std::uint8_t>(20, 'a'), "Failed to parse uevent: Message is too short", log::Level::Debug},
      {kernel("add", {"ACTION=add", "SUBSYSTEM=HIDRAW", devpath}), nullptr, log::Level::Trace},
  };
  for (const auto& s : skipped) {
    // A fresh capture for each case keeps the check for exactly one record from seeing those of
    // earlier cases.
    log::ScopedCapture cap;
    injector_.inject(s.datagram);
    EXPECT_FALSE(stream.try_next());
    auto all = cap.events();
    if (s.message == nullptr) {
      EXPECT_TRUE(all.empty()) << all.front().message;
    } else {
      ASSERT_EQ(all.size(), 1u) << s.message;
      EXPECT_EQ(all[0].message, s.message);
      EXPECT_EQ(all[0].level, s.level) << s.message;
      EXPECT_EQ(all[0].target, "async_hid::backend::hidraw");
    }
  }
  // Still running: the next good message comes through.
  injector_.inject(kernel("add", {"ACTION=change", "ACTION=add", devpath, "SUBSYSTEM=hidraw"}));
  EXPECT_EQ(next(stream).kind, HotplugKind::Added);  // the later ACTION counts
}

TEST_F(UeventStreamTest, UdevFormatAndTruncatedDatagrams) {
  auto stream = open();
  const std::string devpath = "DEVPATH=" + std::string(kDevpath);
  // This stream is on the kernel group and still reads the udev format: the datagram's own
  // contents decide how it is parsed.
  injector_.inject(udev_datagram(std::vector<std::string_view>{"ACTION=remove", devpath, "SUBSYSTEM=hidraw"}));
  EXPECT_EQ(next(stream).kind, HotplugKind::Removed);

  auto broken = udev_datagram(std::vector<std::string_view>{"ACTION=add", devpath, "SUBSYSTEM=hidraw"});
  // Far beyond the end of this small message, so the offset check must drop it instead of reading
  // out of bounds.
  const std::uint32_t offset = 100000;
  std::memcpy(broken.data() + 16, &offset, 4);
  injector_.inject(broken);
  EXPECT_FALSE(stream.try_next());

  // Longer than the buffer: parsed as it arrived.
  const std::string padding = "PAD=" + std::string(5000, 'p');
  // The padding comes last, so the cut falls inside it and the properties that matter are already
  // complete.
  injector_.inject(kernel("add", {"ACTION=add", devpath, "SUBSYSTEM=hidraw", padding}));
  EXPECT_EQ(next(stream).kind, HotplugKind::Added);
  log::ScopedCapture cap;
  // The same properties with SUBSYSTEM behind the padding: the cut removes it, and the message is
  // dropped as incomplete.
  injector_.inject(kernel("add", {"ACTION=add", devpath, padding, "SUBSYSTEM=hidraw"}));
  EXPECT_FALSE(stream.try_next());
  EXPECT_EQ(cap.count("Failed to parse uevent: Event subsystem not found"), 1u);
}

TEST_F(UeventStreamTest, AcceptsOnlyTheKernelOnItsGroup) {
  auto stream = open(false);
  const std::string devpath = "DEVPATH=" + std::string(kDevpath);
  const auto good = kernel("add", {"ACTION=add", devpath, "SUBSYSTEM=hidraw"});
  log::ScopedCapture cap;
  // A nonzero netlink port belongs to a process; the kernel sends from port 0. User id 0 makes no
  // difference on this group.
  injector_.inject(good, Sender{4242, 0});  // a process, even root's
  EXPECT_FALSE(stream.try_next());
  EXPECT_EQ(cap.count("Ignoring uevent from an untrusted sender"), 1u);
  // Port 0 is enough here, even when no user id came with the message.
  injector_.inject(good, Sender{0, std::nullopt});
  EXPECT_TRUE(stream.try_next());
}

TEST_F(UeventStreamTest, AcceptsOnlyRootOnTheUdevGroup) {
  auto stream = open(true);
  const std::string devpath = "DEVPATH=" + std::string(kDevpath);
  const auto good = udev_datagram(std::vector<std::string_view>{"ACTION=add", devpath, "SUBSYSTEM=hidraw"});
  injector_.inject(good, Sender{777, 1000});
  // A sender whose user id is unknown is refused just like an ordinary user.
  injector_.inject(good, Sender{777, std::nullopt});
  // One call has to pass over both refused datagrams. If it left one queued, the last try_next
  // would meet that one instead of the good message.
  EXPECT_FALSE(stream.try_next());
  injector_.inject(good, Sender{777, 0});
  EXPECT_TRUE(stream.try_next());
}

TEST_F(UeventStreamTest, ReceiveErrorsAreWarnedAndBackedOff) {
  auto stream = open();
  const std::string devpath = "DEVPATH=" + std::string(kDevpath);
  log::ScopedCapture cap;
  // Queued ahead of the add event, so next has to get past the failure by itself before it can
  // deliver anything.
  injector_.inject_error(ENOBUFS);
  injector_.inject(kernel("add", {"ACTION=add", devpath, "SUBSYSTEM=hidraw"}));
  EXPECT_EQ(next(stream).kind, HotplugKind::Added);
  EXPECT_EQ(cap.count("Reading uevent failed: No buffer space available (os error 105)"), 1u);
  EXPECT_EQ(cap.find("Reading uevent failed: No buffer space available (os error 105)")[0].level,
            log::Level::Warn);

  // An error that repeats: one WARN per failed receive, and the pauses
  // between them keep the count small where a spinning loop would make
  // thousands.
  cap.sink().clear();
  // From here each receive fails until the coroutine below sets the error back to 0.
  injector_.fail_always(EPERM);
  const auto attempts_before = injector_.receive_attempts();
  bool done = false;
  // Runs on the same io_context that next drives, so its 300 ms timer can fire just because the
  // stream yields the thread during its pauses.
  asio::co_spawn(
      ctx_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor, 300ms);
        co_await t.async_wait(asio::use_awaitable);
        injector_.fail_always(0);
        done = true;
      },
      asio::detached);
  // Queued now but out of reach while receives fail, which is why done must be true once next has
  // returned it.
  injector_.inject(kernel("remove", {"ACTION=remove", devpath, "SUBSYSTEM=hidraw"}));
  EXPECT_EQ(next(stream).kind, HotplugKind::Removed);
  EXPECT_TRUE(done);
  // The one attempt taken off is the receive that finally delivered the remove event.
  const auto failed = injector_.receive_attempts() - attempts_before - 1;
  EXPECT_GE(failed, 2u);
  // Even with pauses that stayed at 5 ms, 300 ms would allow only about 60 failures, so reaching
  // 100 means that the loop isn't pausing.
  EXPECT_LT(failed, 100u);
  EXPECT_EQ(cap.count("Reading uevent failed: Operation not permitted (os error 1)"), failed);
}

TEST(NetlinkSocket, OpensOnTheKernelGroupWithoutSendingAnything) {
  auto socket = open_netlink_socket(kKernelGroup);
  // These errors mean that the environment offers no such socket, as in some containers, so the
  // test is skipped. Other errors still fail it.
  if (!socket && (socket.error().os_code() == EPROTONOSUPPORT || socket.error().os_code() == EACCES ||
                  socket.error().os_code() == EPERM || socket.error().os_code() == EAFNOSUPPORT)) {
    GTEST_SKIP() << "no netlink uevent sockets here: " << socket.error().to_string();
  }
  ASSERT_TRUE(socket) << socket.error().to_string();
  std::uint8_t buffer[64];
  // Nothing waits, or a real event does; neither blocks.
  auto r = (*socket)->receive(buffer);
  if (!r) {
    EXPECT_EQ(r.error(), EAGAIN);
  }
}

}  // namespace
}  // namespace quillfen::async_hid::backend::hidraw::uevent

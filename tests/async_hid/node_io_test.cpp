/*
 * Opens one emulated hidraw node and checks reading, writing, waiting, error mapping and
 * descriptor ownership. A fake sysfs tree supplies the node's metadata, while a fake I/O layer
 * maps its device path to one end of a socketpair; the other end plays the device, so a packet
 * sent or received there is one report. Asynchronous calls run on the fixture's io_context, which
 * makes progress just while a test drives it. Errors are injected ahead of the call that is meant
 * to meet them.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "async_hid/backend/hidraw.hpp"
#include "async_hid/fake_node_io.hpp"
#include "kit/run_awaitable.hpp"
#include "kit/emulator/node_description.hpp"
#include "kit/sysfs/fake_sysfs.hpp"
#include "log/capture.hpp"

namespace quillfen::async_hid::backend::hidraw {
namespace {

namespace fs = std::filesystem;
using testing::FakeNodeIo;
using kit::run_awaitable;

// The iterator holds a descriptor on the directory it lists, and that one is counted too. The
// excess is the same in both calls of a comparison, so use the result for differences and not as
// an exact total.
std::size_t open_fd_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// One emulated node in a fake tree, its device file mapped to a socketpair.
class NodeIoTest : public ::testing::Test {
 protected:
  NodeIoTest() {
    kit::emulator::NodeDescription d;
    d.product_id = 0xC52B;
    d.name = "Receiver";
    d.report_descriptor = kit::emulator::report_descriptor_for(kit::emulator::HidppInterface::ShortAndLong);
    node_ = &tree_.add(d);
    int fds[2];
    // SOCK_SEQPACKET keeps message boundaries, so a 3-byte send is read as one 3-byte report; a
    // stream socket could merge reports. With SOCK_NONBLOCK an empty or full socket answers
    // EAGAIN, which the waiting tests depend on.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    ours_ = fds[0];
    peer_ = fds[1];
    io_ = std::make_shared<FakeNodeIo>();
    io_->attach(node_->dev_path, ours_);
    backend_.sysfs_root = tree_.sys();
    backend_.dev_root = tree_.dev();
    backend_.io = io_;
    // The lookup goes through backend_, so its roots must already point into the fake tree here,
    // or the real system would be searched.
    auto infos = read_node_info(backend_, node_->class_dir);
    EXPECT_TRUE(infos && !infos->empty());
    info_ = infos->front();
  }
  ~NodeIoTest() override {
    ::close(ours_);
    ::close(peer_);
  }

  // Opens from the info_ read in the constructor and moves both handles out of the result. The
  // error text is streamed just when the expectation fails, when an error is really there.
  std::pair<NodeReader, NodeWriter> open() {
    auto opened = open_node(backend_, info_);
    EXPECT_TRUE(opened) << opened.error().to_string();
    return std::move(*opened);
  }

  kit::sysfs::FakeSysfs tree_;
  const kit::sysfs::Node* node_ = nullptr;
  // The end that stands for the device file. Tests also send on it directly to fill the writer's
  // queue.
  int ours_ = -1;
  // The device's side: what the writer sends arrives here, and what is sent here reaches the
  // reader.
  int peer_ = -1;
  std::shared_ptr<FakeNodeIo> io_;
  Backend backend_;
  NodeInfo info_;
  asio::io_context ctx_;
};

TEST_F(NodeIoTest, ReportsTravelBothWays) {
  auto [reader, writer] = open();
  const std::array<std::uint8_t, 7> out{0x10, 0xFF, 0x81, 0x02, 0, 0, 0};
  ASSERT_TRUE(run_awaitable(ctx_, writer.write(out)));
  std::array<std::uint8_t, 32> got{};
  // The length must be exactly 7: the report goes out with no padding and no extra prefix byte.
  ASSERT_EQ(::recv(peer_, got.data(), got.size(), 0), 7);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), got.begin()));

  const std::array<std::uint8_t, 3> in{0x11, 0x01, 0x02};
  ASSERT_EQ(::send(peer_, in.data(), in.size(), 0), 3);
  std::array<std::uint8_t, 20> buffer{};
  auto n = run_awaitable(ctx_, reader.read(buffer));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);  // a short report is not an error
  EXPECT_EQ(buffer[2], 0x02);

  // A zero-length packet is still a message on this socket type. The read completes with 0 as a
  // success instead of waiting on or reporting an error.
  ASSERT_EQ(::send(peer_, in.data(), 0, 0), 0);
  n = run_awaitable(ctx_, reader.read(buffer));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST_F(NodeIoTest, ReadWaitsForTheNextReportWithoutBlocking) {
  auto [reader, writer] = open();
  std::array<std::uint8_t, 20> buffer{};
  std::optional<std::expected<std::size_t, Error>> result;
  asio::co_spawn(
      ctx_, [&]() -> asio::awaitable<void> { result = co_await reader.read(buffer); }, asio::detached);
  // Runs the coroutine up to its first suspension and returns, as poll never waits for more work.
  ctx_.poll();
  EXPECT_FALSE(result);  // nothing pending: the read waits, the thread goes on
  // The outer value says that the call succeeded, the inner nullopt that no report was there. The
  // call is made while the coroutine read is still pending and must not disturb it.
  EXPECT_TRUE(reader.read_now(buffer).value() == std::nullopt);
  const std::uint8_t report[2] = {0x10, 0x42};
  ASSERT_EQ(::send(peer_, report, 2, 0), 2);
  // At most 200 rounds of 50 ms, so a lost wakeup fails the test after about 10 seconds instead of
  // hanging it.
  for (int i = 0; i < 200 && !result; ++i) ctx_.run_one_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result);
  EXPECT_EQ(**result, 2u);
  EXPECT_EQ(buffer[1], 0x42);
}

TEST_F(NodeIoTest, ReadAndWriteErrorsMapAsTheHidrawNodeReportsThem) {
  auto [reader, writer] = open();
  std::array<std::uint8_t, 20> buffer{};

  io_->fail_reads(EIO);
  auto r = run_awaitable(ctx_, reader.read(buffer));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_disconnected());
  EXPECT_EQ(r.error().to_string(), "The device was disconnected");

  io_->fail_reads(EINTR);  // interrupted: an error, not a retry
  r = run_awaitable(ctx_, reader.read(buffer));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Interrupted system call (os error 4)");

  // A spurious EAGAIN waits for readiness and tries again.
  const std::uint8_t report[1] = {0x10};
  // The report is queued before the fake EAGAINs, so the socket is readable throughout. A reader
  // that goes back to waiting is woken again at once and ends with the 1 byte.
  ASSERT_EQ(::send(peer_, report, 1, 0), 1);
  io_->fail_reads(EAGAIN, 3);
  r = run_awaitable(ctx_, reader.read(buffer));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);

  const std::uint8_t out[7] = {0x10, 1, 2, 3, 4, 5, 6};
  // On a write ENODEV keeps its system error text and is not classed as a disconnect, whereas EIO
  // below is.
  io_->fail_writes(ENODEV);
  auto w = run_awaitable(ctx_, writer.write(out));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is_other());
  EXPECT_EQ(w.error().to_string(), "No such device (os error 19)");
  io_->fail_writes(EIO);
  w = run_awaitable(ctx_, writer.write(out));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().is_disconnected());
  EXPECT_TRUE(writer.write_blocking(out));  // the seam's errors were one-shot
}

TEST_F(NodeIoTest, WriteWaitsForWritability) {
  auto [reader, writer] = open();
  const std::uint8_t report[20] = {0x11};
  int queued = 0;
  while (::send(ours_, report, sizeof report, MSG_DONTWAIT) == sizeof report) ++queued;
  // Shows that the loop ended because the queue was full and not through some other send error.
  ASSERT_EQ(errno, EAGAIN);
  std::optional<std::expected<void, Error>> result;
  asio::co_spawn(
      ctx_, [&]() -> asio::awaitable<void> { result = co_await writer.write(report); }, asio::detached);
  ctx_.poll();
  EXPECT_FALSE(result);
  std::uint8_t sink[64];
  while (::recv(peer_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  for (int i = 0; i < 200 && !result; ++i) ctx_.run_one_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_GT(queued, 0);

  // The blocking form waits on the thread instead.
  while (::send(ours_, report, sizeof report, MSG_DONTWAIT) == sizeof report) {
  }
  // The delay lets write_blocking meet the full queue first. The thread uses sink by reference, so
  // it has to be joined before the test returns.
  std::thread drain([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (::recv(peer_, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  });
  EXPECT_TRUE(writer.write_blocking(report));
  drain.join();

  // A node that never becomes writable gives up at the budget.
  while (::send(ours_, report, sizeof report, MSG_DONTWAIT) == sizeof report) {
  }
  // Nobody drains the peer this time, so the 50 ms budget is the only way out.
  auto stuck = writer.write_blocking(report, std::chrono::milliseconds(50));
  ASSERT_FALSE(stuck);
  EXPECT_NE(stuck.error().to_string().find("timed out"), std::string::npos) << stuck.error().to_string();
}

TEST_F(NodeIoTest, OpenFailures) {
  // The device file vanished after the enumeration.
  Backend missing = backend_;
  // A new fake has no path attached, while info_ and the tree stay intact. The failure therefore
  // comes from opening the device file and not from the lookup.
  missing.io = std::make_shared<FakeNodeIo>();
  auto opened = open_node(missing, info_);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is_not_connected());
  EXPECT_EQ(opened.error().to_string(), "The device is not connected");

  // Unlike a vanished file, a refused open keeps the system's own error.
  io_->fail_open(node_->dev_path, EACCES);
  opened = open_node(backend_, info_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().to_string(), "Permission denied (os error 13)");

  // The class device's uevent is gone: the lookup's own error.
  fs::rename(node_->class_dir / "uevent", node_->class_dir / "uevent.bak");
  // info_ is unchanged, yet the open fails: open_node consults the class directory again instead
  // of relying on what was enumerated earlier.
  opened = open_node(backend_, info_);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is_not_connected());
}

TEST_F(NodeIoTest, NonHidrawFileFailsTheDescriptorSizeCheckAndLeaksNothing) {
  Backend real = backend_;
  real.io = system_node_io();  // the dev file is a plain regular file
  // Taken after the fixture has made its socketpair, so those two descriptors are in both counts
  // and cancel out.
  const auto before = open_fd_count();
  auto opened = open_node(real, info_);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is_message());
  EXPECT_EQ(opened.error().to_string(),
            "ioctl(GRDESCSIZE) error for " + node_->dev_path.native() +
                ", not a HIDRAW device?: ENOTTY: Inappropriate ioctl for device");
  // The regular file was opened before the size check refused it, so the error path has to close
  // it again.
  EXPECT_EQ(open_fd_count(), before);

  // And through the seam.
  io_->fail_check(ENOTTY);
  opened = open_node(backend_, info_);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().to_string().starts_with("ioctl(GRDESCSIZE) error for "));
  EXPECT_EQ(open_fd_count(), before);
}

TEST_F(NodeIoTest, DescriptorClosesWithTheLastHandle) {
  const auto before = open_fd_count();
  {
    // The inner block ends the lifetime of both handles before the last count.
    auto [reader, writer] = open();
    EXPECT_GT(open_fd_count(), before);
    { auto dropped = std::move(reader); }
    const std::uint8_t r[7] = {0x10};
    EXPECT_TRUE(writer.write_blocking(r));  // the writer alone keeps the node open
    std::uint8_t got[8];
    EXPECT_EQ(::recv(peer_, got, sizeof got, 0), 7);
  }
  EXPECT_EQ(open_fd_count(), before);
}

}  // namespace
}  // namespace quillfen::async_hid::backend::hidraw

// HID++ channel throughput against an echoing peer on a SOCK_SEQPACKET
// socketpair: the bare write/read round trip of the same socket kind, one
// request at a time through the channel, and concurrent requests with
// distinct headers on one channel (which must overlap, not serialise).
// The pinned pair runs every thread of both sides on one CPU, where the
// ratio holds steady on a shared machine.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "hidpp/channel.hpp"
#include "hidpp/protocol/v20.hpp"
#include "pinned.hpp"

namespace {

using namespace quillfen::hidpp;

// SOCK_SEQPACKET keeps message boundaries, so one send arrives as one recv, just as a report
// would. The caller takes over both descriptors and has to close them.
std::array<int, 2> socket_pair() {
  std::array<int, 2> fds{};
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds.data()) != 0)
    throw std::runtime_error("socketpair failed");
  return fds;
}

// Sends every report straight back until its socket is shut down.
class EchoPeer {
 public:
  // Takes ownership of `fd`. The thread uses fd_ as soon as it starts, so fd_ must stay declared
  // before thread_, because members are initialised in declaration order.
  explicit EchoPeer(int fd) : fd_(fd), thread_([this] { run(); }) {}
  // The shutdown wakes a recv that is blocked, the join waits for the thread to leave, and only
  // then is the descriptor closed. Closing earlier could let the number be reused while the thread
  // still reads from it.
  ~EchoPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

 private:
  void run() {
    std::array<std::uint8_t, 64> buf{};
    for (;;) {
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // Zero means the connection was shut down and a negative value is an error; both end the
      // echo.
      if (n <= 0) return;
      if (::send(fd_, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) return;
    }
  }
  int fd_;
  std::thread thread_;
};

// Presents one end of the socket pair as a raw HID device and owns that descriptor, so the channel
// runs its ordinary write, poll and read path without hardware.
class SocketDevice final : public channel::RawHidDevice {
 public:
  explicit SocketDevice(int fd) : fd_(fd) {}
  ~SocketDevice() override { ::close(fd_); }
  std::uint16_t vendor_id() const noexcept override { return 0x046D; }
  std::uint16_t product_id() const noexcept override { return 0xC52B; }
  std::expected<void, channel::RawErrorPtr> write(std::span<const std::uint8_t> report) override {
    // With MSG_NOSIGNAL a peer that has gone shows up as an error return rather than a SIGPIPE
    // that would kill the process.
    if (::send(fd_, report.data(), report.size(), MSG_NOSIGNAL) < 0)
      return std::unexpected(channel::make_raw_error("write failed", std::strerror(errno)));
    return {};
  }
  std::expected<channel::ReadOutcome, channel::RawErrorPtr> read(std::span<std::uint8_t> buffer) override {
    // Never blocks: poll_fd() gives the descriptor to wait on, and a read without data returns
    // not_ready.
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      // No data yet or an interrupted call is not a failure, so the device stays usable.
      if (errno == EAGAIN || errno == EINTR) return channel::ReadOutcome::not_ready();
      return std::unexpected(channel::make_raw_error("read failed", std::strerror(errno)));
    }
    // On this socket a zero return is the peer's shutdown, since no empty reports are sent.
    if (n == 0) return channel::ReadOutcome::disconnected();
    return channel::ReadOutcome::bytes(static_cast<std::size_t>(n));
  }
  int poll_fd() const noexcept override { return fd_; }
  bool connected() const noexcept override { return true; }
  std::optional<channel::ReportSupport> report_support() const override { return channel::ReportSupport{true, true}; }
  std::expected<std::vector<std::uint8_t>, channel::RawErrorPtr> read_report_descriptor() override {
    return std::unexpected(channel::make_raw_error("unsupported", "unsupported"));
  }

 private:
  int fd_;
};

// Joins a channel to its echoing peer. Members are destroyed in reverse order, so the rig gives up
// its channel reference before the peer is shut down and joined.
struct Rig {
  std::unique_ptr<EchoPeer> peer;
  std::shared_ptr<channel::HidppChannel> channel;

  Rig() {
    auto fds = socket_pair();
    peer = std::make_unique<EchoPeer>(fds[1]);
    // From here the device owns fds[0], as the peer owns fds[1]; neither is closed by the rig
    // itself.
    auto opened = channel::open_channel(std::make_unique<SocketDevice>(fds[0]));
    if (!opened) throw std::runtime_error("open_channel failed");
    channel = std::move(*opened);
  }
};

void BM_BareRoundTrip(benchmark::State& state) {
  // Pinning comes before the peer's thread is created, because a new thread on Linux inherits the
  // CPU mask of its creator.
  std::optional<quillfen::bench::PinnedToOneCpu> pin;
  if (state.range(0) != 0) pin.emplace();
  auto fds = socket_pair();
  EchoPeer peer(fds[1]);
  const std::array<std::uint8_t, 7> report{0x10, 0xFF, 0x05, 0x1A, 0x00, 0x00, 0x00};
  std::array<std::uint8_t, 20> in{};
  for (auto _ : state) {
    if (::send(fds[0], report.data(), report.size(), MSG_NOSIGNAL) < 0) state.SkipWithError("send failed");
    // The echo must return all 7 bytes in one message; the 20-byte buffer leaves room to notice a
    // longer one.
    if (::recv(fds[0], in.data(), in.size(), 0) != 7) state.SkipWithError("recv failed");
    benchmark::DoNotOptimize(in);
  }
  ::close(fds[0]);
}
BENCHMARK(BM_BareRoundTrip)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

// The whole benchmark loop lives inside one coroutine, so each request is awaited before the next
// begins and the cost of starting a coroutine is not counted per request.
void BM_ChannelRequestSequential(benchmark::State& state) {
  std::optional<quillfen::bench::PinnedToOneCpu> pin;
  if (state.range(0) != 0) pin.emplace();
  Rig rig;
  asio::io_context io;
  bool failed = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          // The peer returns the report unchanged, so the reply carries the header of the request
          // that is waiting for it.
          auto r = co_await v20::request(rig.channel, RequestHeader{0xFF, 0x05, 0x01, 0x01},
                                         std::array<std::uint8_t, 3>{0, 0, 0}, false);
          // Only noted here; the loop runs on and the error is reported after io.run() returns.
          if (!r) failed = true;
        }
      },
      asio::detached);
  io.run();
  if (failed) state.SkipWithError("a request failed");
}
BENCHMARK(BM_ChannelRequestSequential)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

// Batches of channel requests and of bare round trips, alternating in one
// run, so the ratio between them is taken under the same load.
void BM_ChannelRequestRatioToBare(benchmark::State& state) {
  constexpr int kBatch = 64;
  std::optional<quillfen::bench::PinnedToOneCpu> pin;
  if (state.range(0) != 0) pin.emplace();
  Rig rig;
  auto bare_fds = socket_pair();
  EchoPeer bare_peer(bare_fds[1]);
  const std::array<std::uint8_t, 7> report{0x10, 0xFF, 0x05, 0x1A, 0x00, 0x00, 0x00};
  std::array<std::uint8_t, 20> in{};
  double channel_ns = 0;
  double bare_ns = 0;
  bool failed = false;
  asio::io_context io;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        using Clock = std::chrono::steady_clock;
        // Each pass times 64 channel requests from t0 to t1 and 64 bare round trips from t1 to t2.
        // The bare calls block this thread, which is harmless because no request is pending by
        // then.
        for (auto _ : state) {
          const auto t0 = Clock::now();
          for (int i = 0; i < kBatch; ++i) {
            auto r = co_await v20::request(rig.channel, RequestHeader{0xFF, 0x05, 0x01, 0x01},
                                           std::array<std::uint8_t, 3>{0, 0, 0}, false);
            if (!r) failed = true;
          }
          const auto t1 = Clock::now();
          for (int i = 0; i < kBatch; ++i) {
            if (::send(bare_fds[0], report.data(), report.size(), MSG_NOSIGNAL) < 0) failed = true;
            if (::recv(bare_fds[0], in.data(), in.size(), 0) != 7) failed = true;
          }
          const auto t2 = Clock::now();
          channel_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
          bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
          // The reported time is the channel batch alone; the bare batch enters only through the
          // counters.
          state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        }
      },
      asio::detached);
  io.run();
  ::close(bare_fds[0]);
  if (failed) state.SkipWithError("a request failed");
  // Round trips per side: 10 iterations make 640, and both totals are divided by that.
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["request_ns"] = channel_ns / n;
  state.counters["bare_ns"] = bare_ns / n;
  state.counters["ratio"] = bare_ns > 0 ? channel_ns / bare_ns : 0;
}
BENCHMARK(BM_ChannelRequestRatioToBare)->ArgName("pinned")->Arg(0)->Arg(1)->UseManualTime();

// `range(0)` requests at once, each with its own device index; one iteration
// is the whole batch.
void BM_ChannelRequestsConcurrent(benchmark::State& state) {
  Rig rig;
  const auto width = static_cast<int>(state.range(0));
  asio::io_context io;
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    // A plain int is enough, as the coroutines that decrement it run on the thread that calls
    // io.run().
    int remaining = width;
    for (int i = 0; i < width; ++i) {
      // `i` is captured by value because the coroutines first run inside io.run(), when the loop
      // variable no longer exists.
      asio::co_spawn(
          io,
          [&, i]() -> asio::awaitable<void> {
            auto r = co_await v20::request(rig.channel,
                                           RequestHeader{static_cast<std::uint8_t>(i + 1), 0x05, 0x01, 0x01},
                                           std::array<std::uint8_t, 3>{0, 0, 0}, false);
            if (!r) failed = true;
            --remaining;
          },
          asio::detached);
    }
    // The previous run() ended for lack of work and left the context stopped; without the restart
    // the new batch would not run.
    io.restart();
    io.run();
    // asio::detached discards an exception, and a coroutine that ends that way skips its
    // decrement, so the count reveals it.
    if (remaining != 0) failed = true;
  }
  // Counts requests, not batches, so the rates at widths 1 and 8 are comparable: 100 iterations at
  // width 8 are 800 items.
  state.SetItemsProcessed(state.iterations() * width);
  if (failed) state.SkipWithError("a request failed");
}
// If requests overlap, a batch of 8 takes clearly less than eight times as long as a batch of 1.
BENCHMARK(BM_ChannelRequestsConcurrent)->Arg(1)->Arg(8)->UseRealTime();

}  // namespace

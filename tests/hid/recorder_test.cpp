/*
 * Checks what a NativeRecorder notes down while a NativeTransport built with it opens, uses and
 * closes devices. Events go from the transport through the recorder into a bounded queue, and a
 * test reads them with drain once the device work is over. Two rules run through the tests:
 * trouble in the recorder does not fail a device that is already open, and a recorder that has
 * failed makes later opens fail with its own error.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>

#include "hid/bench.hpp"
#include "hid/recording.hpp"
#include "hidpp/protocol/v20.hpp"

namespace quillfen::hid::recording {
namespace {

using testing::Bench;
using testing::find_info;
using testing::run_awaitable;
using transport::NativeTransport;
namespace emulator = kit::emulator;
using Kind = RecorderEvent::Kind;

// Takes what is queued now and does not wait, so the action under test must have finished before
// the call. The events are moved out, and a second drain would return only newer ones.
std::vector<RecorderEvent> drain(rt::MpscReceiver<RecorderEvent>& events) {
  std::vector<RecorderEvent> out;
  while (auto e = events.try_recv()) out.push_back(std::move(*e));
  return out;
}

std::vector<Kind> kinds(const std::vector<RecorderEvent>& events) {
  std::vector<Kind> out;
  for (const auto& e : events) out.push_back(e.kind);
  return out;
}

// Setup sits in start and not in the constructor because each test picks its own capacity. The
// members are destroyed in reverse order, so the transport goes before the recorder and the bench
// it was built from.
class Recorder : public ::testing::Test {
 protected:
  // Serving the light first makes it served(0), the index the tests use. Both nodes are served
  // before the enumeration, since the transport opens only what it has listed.
  void start(std::uint64_t capacity) {
    auto created = NativeRecorder::create(capacity);
    ASSERT_TRUE(created);
    recorder_ = created->recorder;
    events_.emplace(std::move(created->events));
    light_ = &bench_.serve(emulator::Litra::glow());
    mouse_ = &bench_.serve(emulator::HidppDevice::direct(emulator::presets::wired_mouse()));
    transport_ = bench_.transport(recorder_);
    auto list = run_awaitable(ctx_, transport_->enumerate_nodes());
    ASSERT_TRUE(list);
    light_info_ = *find_info(*list, *light_, 0xFF43, 0x0202);
    mouse_info_ = *find_info(*list, *mouse_, 0xFF00, 0x0002);
  }
  std::unique_ptr<transport::RawDevice> open_raw() {
    auto r = run_awaitable(ctx_, transport_->open_raw_device(light_info_));
    // The streamed text is evaluated only if the expectation fails, so error() is not called on a
    // result that holds a device.
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? std::move(*r) : nullptr;
  }

  Bench bench_;
  asio::io_context ctx_;
  std::shared_ptr<NativeRecorder> recorder_;
  std::optional<rt::MpscReceiver<RecorderEvent>> events_;
  const kit::sysfs::Node *light_ = nullptr, *mouse_ = nullptr;
  std::shared_ptr<NativeTransport> transport_;
  HidDeviceInfo light_info_, mouse_info_;
};

// With room for 3 events, the open takes two and the first write the third. The second write finds
// no room, yet it succeeds and reaches the node.
TEST_F(Recorder, CapacityRunsOutWithoutFailingTheDevice) {
  start(3);
  auto device = open_raw();
  ASSERT_TRUE(device);
  std::array<std::uint8_t, 20> report{0x11, 0xFF, 0x04, 0x1C, 0x01};
  EXPECT_TRUE(run_awaitable(ctx_, device->write(report)));  // event 3
  EXPECT_TRUE(run_awaitable(ctx_, device->write(report)));  // overflows, still written
  EXPECT_TRUE(bench_.served(0).wait_received(2));
  device.reset();  // its close event is dropped
  const auto got = drain(*events_);
  EXPECT_EQ(kinds(got), (std::vector<Kind>{Kind::RawOpenBegun, Kind::RawOpenEnded, Kind::RawWritten}));
  // Sequence numbers start at 1 and have no gaps, so index 0 carries 1 and index 2 carries 3.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].sequence, i + 1);
  // The payload is a variant whose type follows the event's kind. std::get throws on a mismatch,
  // which fails the test.
  EXPECT_EQ(std::get<HidDeviceInfo>(got[0].payload), light_info_);
  EXPECT_EQ(std::get<RawOpenOutcome>(got[1].payload).kind, RawOpenOutcome::Kind::Opened);
  EXPECT_EQ(std::get<RawWrite>(got[2].payload).report, std::vector<std::uint8_t>(report.begin(), report.end()));

  // Once it has overflowed, the recorder refuses new work of both sorts, raw devices and channels,
  // even though drain has just made room in the queue.
  auto refused = run_awaitable(ctx_, transport_->open_raw_device(light_info_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "native recorder overflowed its 3-event capacity");
  auto channel = run_awaitable(ctx_, transport_->open_hidpp_channel(mouse_info_));
  ASSERT_FALSE(channel);
  EXPECT_EQ(channel.error().to_string(), "native recorder overflowed its 3-event capacity");
}

TEST_F(Recorder, OverlongReportIsWrittenButFailsTheRecorder) {
  start(100);
  auto device = open_raw();
  // One report sits exactly on the recording limit of 64 bytes and the other is one byte above it.
  std::vector<std::uint8_t> max(64, 0x11), over(65, 0x11);
  EXPECT_TRUE(run_awaitable(ctx_, device->write(max)));
  EXPECT_TRUE(run_awaitable(ctx_, device->write(over)));
  EXPECT_TRUE(bench_.served(0).wait_received(2));
  EXPECT_EQ(bench_.served(0).received().back().size(), 65u);
  ASSERT_TRUE(recorder_->failure());
  EXPECT_EQ(recorder_->failure()->to_string(), "raw report length 65 exceeds recording limit 64");
  // The 65-byte write leaves no event, not even a shortened one. No close event follows either,
  // because the device is still open here.
  const auto got = drain(*events_);
  EXPECT_EQ(kinds(got), (std::vector<Kind>{Kind::RawOpenBegun, Kind::RawOpenEnded, Kind::RawWritten}));
  EXPECT_EQ(std::get<RawWrite>(got[2].payload).report.size(), 64u);
  auto refused = run_awaitable(ctx_, transport_->open_raw_device(light_info_));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "raw report length 65 exceeds recording limit 64");
}

// An open that fails still gives a full begin, end and close, so a reader of the events can pair
// them up, and it leaves no producer counted as active.
TEST_F(Recorder, FailedRawOpenRecordsItsOutcomeAndClose) {
  start(100);
  HidDeviceInfo unknown = light_info_;
  unknown.usage_id = 0x0602;
  auto r = run_awaitable(ctx_, transport_->open_raw_device(unknown));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_not_connected());  // the open's own error
  const auto got = drain(*events_);
  EXPECT_EQ(kinds(got), (std::vector<Kind>{Kind::RawOpenBegun, Kind::RawOpenEnded, Kind::RawClosed}));
  const auto& outcome = std::get<RawOpenOutcome>(got[1].payload);
  EXPECT_EQ(outcome.kind, RawOpenOutcome::Kind::Failed);
  EXPECT_EQ(outcome.error, "the HID device is not connected");
  EXPECT_EQ(recorder_->active_producers(), 0u);
}

TEST_F(Recorder, DroppedWriteIsRecordedAsCancelled) {
  start(100);
  // The light's device file leads to a socket nobody reads, filled up so the
  // next write waits for room.
  int fds[2];
  // SOCK_SEQPACKET keeps each report a separate message, as a device node would, and SOCK_NONBLOCK
  // makes a full socket report that it is full instead of blocking.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  bench_.io().attach(light_->dev_path, fds[0]);
  auto device = open_raw();
  ASSERT_TRUE(device);
  std::array<std::uint8_t, 20> report{0x11, 0xFF, 0x04, 0x1C, 0x00};
  // Sends until the socket refuses another report. Without this the device's write would complete
  // at once and nothing would be left to cancel.
  while (::send(fds[0], report.data(), report.size(), MSG_DONTWAIT) > 0) {
  }
  {
    // The write gets an io_context of its own, so that destroying the context destroys the
    // suspended coroutine. poll() runs what is ready and returns without blocking, which is enough
    // to start the write and leave it waiting.
    asio::io_context writes;
    asio::co_spawn(writes, device->write(report), asio::detached);
    writes.poll();
  }  // the pending write is dropped with its runtime
  device.reset();
  ::close(fds[0]);
  ::close(fds[1]);
  // The order shows that the cancelled write is recorded before the close, with its full report
  // although the write did not complete.
  const auto got = drain(*events_);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].kind, Kind::RawWritten);
  EXPECT_EQ(got[3].kind, Kind::RawClosed);
  const auto& write = std::get<RawWrite>(got[2].payload);
  EXPECT_EQ(write.outcome.kind, WriteOutcome::Kind::Cancelled);
  EXPECT_EQ(write.report, std::vector<std::uint8_t>(report.begin(), report.end()));
}

TEST_F(Recorder, ChannelLifeIsRecorded) {
  start(1000);
  auto opened = run_awaitable(ctx_, transport_->open_hidpp_channel(mouse_info_));
  ASSERT_TRUE(opened && *opened);
  auto channel = *opened;
  hidpp::RequestHeader header{0xFF, 0x00, 0x1, channel->take_software_id()};
  ASSERT_TRUE(run_awaitable(ctx_, hidpp::v20::request(channel, header, std::array<std::uint8_t, 3>{0, 0, 7}, true)));
  // Both shared handles have to go, the copy and the one inside the result, before the channel can
  // close and its last event be recorded.
  channel.reset();
  opened->reset();
  const auto got = drain(*events_);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.front().kind, Kind::ChannelOpenBegun);
  EXPECT_EQ(got[1].kind, Kind::ChannelOpenEnded);
  const auto& outcome = std::get<ChannelOpenOutcome>(got[1].payload);
  EXPECT_EQ(outcome.kind, ChannelOpenOutcome::Kind::Opened);
  EXPECT_EQ(outcome.support, (hidpp::channel::ReportSupport{true, true}));
  EXPECT_EQ(got.back().kind, Kind::ChannelClosed);
  bool outgoing = false;
  // Skips the two open events at the front and the close at the back. With six events it looks at
  // indices 2 to 4, and each must be traffic.
  for (std::size_t i = 2; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i].kind, Kind::ChannelTraffic);
    if (std::get<hidpp::channel::TrafficEvent>(got[i].payload).kind == hidpp::channel::traffic_kind::Outgoing) {
      outgoing = true;
    }
  }
  EXPECT_TRUE(outgoing);
  // One channel is one producer from open to close, and its events are numbered without gaps.
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].sequence, i + 1);
    EXPECT_EQ(got[i].producer, got[0].producer);
  }
  EXPECT_EQ(recorder_->active_producers(), 0u);
}

TEST(RecorderStates, RefusalsAndTexts) {
  EXPECT_EQ(NativeRecorder::create(0).error().to_string(), "native recorder capacity must be at least one event");
  HidDeviceInfo info;
  {
    auto created = NativeRecorder::create(10);
    created->recorder->close();
    auto r = created->recorder->register_producer(ProducerKind::Raw, info);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "native recorder is closed");
  }
  {
    auto created = NativeRecorder::create(10);
    // This copy keeps the recorder alive while the inner scope below destroys the receiving end.
    // Registration then fails because nobody is left to take the events, which is a different
    // error from a closed recorder.
    auto recorder = created->recorder;
    { auto gone = std::move(created->events); }
    auto r = recorder->register_producer(ProducerKind::Channel, info);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "native recorder worker stopped unexpectedly");
  }
  // These errors are built directly, as only their wording is checked here.
  EXPECT_EQ(RecorderError::worker_start("boom").to_string(), "could not start native recorder worker: boom");
  EXPECT_EQ(RecorderError::producers_active(2).to_string(), "native recorder finalized with 2 active producer(s)");
  EXPECT_EQ(RecorderError::worker_panicked().to_string(), "native recorder worker panicked");
  EXPECT_EQ(RecorderError::already_finalized().to_string(), "native recorder was already finalized");
}

}  // namespace
}  // namespace quillfen::hid::recording

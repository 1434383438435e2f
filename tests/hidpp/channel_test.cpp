/*
 * Drives a HID++ channel against scripted nodes: a test sends through the channel and checks what
 * arrives at the node's far end, or injects reports there and checks the listeners, the observer
 * and the captured log. make_rig builds channel, node and observer together, while tests that need
 * an unusual node pass their own device to open_channel. The reader works on a thread of its own,
 * so its effects are waited for before they are checked, and state shared with a listener is
 * atomic or locked. The teardown tests drop the last channel reference from different threads and
 * check that the device closes, and in what order.
 */
#include <gtest/gtest.h>

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "hidpp/channel.hpp"
#include "hidpp/channel/internals.hpp"
#include "log/capture.hpp"
#include "support.hpp"

namespace quillfen::hidpp::channel {
namespace {

using namespace std::chrono_literals;
using namespace quillfen::hidpp::testing;

// The kinds a node takes decide what happens to a message. A short one is widened when only long
// reports are taken, but a long one does not fit a short report and is refused. Each case gets a
// fresh rig, so write counts and events start from nothing.
TEST(ChannelWrite, FramesEachKindAndAppliesTheReportKindRule) {
  struct Case {
    const char* what;
    ReportSupport support;
    HidppMessage message;
    std::optional<std::vector<std::uint8_t>> written;  // none: refused
  };
  // Nineteen payload bytes, 0x40 to 0x52, make a 20-byte frame once the report id 0x11 is in
  // front. No two are equal, so a shifted or swapped byte fails the comparison.
  std::array<std::uint8_t, 19> long_bytes{};
  for (std::size_t i = 0; i < long_bytes.size(); ++i) long_bytes[i] = static_cast<std::uint8_t>(0x40 + i);
  std::vector<std::uint8_t> long_frame{0x11};
  long_frame.insert(long_frame.end(), long_bytes.begin(), long_bytes.end());
  // The widened form keeps the six payload bytes in place, changes the id from 0x10 to 0x11 and
  // fills the remaining 13 bytes with zeros, up to 20.
  std::vector<std::uint8_t> widened{0x11, 0xFF, 0x00, 0x1A, 0x01, 0x02, 0x03};
  widened.resize(20, 0);

  const std::vector<Case> cases = {
      {"short on both", {true, true}, short_of({0xFF, 0x00, 0x1A, 0x00, 0x00, 0x00}),
       std::vector<std::uint8_t>{0x10, 0xFF, 0x00, 0x1A, 0x00, 0x00, 0x00}},
      {"long on both", {true, true}, HidppMessage::make_long(long_bytes), long_frame},
      {"short on long-only", {false, true}, short_of({0xFF, 0x00, 0x1A, 0x01, 0x02, 0x03}), widened},
      {"long on short-only", {true, false}, HidppMessage::make_long(long_bytes), std::nullopt},
  };
  for (const auto& c : cases) {
    RigOptions options;
    options.device.support = c.support;
    auto rig = make_rig(std::make_shared<ScriptedModel>(), options);
    asio::io_context ctx;
    auto sent = run(ctx, rig.channel->send(c.message));
    // A refusal comes before both the node and the observer are reached, so neither has anything
    // to show.
    if (!c.written) {
      ASSERT_FALSE(sent) << c.what;
      EXPECT_EQ(sent.error().debug(), "MessageTypeNotSupported");
      EXPECT_EQ(rig.device->writes.load(), 0) << c.what;
      EXPECT_TRUE(rig.observer->events().empty()) << c.what;
      continue;
    }
    ASSERT_TRUE(sent) << c.what;
    // The wait also protects the at(0) below, which would throw if nothing had arrived yet.
    ASSERT_TRUE(rig.node->wait_received(1)) << c.what;
    EXPECT_EQ(rig.node->received().at(0), *c.written) << c.what;
    const auto out = rig.observer->of_kind(traffic_kind::Outgoing);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].len, c.written->size());
    // A plain send expects no answer, so its observation has no request id to pair with one.
    EXPECT_FALSE(out[0].request_id.has_value());
    // Only the first len bytes of raw belong to the frame, so the comparison runs over the written
    // length and not over the whole buffer.
    EXPECT_TRUE(std::equal(c.written->begin(), c.written->end(), out[0].raw.begin()));
  }
}

// An Outgoing event stands for an attempt, not for a success: the observer gets one although the
// node fails the write and the caller receives the node's error.
TEST(ChannelWrite, FailedWriteIsStillObservedThenReported) {
  auto rig = make_rig(std::make_shared<ScriptedModel>());
  rig.device->fail_writes = true;
  asio::io_context ctx;
  auto sent = run(ctx, rig.channel->send(short_of({0xFF, 0x81, 0x02})));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), Error::Kind::Implementation);
  EXPECT_EQ(sent.error().debug(), "Implementation(Os { code: 19 })");
  EXPECT_EQ(rig.observer->of_kind(traffic_kind::Outgoing).size(), 1u);
}

// Raw reports may be 1 to 64 bytes long; 0 and 65 are refused before any write or observation. A
// node that takes only part is not an error: with a limit of 50, a 64-byte report returns 50.
TEST(ChannelRawWrite, WritesAnyReportAsItIsAndCountsTheBytes) {
  struct Case {
    const char* what;
    std::size_t len;
    std::size_t accept_limit;  // 0: the node takes everything
    std::optional<std::size_t> written;  // none: refused for its length
  };
  const Case cases[] = {
      {"one byte", 1, 0, 1},
      {"64-byte lighting report", 64, 0, 64},
      {"node takes part", 64, 50, 50},
      {"empty", 0, 0, std::nullopt},
      {"too long", 65, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto rig = make_rig(std::make_shared<ScriptedModel>());
    rig.device->raw_accept_limit = c.accept_limit;
    std::vector<std::uint8_t> report(c.len);
    // The first byte is 0x12, which is neither HID++ report id (0x10 or 0x11), so these cases show
    // that the raw path does not insist on HID++ framing.
    for (std::size_t i = 0; i < c.len; ++i) report[i] = static_cast<std::uint8_t>(0x12 + i);
    asio::io_context ctx;
    auto written = run(ctx, rig.channel->write_raw_report(report));
    if (!c.written) {
      ASSERT_FALSE(written) << c.what;
      EXPECT_EQ(written.error().debug(), fmt::format("InvalidRawReportLength({})", c.len)) << c.what;
      EXPECT_EQ(rig.device->writes.load(), 0) << c.what;
      EXPECT_TRUE(rig.observer->events().empty()) << c.what;
      continue;
    }
    // The streamed error() is evaluated only when the assertion fails. That matters because
    // calling error() on an expected that holds a value is undefined behaviour.
    ASSERT_TRUE(written) << c.what << ": " << written.error().debug();
    EXPECT_EQ(*written, *c.written) << c.what;
    ASSERT_TRUE(rig.node->wait_received(1)) << c.what;
    // After a partial write the far end holds just the leading bytes, for example the first 50 of
    // 64.
    EXPECT_EQ(rig.node->received().at(0), std::vector<std::uint8_t>(report.begin(), report.begin() + static_cast<std::ptrdiff_t>(*c.written))) << c.what;
    const auto out = rig.observer->of_kind(traffic_kind::Outgoing);
    ASSERT_EQ(out.size(), 1u) << c.what;
    // The observer records the length that was asked for, so the partial case shows 64 here while
    // the caller got 50.
    EXPECT_EQ(out[0].len, c.len) << c.what;
    EXPECT_FALSE(out[0].request_id.has_value()) << c.what;
  }
}

TEST(ChannelRawWrite, FailedRawWriteCarriesTheNodeError) {
  auto rig = make_rig(std::make_shared<ScriptedModel>());
  rig.device->fail_writes = true;
  asio::io_context ctx;
  auto written = run(ctx, rig.channel->write_raw_report(std::vector<std::uint8_t>(64, 0x12)));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().debug(), "Implementation(Os { code: 19 })");
}

// A report counts as HID++ only if id and length agree: 0x10 with 7 bytes, 0x11 with 20. A known
// id with the wrong length is dropped as HID++, another id as foreign, and an empty report, which
// has no id at all, is dropped as HID++ too.
TEST(ChannelReader, DropsWhatIsNotHidppAndObservesIt) {
  struct Case {
    std::vector<std::uint8_t> report;
    std::uint8_t kind;
    bool foreign;
  };
  std::vector<std::uint8_t> long_with_short_id(20, 0);
  long_with_short_id[0] = 0x10;
  // A device-paired report, which a Unifying receiver in DJ mode sends beside
  // HID++ whenever the kernel asks for its devices.
  std::vector<std::uint8_t> dj_paired(15, 0);
  dj_paired[0] = 0x20;
  dj_paired[1] = 0x01;
  dj_paired[2] = 0x41;
  dj_paired[4] = 0x34;
  dj_paired[5] = 0xB0;
  dj_paired[6] = 0x04;
  const std::vector<Case> cases = {
      {long_with_short_id, traffic_kind::DroppedHidpp, false},
      {{0x11, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00}, traffic_kind::DroppedHidpp, false},
      {{0x20, 0x01, 0x02, 0x03}, traffic_kind::DroppedForeign, true},
      {dj_paired, traffic_kind::DroppedForeign, true},
      {{}, traffic_kind::DroppedHidpp, false},
  };
  for (const auto& c : cases) {
    // Declared before the rig, so it is destroyed after it and is still in place while the rig
    // goes away.
    log::ScopedCapture cap;
    auto rig = make_rig(std::make_shared<ScriptedModel>());
    std::atomic<int> heard{0};
    // The registration is declared after the counter that the listener captures by reference. It
    // is therefore destroyed first, before the counter goes out of scope.
    auto registration = rig.channel->add_listener(make_listener([&](const HidppMessage&, bool) { ++heard; }));
    rig.node->inject(c.report);
    // A HID++ report behind it shows the reader has handled the first one.
    rig.node->inject({0x10, 0x01, 0x41, 0x00, 0x00, 0x00, 0x00});
    // Reports are handled in order, so once the second one is seen as Incoming, the drop event and
    // the log line of the first already exist and can be checked without another wait.
    ASSERT_TRUE(rig.observer->wait_for([](auto& evs) {
      return std::any_of(evs.begin(), evs.end(), [](auto& e) { return e.kind == traffic_kind::Incoming; });
    }));
    const auto dropped = rig.observer->of_kind(c.kind);
    ASSERT_EQ(dropped.size(), 1u) << c.report.size();
    EXPECT_EQ(dropped[0].len, c.report.size());
    EXPECT_TRUE(std::equal(c.report.begin(), c.report.end(), dropped[0].raw.begin()));
    const auto logged = cap.find("report not HID++ — dropped", "hidpp::channel");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(log::to_text(*logged[0].field("len")), std::to_string(c.report.size()));
    EXPECT_EQ(log::to_text(*logged[0].field("foreign")), c.foreign ? "true" : "false");
    ASSERT_TRUE(eventually([&] { return heard.load() == 1; }));  // only the HID++ report
  }
}

// With no request pending, a valid report matches nothing: it goes to the listeners with the
// answered flag false and to the observer without a request id.
TEST(ChannelReader, UnsolicitedReportReachesListenersAndTheObserver) {
  log::ScopedCapture cap;
  auto rig = make_rig(std::make_shared<ScriptedModel>());
  std::mutex mutex;
  std::vector<std::pair<HidppMessage, bool>> heard;
  auto registration = rig.channel->add_listener(make_listener([&](const HidppMessage& m, bool answered) {
    std::lock_guard lock(mutex);
    heard.emplace_back(m, answered);
  }));
  EXPECT_EQ(registration.id(), 1u);  // the first listener id of a channel
  rig.node->inject({0x10, 0x02, 0x41, 0x0C, 0x61, 0x2B, 0x40});
  // The predicate takes the same mutex as the listener, because the reader thread may be growing
  // the vector while this thread polls its size.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return heard.size() == 1;
  }));
  EXPECT_EQ(heard[0].first, message_of({0x10, 0x02, 0x41, 0x0C, 0x61, 0x2B, 0x40}));
  EXPECT_FALSE(heard[0].second);

  const auto in = rig.observer->of_kind(traffic_kind::Incoming);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].len, 7u);
  EXPECT_FALSE(in[0].request_id.has_value());
  // The bytes of raw behind the 7-byte report must be zero, so nothing left over from elsewhere is
  // passed to the observer.
  for (std::size_t i = 7; i < in[0].raw.size(); ++i) EXPECT_EQ(in[0].raw[i], 0) << i;

  const auto logged = cap.find("raw report received", "hidpp::channel");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(log::to_text(*logged[0].field("matched")), "false");
  EXPECT_EQ(log::to_text(*logged[0].field("stale")), "false");
  EXPECT_EQ(log::to_text(*logged[0].field("pending_count")), "0");
  // The payload is logged in decimal: 0x41 appears as 65 and 0x2B as 43.
  EXPECT_EQ(log::to_text(*logged[0].field("payload")), "[16, 2, 65, 12, 97, 43, 64]");

  // Dropping the registration stops delivery.
  registration = ListenerRegistration();
  rig.node->inject({0x10, 0x02, 0x41, 0x0C, 0x61, 0x2B, 0x40});
  // The observer does not depend on the registration, so its second Incoming event marks the
  // arrival of a report that the removed listener must not count.
  ASSERT_TRUE(eventually([&] { return rig.observer->of_kind(traffic_kind::Incoming).size() == 2; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(heard.size(), 1u);
}

// The log must not reveal the digits of a passkey. The first four bytes stay readable, enough to
// tell which notification it was, and every later byte shown is replaced by a star.
TEST(ChannelReader, PasskeyNotificationPayloadIsMasked) {
  log::ScopedCapture cap;
  auto rig = make_rig(std::make_shared<ScriptedModel>());
  std::vector<std::uint8_t> passkey{0x11, 0xFF, 0x4D, 0x00, '1', '2', '3', '4', '5', '6', 1, 2, 3, 4, 5, 6};
  passkey.resize(20, 0);
  rig.node->inject(passkey);
  ASSERT_TRUE(eventually([&] { return cap.count("raw report received") == 1; }));
  const auto payload = log::to_text(*cap.find("raw report received")[0].field("payload"));
  EXPECT_EQ(payload, "[17, 255, 77, 0, *, *, *, *, *, *, *, *, *, *, *, *]");
  // 49 is the decimal code of the character '1', the first digit, so finding it would mean that a
  // digit had leaked.
  EXPECT_EQ(payload.find("49"), std::string::npos);
}

// An exception from the observer costs only that observation. Three reports still reach the
// listener and leave three log lines; the send afterwards succeeds and adds the fourth.
TEST(ChannelReader, FaultingObserverNeverStopsTheReader) {
  log::ScopedCapture cap;
  auto rig = make_rig(std::make_shared<ScriptedModel>());
  rig.observer->throw_always = true;
  std::atomic<int> heard{0};
  auto registration = rig.channel->add_listener(make_listener([&](const HidppMessage&, bool) { ++heard; }));
  for (int i = 0; i < 3; ++i) rig.node->inject({0x10, 0x01, 0x41, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(i)});
  ASSERT_TRUE(eventually([&] { return heard.load() == 3; }));
  // Checked without a wait, so this relies on the observer being told of a report before the
  // listeners are.
  EXPECT_EQ(cap.count("channel observer panicked — observation ignored", "hidpp::channel::observation"), 3u);
  // Writes go on too.
  asio::io_context ctx;
  EXPECT_TRUE(run(ctx, rig.channel->send(short_of({0xFF, 0x81, 0x02}))));
  EXPECT_EQ(cap.count("channel observer panicked — observation ignored"), 4u);
}

// A lease guard that records what it saw when it was released.
struct RecordingLease {
  std::shared_ptr<SocketDevice::Controls> device;
  std::shared_ptr<std::atomic<int>> released;  // 1: released after the device was closed, 2: before
  // Moving a shared_ptr leaves the source null. A lease that was moved from therefore records
  // nothing when it is destroyed, and just the final owner writes to released. Without that, the
  // temporary passed to LeaseGuard would record a release at once.
  RecordingLease(std::shared_ptr<SocketDevice::Controls> d, std::shared_ptr<std::atomic<int>> r)
      : device(std::move(d)), released(std::move(r)) {}
  RecordingLease(RecordingLease&& o) noexcept = default;
  ~RecordingLease() {
    if (released) *released = device->closed ? 1 : 2;
  }
};

// The lease has to be the last thing to go: if it were released while the device was still open,
// the software id could be taken by someone else while this channel could still use it.
TEST(ChannelTeardown, LeaseOutlivesTheReaderAndTheDevice) {
  auto rig = make_rig(std::make_shared<ScriptedModel>());
  auto released = std::make_shared<std::atomic<int>>(0);
  // Still unshared in real use; here the test holds the only reference.
  rig.channel->set_software_id_mode(SoftwareIdMode::leased(7, LeaseGuard(RecordingLease(rig.device, released))));
  EXPECT_EQ(rig.channel->take_software_id(), 7);
  // Teardown on a thread other than the reader is complete when reset returns, so the checks that
  // follow need no wait.
  rig.channel.reset();
  EXPECT_TRUE(rig.device->closed.load());
  EXPECT_EQ(released->load(), 1);
}

// A thread cannot join itself, so a teardown that starts on the reader thread cannot wait for the
// reader in the usual way. The order must still hold: device closed first, lease released after.
TEST(ChannelTeardown, LastReferenceReleasedByAListenerOnTheReaderThread) {
  auto rig = make_rig(std::make_shared<ScriptedModel>());
  auto released = std::make_shared<std::atomic<int>>(0);
  rig.channel->set_software_id_mode(SoftwareIdMode::leased(3, LeaseGuard(RecordingLease(rig.device, released))));

  // The listener holds the channel; dropping its hold on the reader thread
  // releases the last reference there.
  auto held = std::make_shared<std::shared_ptr<HidppChannel>>(rig.channel);
  std::atomic<bool> released_in_listener{false};
  auto registration = rig.channel->add_listener(make_listener([held, &released_in_listener](const HidppMessage&, bool) {
    if (*held) {
      held->reset();
      released_in_listener = true;
    }
  }));
  // Must come before the report is injected. Otherwise the rig would still own the channel and the
  // listener's reset would not release the last reference.
  rig.channel.reset();
  rig.node->inject({0x10, 0x01, 0x41, 0x00, 0x00, 0x00, 0x00});
  ASSERT_TRUE(eventually([&] { return released_in_listener.load(); }));
  // Polled because the teardown may finish after the listener has set its flag.
  ASSERT_TRUE(eventually([&] { return released->load() != 0; }));
  EXPECT_TRUE(rig.device->closed.load());
  EXPECT_EQ(released->load(), 1);
}

// The listener owns the channel and the channel keeps the listener, which makes a reference cycle.
// Dropping the registration is what breaks it.
TEST(ChannelTeardown, UnsubscribingAListenerThatHoldsTheLastReference) {
  auto rig = make_rig(std::make_shared<ScriptedModel>());
  std::atomic<int> heard{0};
  auto registration = rig.channel->add_listener(
      make_listener([keep = rig.channel, &heard](const HidppMessage&, bool) { ++heard; }));
  rig.channel.reset();
  // Reports keep flowing while the registration is dropped.
  for (int i = 0; i < 20; ++i) rig.node->inject({0x10, 0x01, 0x41, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(i)});
  // Waits for one delivery and not for all twenty, so that the registration can be dropped while
  // the reader is still busy.
  ASSERT_TRUE(eventually([&] { return heard.load() >= 1; }));
  registration = ListenerRegistration();  // tears the channel down on this thread
  EXPECT_TRUE(rig.device->closed.load());
}

// One latch tells the test that the reader is inside the listener, the other holds it there, which
// fixes the moment at which teardown begins.
TEST(ChannelTeardown, WaitsForTheReaderToFinishTheReportInHand) {
  auto rig = make_rig(std::make_shared<ScriptedModel>());
  std::latch entered(1);
  std::latch proceed(1);
  std::atomic<bool> listener_done{false};
  auto registration = rig.channel->add_listener(make_listener([&](const HidppMessage&, bool) {
    entered.count_down();
    proceed.wait();
    listener_done = true;
  }));
  rig.node->inject({0x10, 0x01, 0x41, 0x00, 0x00, 0x00, 0x00});
  entered.wait();
  std::atomic<bool> torn_down{false};
  // The reset blocks until the reader is done, and the reader waits for proceed, which this thread
  // counts down. Resetting the channel here directly would deadlock.
  std::thread releaser([&] {
    rig.channel.reset();
    torn_down = true;
  });
  // Gives a teardown that fails to wait the time to finish wrongly and set torn_down.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(torn_down.load());
  proceed.count_down();
  releaser.join();
  EXPECT_TRUE(listener_done.load());
  EXPECT_TRUE(rig.device->closed.load());
}

// A node whose descriptor is always readable and whose reads always fail.
class FailingReadDevice final : public RawHidDevice {
 public:
  explicit FailingReadDevice(std::shared_ptr<std::atomic<int>> reads, bool hang_up)
      : reads_(std::move(reads)) {
    if (hang_up) {
      auto [a, b] = socket_pair();
      fd_ = std::move(a);  // the peer end closes here: the socket reports POLLHUP
    } else {
      // The counter starts at 1 and read() below does not touch the descriptor, so it is not
      // drained and poll keeps returning at once.
      fd_ = emu::UniqueFd(::eventfd(1, EFD_CLOEXEC));  // readable forever
    }
  }
  std::uint16_t vendor_id() const noexcept override { return 0x046D; }
  std::uint16_t product_id() const noexcept override { return 0xC52B; }
  std::expected<void, RawErrorPtr> write(std::span<const std::uint8_t>) override { return {}; }
  std::expected<ReadOutcome, RawErrorPtr> read(std::span<std::uint8_t>) override {
    ++*reads_;
    return std::unexpected(make_raw_error("Os { code: 5 }", "Input/output error"));
  }
  int poll_fd() const noexcept override { return fd_.get(); }
  bool connected() const noexcept override { return true; }
  std::optional<ReportSupport> report_support() const override { return ReportSupport{true, true}; }
  // The channel opens although this fails, because report_support() has already given the answer.
  std::expected<std::vector<std::uint8_t>, RawErrorPtr> read_report_descriptor() override {
    return std::unexpected(make_raw_error("x", "x"));
  }

 private:
  // Shared with the test, which goes on reading the count after the channel has destroyed the
  // device.
  std::shared_ptr<std::atomic<int>> reads_;
  emu::UniqueFd fd_;
};

// A failed read does not end the reader: it logs the error and tries again, here at least three
// times. Since the descriptor stays readable, the reader is never idle when the shutdown request
// comes.
TEST(ChannelReader, ReadErrorsAreLoggedAndShutdownStillEndsTheReader) {
  log::ScopedCapture cap;
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto opened = open_channel(std::make_unique<FailingReadDevice>(reads, false));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(eventually([&] { return reads->load() >= 3; }));
  opened->reset();  // joins the reader
  // Taken after the join, so any later increase would mean that a reader is still running.
  const int after = reads->load();
  EXPECT_GE(cap.count("read_report error", "hidpp::channel"), 3u);
  const auto logged = cap.find("read_report error");
  EXPECT_EQ(log::to_text(*logged.at(0).field("error")), "Os { code: 5 }");
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(reads->load(), after);
}

// POLLHUP is reported even when it was not asked for, and on every poll, so a node left in the set
// would keep the reader spinning. One failed read is expected, then no more, unlike the readable
// node above whose reads are retried.
TEST(ChannelReader, NodeReportingAnErrorOnEveryPollLeavesThePollSet) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto opened = open_channel(std::make_unique<FailingReadDevice>(reads, true));
  ASSERT_TRUE(opened);
  ASSERT_TRUE(eventually([&] { return reads->load() >= 1; }));
  std::this_thread::sleep_for(50ms);  // a spinning reader would read again meanwhile
  EXPECT_EQ(reads->load(), 1);
  opened->reset();
}

TEST(ChannelReader, DisconnectedNodeIdlesUntilTeardown) {
  auto [ours, theirs] = socket_pair();
  auto device = std::make_unique<SocketDevice>(std::move(ours));
  // Taken before the device is moved into the channel, and used after the device is gone.
  auto controls = device->controls();
  // The channel owns the device from here on, so this pointer is valid only until the channel is
  // reset.
  auto* raw = device.get();
  auto opened = open_channel(std::move(device));
  ASSERT_TRUE(opened);
  theirs.reset();
  ASSERT_TRUE(eventually([&] { return !raw->connected(); }));
  std::this_thread::sleep_for(20ms);
  // The single read is the one that found the peer closed; after it the reader must wait without
  // polling the dead node again.
  EXPECT_EQ(controls->reads.load(), 1);
  opened->reset();
  EXPECT_TRUE(controls->closed.load());
}

// The node's loss is the channel's signal to its listeners: it releases them
// (a queue a listener feeds closes), and refuses new ones.
TEST(ChannelReader, LostNodeReleasesEveryListener) {
  auto [ours, theirs] = socket_pair();
  auto opened = open_channel(std::make_unique<SocketDevice>(std::move(ours)));
  ASSERT_TRUE(opened);
  std::shared_ptr<HidppChannel> channel = std::move(*opened);
  auto held = std::make_shared<int>(0);
  std::weak_ptr<int> alive = held;
  auto registration = channel->add_listener(make_listener([held](const HidppMessage&, bool) {}));
  // Leaves the copy inside the listener as the only owner, so the weak pointer expires exactly
  // when the channel lets the listener go.
  held.reset();
  theirs.reset();
  ASSERT_TRUE(eventually([&] { return alive.expired(); }));
  auto late = make_listener([](const HidppMessage&, bool) {});
  using Internals = HidppChannel::Internals;
  // Getting the same listener back means that it was not stored, which the empty list below
  // confirms.
  EXPECT_EQ(insert_listener(*Internals::listeners(*channel), Internals::take_listener_id(*channel), late), late);
  EXPECT_TRUE(Internals::listeners(*channel)->listeners.empty());
}

// A report descriptor with one vendor collection per (usage, report id).
std::vector<std::uint8_t> vendor_descriptor(std::uint16_t page, std::initializer_list<std::pair<std::uint8_t, std::uint8_t>> usage_and_id) {
  std::vector<std::uint8_t> d;
  for (auto [usage, id] : usage_and_id) {
    // The count leaves out the report id: 6 gives the 7-byte short report and 19 the 20-byte long
    // one.
    const std::uint8_t count = id == 0x10 ? 6 : 19;
    const std::uint8_t items[] = {0x06, static_cast<std::uint8_t>(page & 0xFF), static_cast<std::uint8_t>(page >> 8),
                                  0x09, usage, 0xA1, 0x01, 0x85, id, 0x75, 0x08, 0x95, count,
                                  0x15, 0x00, 0x26, 0xFF, 0x00, 0x09, usage, 0x81, 0x00, 0x09, usage, 0x91, 0x00, 0xC0};
    for (const auto b : items) d.push_back(b);
  }
  return d;
}

// What the node can take is worked out from its descriptor, and the two kinds are found
// independently. A descriptor that parses but offers no usable collection gives HidppNotSupported,
// while one that cannot be parsed or read gives its own error.
TEST(ChannelOpen, ExaminesTheReportDescriptorWhenTheNodeCannotSay) {
  struct Case {
    const char* what;
    std::optional<std::vector<std::uint8_t>> descriptor;
    std::optional<ReportSupport> support;  // none: the open fails
    const char* error = "";
  };
  const std::vector<Case> cases = {
      {"emulator short and long", emu::report_descriptor_for(emu::HidppInterface::ShortAndLong), ReportSupport{true, true}},
      {"long only on 0xFF00", vendor_descriptor(0xFF00, {{0x02, 0x11}}), ReportSupport{false, true}},
      {"short only on 0xFF00", vendor_descriptor(0xFF00, {{0x01, 0x10}}), ReportSupport{true, false}},
      {"another vendor page", emu::report_descriptor_for(emu::HidppInterface::LongOnly), std::nullopt,
       "HidppNotSupported"},
      {"empty", std::vector<std::uint8_t>{}, std::nullopt,
       "ReportDescriptor(InvalidData { offset: 0, message: \"Empty report descriptor\" })"},
      {"truncated item", std::vector<std::uint8_t>{0x06, 0x00}, std::nullopt, "ReportDescriptor(OutOfBounds)"},
      {"unreadable", std::nullopt, std::nullopt, "Implementation(DescriptorUnavailable)"},
  };
  for (const auto& c : cases) {
    auto [ours, theirs] = socket_pair();
    SocketDevice::Options options;
    options.support = std::nullopt;
    // No value means that reading the descriptor fails, whereas an empty vector is read
    // successfully and then rejected by the parser at offset 0.
    options.descriptor = c.descriptor;
    auto opened = open_channel(std::make_unique<SocketDevice>(std::move(ours), options));
    if (!c.support) {
      ASSERT_FALSE(opened) << c.what;
      EXPECT_EQ(opened.error().debug(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(opened) << c.what << ": " << opened.error().debug();
    EXPECT_EQ((*opened)->short_supported(), c.support->short_supported) << c.what;
    EXPECT_EQ((*opened)->long_supported(), c.support->long_supported) << c.what;
  }
}

// A node that does answer, but with neither kind, is refused just like one whose descriptor has no
// HID++ collection. The failed open must also close the device, since the caller has already given
// it away.
TEST(ChannelOpen, NodeWithNoHidppReportKindIsRefused) {
  auto [ours, theirs] = socket_pair();
  SocketDevice::Options options;
  options.support = ReportSupport{false, false};
  auto device = std::make_unique<SocketDevice>(std::move(ours), options);
  auto controls = device->controls();
  auto opened = open_channel(std::move(device));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().debug(), "HidppNotSupported");
  EXPECT_TRUE(controls->closed.load());
}

// Request ids start at 1 and go up by one each time one is taken, while a new channel's software
// id is fixed at 2.
TEST(ChannelOpen, StartsFixedWithIdTwoAndCopiesTheIds) {
  auto rig = make_rig(std::make_shared<ScriptedModel>());
  EXPECT_EQ(rig.channel->software_id_kind(), SoftwareIdMode::Kind::Fixed);
  EXPECT_EQ(rig.channel->take_software_id(), 2);  // never the kernel's 1
  EXPECT_EQ(rig.channel->vendor_id(), 0x046D);
  EXPECT_EQ(rig.channel->product_id(), 0xC52B);
  EXPECT_EQ(rig.channel->take_request_id(), 1u);
  EXPECT_EQ(rig.channel->take_request_id(), 2u);
}

}  // namespace
}  // namespace quillfen::hidpp::channel

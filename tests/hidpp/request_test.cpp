/*
 * Drives single and paired requests through a channel attached to an emulated device and checks
 * both the result and what the channel leaves behind. Each request goes through ask, which accepts
 * any report with the same header as its reply; the device's script, when it has one, turns the
 * written bytes into that reply. Tests then compare the returned value with the captured log, the
 * observer's traffic events and the table of parked headers. Tests needing one request at a time
 * use run on an io_context, while those that act during a request, or overlap two, spawn it on a
 * Loop. Log capture starts before the rig exists, and a fresh channel numbers its requests from 1.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "hidpp/channel.hpp"
#include "hidpp/channel/internals.hpp"
#include "log/capture.hpp"
#include "support.hpp"

namespace quillfen::hidpp::channel {
namespace {

using namespace std::chrono_literals;
using namespace quillfen::hidpp::testing;
using Clock = std::chrono::steady_clock;

using testing::short_of;

// Matches any report with the request's three header bytes.
pending::ReplyMatcher same_header(const HidppMessage& request) {
  // The header is captured by value, so the matcher stays valid after the request it was built
  // from is gone.
  return [h = request.header()](const HidppMessage& m) { return m.header() == h; };
}

// Channel and request are taken by value so they live in the coroutine frame. Callers pass
// temporaries, and a spawned coroutine can outlive the expression that created it.
asio::awaitable<std::expected<HidppMessage, Error>> ask(std::shared_ptr<HidppChannel> channel, HidppMessage request,
                                                        bool idempotent = false) {
  auto matcher = same_header(request);
  co_return co_await HidppChannel::request(std::move(channel), request, std::move(matcher), idempotent);
}

// Answers every request with its header and p0 = 0x5A, after `delay`.
ScriptedModel::Script answer_after(emu::Millis delay = emu::Millis{0}) {
  return [delay](std::span<const std::uint8_t> request, std::vector<emu::Outgoing>& out) {
    // Starting from a copy keeps the report id, header and length, so same_header accepts the
    // reply. Byte 0 is the report id, bytes 1 to 3 the header and byte 4 is p0, so a request needs
    // at least five bytes.
    emu::Report reply(request.begin(), request.end());
    reply[4] = 0x5A;
    out.push_back({reply, delay});
  };
}

TEST(Request, AnsweredRequestIsLoggedAndObservedUnderOneId) {
  log::ScopedCapture cap;
  asio::io_context io;
  auto rig = make_rig(std::make_shared<ScriptedModel>(answer_after(40ms)));
  auto reply = run(io, ask(rig.channel, short_of({0xFF, 0x81, 0x02})));
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ(*reply, message_of({0x10, 0xFF, 0x81, 0x02, 0x5A, 0x00, 0x00}));

  const auto events = cap.events();
  const auto req = std::find_if(events.begin(), events.end(), [](auto& e) { return e.message == "hidpp request"; });
  const auto resp = std::find_if(events.begin(), events.end(), [](auto& e) { return e.message == "hidpp response"; });
  ASSERT_NE(req, events.end());
  ASSERT_NE(resp, events.end());
  // Captured events keep their order, so the distance from the start shows the request was logged
  // before the response.
  EXPECT_LT(req - events.begin(), resp - events.begin());
  EXPECT_EQ(req->target, "hidpp::channel");
  // Fields are logged in decimal: header bytes 0xFF, 0x81 and 0x02 come out as 255, 129 and 2.
  EXPECT_EQ(log::to_text(*req->field("dev")), "255");
  EXPECT_EQ(log::to_text(*req->field("feat")), "129");
  EXPECT_EQ(log::to_text(*req->field("func")), "2");
  EXPECT_EQ(resp->target, "hidpp::channel::pending");
  EXPECT_EQ(log::to_text(*resp->field("dev")), "255");

  // Waits for the outgoing, incoming and outcome events before sorting them by kind, so the size
  // checks below don't depend on when each event reaches the observer.
  ASSERT_TRUE(rig.observer->wait_for([](auto& evs) { return evs.size() >= 3; }));
  const auto out = rig.observer->of_kind(traffic_kind::Outgoing);
  const auto in = rig.observer->of_kind(traffic_kind::Incoming);
  const auto done = rig.observer->of_kind(traffic_kind::RequestOutcome);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(in.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(out[0].request_id, 1u);
  EXPECT_EQ(in[0].request_id, 1u);
  EXPECT_EQ(done[0].request_id, 1u);
  EXPECT_EQ(done[0].outcome, traffic_outcome::Response);

  // The reader logs after it has handed the reply over.
  ASSERT_TRUE(eventually([&] { return cap.count("raw report received") == 1; }));
  const auto raw = cap.find("raw report received");
  EXPECT_EQ(log::to_text(*raw[0].field("matched")), "true");
  // The count still includes the request this report answered, hence 1 and not 0.
  EXPECT_EQ(log::to_text(*raw[0].field("pending_count")), "1");
}

TEST(Request, ConsecutiveRequestsGetConsecutiveIds) {
  asio::io_context io;
  auto rig = make_rig(std::make_shared<ScriptedModel>(answer_after()));
  // Each run finishes before the next begins, and reg changes the third header byte, so no request
  // has to wait for an earlier one's header.
  for (std::uint8_t reg = 0; reg < 3; ++reg) ASSERT_TRUE(run(io, ask(rig.channel, short_of({0xFF, 0x81, reg}))));
  ASSERT_TRUE(rig.observer->wait_for([](auto& evs) {
    // Counts outcomes rather than all events, because each request also produces outgoing and
    // incoming events.
    return std::count_if(evs.begin(), evs.end(), [](auto& e) { return e.kind == traffic_kind::RequestOutcome; }) == 3;
  }));
  const auto done = rig.observer->of_kind(traffic_kind::RequestOutcome);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(done[i].request_id, i + 1);
}

TEST(Request, UnansweredRequestTimesOutAndParksItsHeader) {
  log::ScopedCapture cap;
  asio::io_context io;
  RigOptions options;
  options.timings = short_timings();
  // Without a script the model answers nothing, which is what forces the timeout.
  auto model = std::make_shared<ScriptedModel>();
  auto rig = make_rig(model, options);
  const auto request = short_of({0xFF, 0x81, 0x02});

  const auto started = Clock::now();
  auto reply = run(io, ask(rig.channel, request));
  const auto timed_out = Clock::now();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().debug(), "Timeout");
  // Only the lower bound is checked, since a busy machine can make the wait longer.
  EXPECT_GE(timed_out - started, options.timings.reply_timeout);
  const auto no_response = cap.find("hidpp no response", "hidpp::channel::pending");
  ASSERT_EQ(no_response.size(), 1u);
  EXPECT_EQ(log::to_text(*no_response[0].field("error")), "Timeout");

  // Read before the second request is sent: the entry's deadline is needed at the end of the test,
  // when the header has been freed.
  auto parked = HidppChannel::Internals::pending(*rig.channel)->parked();
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].owed, 1u);
  const auto done = rig.observer->of_kind(traffic_kind::RequestOutcome);
  ASSERT_EQ(done.size(), 1u);  // no abandoned event on top
  EXPECT_EQ(done[0].outcome, traffic_outcome::TimedOut);

  // The next request with that header waits out the parked entry, then has
  // the rest of its time for the reply.
  model->set_script(answer_after());
  auto second = run(io, ask(rig.channel, request));
  ASSERT_TRUE(second) << second.error().debug();
  // No late reply ever arrives here, so the deadline is the only thing that can free the header,
  // and the second request can't finish before it.
  EXPECT_GE(Clock::now(), parked[0].deadline);
  EXPECT_EQ(cap.count("hidpp request parked — replies with its header are still outstanding"), 1u);
}

TEST(Request, LateReplyIsStaleAndNeverAnswersTheNextRequest) {
  log::ScopedCapture cap;
  asio::io_context io;
  RigOptions options;
  options.timings = short_timings();
  options.timings.park_duration = 10s;  // the late reply, not the deadline, frees the header
  auto model = std::make_shared<ScriptedModel>();
  auto rig = make_rig(model, options);
  std::mutex mutex;
  std::vector<bool> answered_flags;
  // The listener and the polling below share answered_flags under the mutex, as the flags are
  // filled while the test is waiting.
  auto registration = rig.channel->add_listener(make_listener([&](const HidppMessage&, bool answered) {
    std::lock_guard lock(mutex);
    answered_flags.push_back(answered);
  }));
  const auto request = short_of({0xFF, 0x81, 0x02});
  ASSERT_FALSE(run(io, ask(rig.channel, request)));

  // The 0xEE parameters differ from the script's 0x5A, so the value check below reveals which of
  // the two reports was returned.
  rig.node->inject({0x10, 0xFF, 0x81, 0x02, 0xEE, 0xEE, 0xEE});  // the late reply
  model->set_script(answer_after());
  auto fresh = run(io, ask(rig.channel, request));
  ASSERT_TRUE(fresh) << fresh.error().debug();
  EXPECT_EQ(fresh->param(0), 0x5A);  // its own reply, not the late one

  ASSERT_TRUE(eventually([&] { return cap.count("raw report received") == 2; }));
  const auto raw = cap.find("raw report received");
  // The first report is the late one: it pays off the parked header and matches no request. The
  // second is the scripted answer.
  EXPECT_EQ(log::to_text(*raw[0].field("stale")), "true");
  EXPECT_EQ(log::to_text(*raw[0].field("matched")), "false");
  EXPECT_EQ(log::to_text(*raw[1].field("matched")), "true");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return answered_flags.size() == 2;
  }));
  // A stale report still reaches listeners, but flagged as unanswered.
  EXPECT_EQ(answered_flags, (std::vector<bool>{false, true}));
}

TEST(Request, FailedWriteEndsAtOnceAndParksTheHeader) {
  log::ScopedCapture cap;
  asio::io_context io;
  RigOptions options;
  options.timings.reply_timeout = 30s;  // must not be waited for
  auto rig = make_rig(std::make_shared<ScriptedModel>(), options);
  rig.device->fail_writes = true;
  auto reply = run(io, ask(rig.channel, short_of({0xFF, 0x80, 0x02})));
  ASSERT_FALSE(reply);
  // The write error is passed through as the result. Had the request gone on to wait for a reply,
  // the silent model would have led to a Timeout instead.
  EXPECT_EQ(reply.error().debug(), "Implementation(Os { code: 19 })");
  const auto logged = cap.find("hidpp no response");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(log::to_text(*logged[0].field("error")), "Implementation(Os { code: 19 })");
  const auto parked = HidppChannel::Internals::pending(*rig.channel)->parked();
  ASSERT_EQ(parked.size(), 1u);
  // A failed write counts as one reply owed, just as a timeout does, so the header is held back in
  // the same way.
  EXPECT_EQ(parked[0].owed, 1u);
  const auto done = rig.observer->of_kind(traffic_kind::RequestOutcome);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].outcome, traffic_outcome::ChannelError);
  // The outgoing event is reported even though the write failed; the outcome event is what tells
  // observers about the error.
  EXPECT_EQ(rig.observer->of_kind(traffic_kind::Outgoing).size(), 1u);
}

TEST(Request, UnsupportedReportKindEndsBeforeAnythingHappens) {
  log::ScopedCapture cap;
  asio::io_context io;
  RigOptions options;
  // The flags are short support, then long support, so this device takes short reports only.
  options.device.support = ReportSupport{true, false};
  auto rig = make_rig(std::make_shared<ScriptedModel>(answer_after()), options);
  std::array<std::uint8_t, 19> long_bytes{0xFF, 0x02, 0x1A};
  auto reply = run(io, ask(rig.channel, HidppMessage::make_long(long_bytes)));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().debug(), "MessageTypeNotSupported");
  EXPECT_TRUE(cap.events().empty());
  EXPECT_TRUE(rig.observer->events().empty());
  // Taking an id advances the counter, so this check must come after the request. Getting 1 proves
  // the rejected request used none.
  EXPECT_EQ(rig.channel->take_request_id(), 1u);  // no id was taken
}

TEST(Request, ShortRequestOnALongOnlyChannelGoesOutLong) {
  asio::io_context io;
  RigOptions options;
  options.device.support = ReportSupport{false, true};
  auto rig = make_rig(std::make_shared<ScriptedModel>(answer_after()), options);
  auto reply = run(io, ask(rig.channel, short_of({0xFF, 0x02, 0x1A, 0x01})));
  ASSERT_TRUE(reply) << reply.error().debug();
  // The script echoes the report it was given, so a widened request comes back as a long reply.
  EXPECT_TRUE(reply->is_long());
  const auto got = rig.node->received();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 20u);
  EXPECT_EQ(got[0][0], 0x11);
  EXPECT_EQ(got[0][4], 0x01);
  // A short report fills bytes 0 to 6. Widening it to 20 bytes leaves 7 to 19 as padding, which
  // must be zero.
  for (std::size_t i = 7; i < 20; ++i) EXPECT_EQ(got[0][i], 0) << i;
}

TEST(Request, DroppedRequestIsAbandonedAndItsLateReplyIsStale) {
  log::ScopedCapture cap;
  Loop loop;
  RigOptions options;
  options.timings.park_duration = 10s;
  auto rig = make_rig(std::make_shared<ScriptedModel>(), options);
  const auto request = short_of({0xFF, 0x81, 0x02});
  auto dropped = loop.spawn_cancellable(ask(rig.channel, request));
  // Cancelling only after the device has the report means a reply is really owed. An earlier
  // cancel would test a request that was never written.
  ASSERT_TRUE(rig.node->wait_received(1));
  loop.cancel(dropped);
  ASSERT_TRUE(ready(dropped.result));
  // Cancellation ends the coroutine with an exception, not with an Error inside the expected
  // value.
  EXPECT_ANY_THROW(dropped.result.get());

  ASSERT_TRUE(rig.observer->wait_for([](auto& evs) {
    return std::any_of(evs.begin(), evs.end(), [](auto& e) { return e.kind == traffic_kind::RequestOutcome; });
  }));
  const auto done = rig.observer->of_kind(traffic_kind::RequestOutcome);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].outcome, traffic_outcome::Abandoned);
  EXPECT_EQ(done[0].request_id, 1u);
  // An abandoned request logs neither ending, so the observer's outcome event is the only record
  // of it checked here.
  EXPECT_EQ(cap.count("hidpp no response"), 0u);
  EXPECT_EQ(cap.count("hidpp response"), 0u);
  ASSERT_EQ(HidppChannel::Internals::pending(*rig.channel)->parked().size(), 1u);

  rig.node->inject({0x10, 0xFF, 0x81, 0x02, 0x00, 0x00, 0x00});
  ASSERT_TRUE(eventually([&] { return cap.count("raw report received") == 1; }));
  EXPECT_EQ(log::to_text(*cap.find("raw report received")[0].field("stale")), "true");
  // One reply was owed, so this single stale report removes the entry, well ahead of the 10 s park
  // duration.
  EXPECT_TRUE(HidppChannel::Internals::pending(*rig.channel)->parked().empty());
}

TEST(Request, ClosedReplySlotGivesNoResponse) {
  log::ScopedCapture cap;
  Loop loop;
  auto rig = make_rig(std::make_shared<ScriptedModel>());
  auto pending = loop.spawn(ask(rig.channel, short_of({0xFF, 0x81, 0x02})));
  // The request must be registered and waiting before its slot can be closed under it.
  ASSERT_TRUE(rig.node->wait_received(1));
  // The argument 1 selects the first request on this fresh channel. Unlike cancelling the
  // coroutine, this leaves it running, so it returns an error instead of throwing.
  HidppChannel::Internals::pending(*rig.channel)->cancel(1);  // closes the slot under the waiting request
  ASSERT_TRUE(ready(pending));
  auto reply = pending.get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().debug(), "NoResponse");
  const auto logged = cap.find("hidpp no response");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(log::to_text(*logged[0].field("error")), "NoResponse");
  EXPECT_EQ(rig.observer->of_kind(traffic_kind::RequestOutcome).at(0).outcome, traffic_outcome::NoResponse);
}

TEST(Request, DistinctHeadersRunSideBySide) {
  // The device answers only once it holds both requests: serialised
  // requests would both time out.
  std::mutex mutex;
  std::vector<emu::Report> held;
  auto model = std::make_shared<ScriptedModel>([&](std::span<const std::uint8_t> request, std::vector<emu::Outgoing>& out) {
    std::lock_guard lock(mutex);
    held.emplace_back(request.begin(), request.end());
    // The first request gets no reply yet. When the second arrives, both are echoed, and each echo
    // carries its own request's header.
    if (held.size() < 2) return;
    for (auto& r : held) out.push_back({r, emu::Millis{0}});
    held.clear();
  });
  Loop loop;
  auto rig = make_rig(model);
  // The two requests differ only in the first header byte, which is enough for them not to block
  // each other.
  auto a = loop.spawn(ask(rig.channel, short_of({0x01, 0x05, 0x1A})));
  auto b = loop.spawn(ask(rig.channel, short_of({0x02, 0x05, 0x1A})));
  ASSERT_TRUE(ready(a));
  ASSERT_TRUE(ready(b));
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
}

TEST(Request, SameHeaderRequestsRunOneAfterTheOther) {
  log::ScopedCapture cap;
  Loop loop;
  std::mutex mutex;
  std::vector<Clock::time_point> received_at;
  const auto reply_delay = 30ms;
  auto answer = answer_after(reply_delay);
  auto model = std::make_shared<ScriptedModel>([&](std::span<const std::uint8_t> request, std::vector<emu::Outgoing>& out) {
    {
      std::lock_guard lock(mutex);
      received_at.push_back(Clock::now());
    }
    answer(request, out);
  });
  auto rig = make_rig(model);
  const auto request = short_of({0xFF, 0x81, 0x02});
  auto a = loop.spawn(ask(rig.channel, request));
  auto b = loop.spawn(ask(rig.channel, request));
  ASSERT_TRUE(ready(a));
  ASSERT_TRUE(ready(b));
  EXPECT_TRUE(a.get());
  EXPECT_TRUE(b.get());
  // Only the second request finds the header taken, so the message appears once.
  EXPECT_EQ(cap.count("hidpp request parked — same header in flight"), 1u);
  // The second was written only after the first one's reply had come.
  std::lock_guard lock(mutex);
  ASSERT_EQ(received_at.size(), 2u);
  // If the first report arrives at 0 ms, its reply leaves no sooner than 30 ms, so the second
  // report can't arrive before then. Overlapping writes would give a much smaller gap.
  EXPECT_GE(received_at[1] - received_at[0], reply_delay);
}

TEST(Request, ChannelWithoutObserverBehavesTheSame) {
  asio::io_context io;
  RigOptions options;
  // With observation off, the reply itself is the only thing left to check.
  options.observe = false;
  auto rig = make_rig(std::make_shared<ScriptedModel>(answer_after()), options);
  EXPECT_TRUE(run(io, ask(rig.channel, short_of({0xFF, 0x81, 0x02}))));
}

}  // namespace
}  // namespace quillfen::hidpp::channel

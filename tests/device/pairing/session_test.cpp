// Whole pairing sessions against emulated receivers over the real transport.
#include "device/pairing/session.hpp"

#include <gtest/gtest.h>

#include "device/inventory/lifecycle.hpp"
#include "device/pairing/fixture.hpp"
#include "device/pairing/registers.hpp"
#include "hid/transport/lock.hpp"
#include "log/capture.hpp"
#include "rt/timeout.hpp"

namespace quillfen::device::pairing {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using E = PairingEvent;

// Describes a keyboard ready to be discovered, at a fixed address. With auto_complete false the
// pairing stays open after the passkey request until the test finishes or fails it.
emulator::Discoverable keyboard_in_range(std::uint8_t auth_method, std::string passkey, bool auto_complete) {
  emulator::Discoverable d;
  d.address = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6};
  d.spec = emulator::presets::keyboard();
  d.spec.codename = "K850";
  d.auth_method = auth_method;
  d.passkey = std::move(passkey);
  d.auto_complete = auto_complete;
  return d;
}

// One bench per case: a session takes the first receiver that qualifies.
struct Rig : PairingBench {
  // The returned node is the one just served: the counter follows the order of bench.serve calls,
  // so mixing in direct calls before this one would make it point at another node.
  emulator::Node& serve_unifying() {
    unifying = emulator::Receiver::unifying();
    bench.serve(unifying);
    return bench.served(served++);
  }
  emulator::Node& serve_bolt() {
    bolt = emulator::Receiver::bolt();
    bench.serve(bolt);
    return bench.served(served++);
  }
  // A failed ASSERT leaves only this helper, not the calling test.
  void expect_started(Live& live) {
    auto e = next(live);
    ASSERT_TRUE(e);
    // Events are told apart by their variant index: 0 is Started, 1 DeviceDiscovered, 2
    // PasskeyRequested and 4 Failed.
    EXPECT_EQ(e->value.index(), 0u) << debug(*e);
  }
  void send(Live& live, SessionControl c) { live.control.send(std::move(c)); }

  std::shared_ptr<emulator::Receiver> unifying, bolt;
  std::size_t served = 0;
};

// Gives each TEST_F one rig. Table-driven tests use SessionCases instead and build a new rig for
// each row.
class Session : public ::testing::Test, public Rig {};

TEST_F(Session, UnifyingOpensItsLockAndReportsTheJoinedSlot) {
  auto& node = serve_unifying();
  auto live = start();
  expect_started(live);
  // Started is reported only after the lock is open, so the device may join as soon as the event
  // has been seen.
  EXPECT_TRUE(unifying->pairing_lock_open());
  ASSERT_TRUE(unifying->join_unifying(emulator::presets::keyboard()));
  auto e = next(live);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (E{E::Paired{1}}));
  EXPECT_TRUE(finish(live));
  EXPECT_FALSE(next(live));  // the queue is closed after the terminal event
  // No cancel write after a success, but the flags are reset.
  EXPECT_EQ(register_writes(node), (std::vector<Report>{kNotificationsOn, kOpenLock, kNotificationsOff}));
  // This receiver had no flags set to begin with. One that had some gets them back, as the last
  // test of these sessions checks.
  EXPECT_EQ(unifying->notification_flags(), (std::array<std::uint8_t, 3>{0, 0, 0}));
}

TEST(SessionCases, BoltDiscoversPairsAndAsksForThePasskeyInTheDevicesWay) {
  struct Case {
    std::uint8_t auth_method;
    Passkey passkey;
  };
  // The authentication method decides how the same passkey is presented: 0x01 asks for typed
  // digits, 0x00 for ten clicks derived from the number.
  const std::vector<Case> cases{
      {0x01, Passkey{Passkey::Digits{"123456"}}},
      {0x00, Passkey{Passkey::Clicks{"123456", click_marks("123456")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth_method);
    Rig r;
    auto& node = r.serve_bolt();
    // Not completed automatically, so the passkey request can be checked while the pairing is
    // still pending.
    r.bolt->add_discoverable(keyboard_in_range(c.auth_method, "123456", false));
    // Capturing starts before the session does, so the search for passkey digits below covers its
    // whole log.
    log::ScopedCapture capture;
    auto live = r.start();
    r.expect_started(live);
    auto found = r.next(live);
    ASSERT_TRUE(found && found->value.index() == 1);
    const auto device = std::get<E::DeviceDiscovered>(found->value).device;
    EXPECT_EQ(device, (DiscoveredDevice{"K850", {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6}, 1, c.auth_method}));

    // The device goes back exactly as it was reported; its address and authentication method are
    // what the pair request is built from.
    r.send(live, SessionControl{SessionControl::Pair{device}});
    auto asked = r.next(live);
    ASSERT_TRUE(asked);
    EXPECT_EQ(*asked, (E{E::PasskeyRequested{c.passkey}}));
    EXPECT_EQ(r.bolt->last_pair_request(),
              (emulator::PairRequest{device.address, c.auth_method, 20}));  // a keyboard's entropy
    ASSERT_TRUE(r.bolt->finish_bolt_pairing());
    auto paired = r.next(live);
    ASSERT_TRUE(paired);
    EXPECT_EQ(*paired, (E{E::Paired{1}}));
    EXPECT_TRUE(r.finish(live));
    const auto writes = register_writes(node);
    // Notifications on, discovery, the pair request and notifications off. The third was already
    // checked through last_pair_request, and a cancel after success would make a fifth.
    ASSERT_EQ(writes.size(), 4u);
    EXPECT_EQ(writes[1], kStartDiscovery);
    EXPECT_EQ(writes[3], kNotificationsOff);

    // The passkey notification's digits never reach a log.
    for (const auto& ev : capture.events()) {
      // The decimal byte values of the characters 1, 2 and 3, as they would appear if the raw
      // notification were printed as a list of bytes.
      for (const auto& f : ev.fields) EXPECT_EQ(log::to_text(f.value).find("49, 50, 51"), std::string::npos) << ev.message;
    }
    // Shows that notifications are traced at all; without such events the search above would prove
    // nothing.
    const auto traced = capture.find("pairing notification", kSessionTarget);
    EXPECT_FALSE(traced.empty());
  }
}

TEST(SessionCases, DiscoveryReportsADeviceOnceItsInformationAndNameAreIn) {
  struct Case {
    emulator::DiscoveryParts parts;
    bool reported;
  };
  // The first case also turns the order round, with the name ahead of the information, since the
  // session must join the parts however they arrive.
  for (const auto& c : {Case{emulator::DiscoveryParts::NameThenInfo, true}, Case{emulator::DiscoveryParts::InfoOnly, false}}) {
    Rig r;
    r.serve_bolt();
    auto live = r.start();
    r.expect_started(live);
    r.bolt->discover(keyboard_in_range(0x01, "1", true), c.parts);
    // A second device with both parts marks the end of the first's reports.
    auto later = keyboard_in_range(0x00, "1", true);
    // The address is what tells the two devices apart in the events, so one byte of it is changed.
    later.address[0] = 0xB1;
    r.bolt->discover(later);
    auto e = r.next(live);
    ASSERT_TRUE(e && e->value.index() == 1);
    const auto& first = std::get<E::DeviceDiscovered>(e->value).device;
    // With both parts in, the first device is reported before the second. With only its
    // information in, the first event must already be the second device's.
    if (c.reported) {
      EXPECT_EQ(first.address[0], 0xA1);
      e = r.next(live);
      ASSERT_TRUE(e && e->value.index() == 1);
      EXPECT_EQ(std::get<E::DeviceDiscovered>(e->value).device.address[0], 0xB1);
    } else {
      EXPECT_EQ(first.address[0], 0xB1);
    }
    // Nothing else would end the session before its 90 second deadline.
    r.send(live, SessionControl{SessionControl::Cancel{}});
    EXPECT_EQ(r.finish(live), Result(std::unexpected(PairingError(PairingError::Cancelled{}))));
  }
}

// A failing session undoes the phase it ended in, resets the flags and
// reports the error as its last event.
TEST(SessionCases, FailuresUndoTheirPhaseAndEndWithTheirError) {
  struct Case {
    std::string name;
    bool bolt;
    std::function<void(Rig&, Live&)> act;
    PairingError error;
    // The write expected just before the flags are reset, which shows which phase the session
    // believed it was in.
    Report undo;
  };
  // Brings a session into its pairing phase: it picks the discovered device and waits for the
  // passkey request, so that what follows must be undone by cancelling the pairing and not the
  // discovery.
  const auto pair_first = [](Rig& s, Live& live) {
    auto found = s.next(live);
    ASSERT_TRUE(found && found->value.index() == 1);
    s.send(live, SessionControl{SessionControl::Pair{std::get<E::DeviceDiscovered>(found->value).device}});
    auto asked = s.next(live);
    ASSERT_TRUE(asked && asked->value.index() == 2);
  };
  // The undo depends on the phase and not on the error: Unifying sessions close their lock, a
  // discovering Bolt session cancels discovery, and a pairing one cancels pairing. A lock that the
  // receiver closed by itself counts as a timeout, and is closed again all the same.
  const Case cases[] = {
      {"lock closed by the receiver", false, [](Rig& s, Live&) { s.unifying->expire_pairing(); },
       PairingError(PairingError::Timeout{}), kCloseLock},
      {"join refused", false, [](Rig& s, Live&) { s.unifying->refuse_unifying_join(0x06); },
       PairingError(PairingError::device(0x06)), kCloseLock},
      {"cancel while the lock is open", false,
       [](Rig& s, Live& live) { s.send(live, SessionControl{SessionControl::Cancel{}}); },
       PairingError(PairingError::Cancelled{}), kCloseLock},
      {"pair on Unifying", false,
       [](Rig& s, Live& live) { s.send(live, SessionControl{SessionControl::Pair{DiscoveredDevice{}}}); },
       PairingError(PairingError::UnsupportedCommand{}), kCloseLock},
      {"control queue closed", true, [](Rig&, Live& live) { live.control = rt::unbounded_mpsc<SessionControl>().first; },
       PairingError(PairingError::Cancelled{}), kCancelDiscovery},
      {"cancel during discovery", true,
       [](Rig& s, Live& live) { s.send(live, SessionControl{SessionControl::Cancel{}}); },
       PairingError(PairingError::Cancelled{}), kCancelDiscovery},
      {"cancel while pairing", true,
       [pair_first](Rig& s, Live& live) {
         pair_first(s, live);
         s.send(live, SessionControl{SessionControl::Cancel{}});
       },
       PairingError(PairingError::Cancelled{}), kCancelPairing},
      {"pairing result with an error code", true,
       [pair_first](Rig& s, Live& live) {
         pair_first(s, live);
         s.bolt->fail_bolt_pairing(0x05);
       },
       PairingError(PairingError::device(0x05)), kCancelPairing},
      {"passkey that is no number", true,
       [](Rig& s, Live&) {
         // A passkey notification whose text is 1A. It comes before any device was chosen, so the
         // session is still discovering and that is what it undoes.
         s.bench.served(s.served - 1).inject(Report{0x11, 0xFF, 0x4D, 0x00, '1', 'A', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                    0, 0, 0, 0});
       },
       PairingError(PairingError::MalformedNotification{kPasskeyDigits}), kCancelDiscovery},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto& node = c.bolt ? r.serve_bolt() : r.serve_unifying();
    if (c.bolt) r.bolt->add_discoverable(keyboard_in_range(0x01, "123456", false));
    auto live = r.start();
    r.expect_started(live);
    c.act(r, live);
    // Reads until the queue closes and keeps the last event, since a device may still be reported
    // before the failure.
    std::optional<E> last;
    while (auto e = r.next(live)) last = std::move(e);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, (E{E::Failed{c.error}}));
    EXPECT_EQ(r.finish(live), Result(std::unexpected(c.error)));
    const auto writes = register_writes(node);
    ASSERT_GE(writes.size(), 3u);
    // The undo goes out before the flags are reset; the size check above keeps this index in
    // range.
    EXPECT_EQ(writes[writes.size() - 2], c.undo);
    EXPECT_EQ(writes.back(), kNotificationsOff);
  }
}

TEST_F(Session, TheSessionDeadlineEndsAQuietSession) {
  auto& node = serve_bolt();
  // Has to precede start, which passes the timings to the session.
  timings.session = 200ms;
  auto live = start();
  expect_started(live);
  EXPECT_EQ(finish(live), Result(std::unexpected(PairingError(PairingError::Timeout{}))));
  const auto writes = register_writes(node);
  // A quiet session that runs out of time still cleans up in full: discovery is cancelled first,
  // then the flags are reset.
  EXPECT_EQ(writes, (std::vector<Report>{kNotificationsOn, kStartDiscovery, kCancelDiscovery, kNotificationsOff}));
}

TEST_F(Session, RefusedOpeningEndsWithTheRegisterError) {
  unifying = emulator::Receiver::unifying();
  // Makes the receiver refuse the write that turns notifications on, the first one a session
  // makes.
  unifying->configure([](emulator::ReceiverSpec& s) { s.refuse_notification_write = 0x03; });
  bench.serve(unifying);
  log::ScopedCapture capture;
  auto live = start();
  auto e = next(live);
  ASSERT_TRUE(e && e->value.index() == 4);  // no Started
  EXPECT_TRUE(std::get<E::Failed>(e->value).error.is<PairingError::Register>());
  // The flag reset is still sent after the refusal, as the next check shows, but only one warning
  // may be logged.
  EXPECT_EQ(capture.count("register write failed", device::pairing::registers::kTarget), 1u);
  EXPECT_EQ(register_writes(bench.served(0)).back(), kNotificationsOff);
}

TEST(SessionCases, ReceiverChoice) {
  struct Case {
    std::string name;
    bool unifying, bolt;
    std::optional<std::string> uid;
    bool found;
  };
  // A requested UID is compared without regard to letter case and rules out a Unifying receiver.
  // The third row serves both kinds and must pass over the Unifying one, although it was served
  // first.
  const std::vector<Case> cases{
      {"no receiver", false, false, std::nullopt, false},
      {"UID of a Unifying receiver", true, false, "12AB34CD", false},
      {"Bolt UID in another letter case", true, true, "emubolt000000001", true},
      {"another UID", false, true, "EMUBOLT000000002", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairingBench fresh;
    if (c.unifying) fresh.bench.serve(emulator::Receiver::unifying());
    if (c.bolt) fresh.bench.serve(emulator::Receiver::bolt());
    // A directly connected mouse is present in each case and must never be taken for a receiver.
    fresh.bench.serve(emulator::HidppDevice::direct(emulator::presets::wired_mouse()));
    auto live = fresh.start(c.uid);
    auto e = fresh.next(live);
    ASSERT_TRUE(e);
    if (!c.found) {
      EXPECT_EQ(*e, (E{E::Failed{PairingError::ReceiverNotFound{}}}));
      // The mouse is the last node, so the bound leaves it out: with one receiver there are two
      // nodes and only index 0 is checked.
      for (std::size_t i = 0; i + 1 < static_cast<std::size_t>(c.unifying + c.bolt + 1); ++i)
        EXPECT_TRUE(register_writes(fresh.bench.served(i)).empty());
      continue;
    }
    EXPECT_EQ(e->value.index(), 0u);
    // Node 1 because the Unifying receiver was served first; write 1 because write 0 turns the
    // notifications on.
    EXPECT_EQ(register_writes(fresh.bench.served(1))[1], kStartDiscovery);  // the Bolt one
    // Ends the running session, so its result below is an error even though the receiver was
    // found.
    live.control.send(SessionControl{SessionControl::Cancel{}});
    EXPECT_FALSE(fresh.finish(live));
  }
}

TEST_F(Session, BusyHostLockLeavesTheRegistersAlone) {
  auto& node = serve_unifying();
  // A separate transport lists the node, because the lock's key is made from the node id and must
  // be the one the session will use.
  auto nodes = kit::run_awaitable(ctx, transport()->enumerate_hidpp_nodes());
  ASSERT_EQ(nodes->size(), 1u);
  // Held until the end of the test, so the session finds the lock taken when it tries to open the
  // receiver.
  auto held = hid::transport::try_lock_file(hid::transport::node_lock_key((*nodes)[0].id));
  ASSERT_TRUE(std::holds_alternative<hid::transport::NodeLock>(held));
  auto live = start();
  auto e = next(live);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (E{E::Failed{PairingError::register_failed(std::string(kHostLockBusyText))}}));
  // Not even the flag reset is sent: whoever holds the lock may be in the middle of its own
  // register work.
  EXPECT_TRUE(register_writes(node).empty());
}

// An unplugged receiver ends the session at once instead of at its deadline.
TEST_F(Session, UnpluggedReceiverEndsTheSessionAtOnce) {
  auto& node = serve_unifying();
  auto live = start();
  expect_started(live);
  node.disconnect();  // reads now fail with EIO, writes with ENODEV
  const PairingError closed = PairingError::hid(std::string(kChannelClosedText));
  // The timings are left at their 90 second deadline, and the error must be the closed channel's,
  // not a timeout.
  EXPECT_EQ(finish(live), Result(std::unexpected(closed)));
}

// However a session ends, the receiver announces links afterwards as it did
// before: a paired mouse's sleep and wake reach the inventory's listener at
// once, with no probe turning the notifications on again. Flags it could
// not read are left as the inventory sets them.
TEST(SessionCases, TheReceiverGoesOnAnnouncingLinksAfterTheSession) {
  enum class End { Paired, Cancelled, TimedOut };
  using Flags = std::array<std::uint8_t, 3>;
  struct Case {
    const char* name;
    bool bolt;
    End end;
    // The flags set on the receiver before the session, and below those it must have afterwards.
    Flags before;
    bool read_refused;
    Flags after;
  };
  const Flags wireless{0x00, 0x01, 0x00};
  // The row with 0x10 shows that the earlier flags come back whole and not just the wireless one.
  // In the last row they cannot be read, so the session leaves the wireless flag on instead of the
  // zeros that were there.
  const Case cases[] = {
      {"Bolt, paired", true, End::Paired, wireless, false, wireless},
      {"Bolt, cancelled", true, End::Cancelled, wireless, false, wireless},
      {"Bolt, timed out", true, End::TimedOut, wireless, false, wireless},
      {"Unifying, paired, other flags kept", false, End::Paired, {0x10, 0x01, 0x00}, false, {0x10, 0x01, 0x00}},
      {"Unifying, cancelled", false, End::Cancelled, wireless, false, wireless},
      {"Unifying, timed out, flags unreadable", false, End::TimedOut, {0x00, 0x00, 0x00}, true, wireless},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.bolt ? r.serve_bolt() : r.serve_unifying();
    auto& receiver = c.bolt ? r.bolt : r.unifying;
    // This mouse takes no part in the pairing; its link is switched off and on afterwards.
    receiver->pair(2, emulator::presets::mouse());
    receiver->set_notification_flags(c.before);
    if (c.read_refused) {
      emulator::Fault refused;
      refused.kind = emulator::Fault::Kind::ErrorV10;
      // Matches a short register read (0x81) of register 0x00, the one that holds the notification
      // flags. Writes to it still succeed.
      refused.match = {0xFF, 0x81, 0x00};
      refused.code = 0x03;
      receiver->add_fault(refused);
    }
    // Completes by itself once chosen, so the paired case need not answer the passkey request.
    if (c.bolt) r.bolt->add_discoverable(keyboard_in_range(0x01, "123456", true));
    if (c.end == End::TimedOut) r.timings.session = 200ms;

    auto live = r.start();
    r.expect_started(live);
    if (c.end == End::Cancelled) r.send(live, SessionControl{SessionControl::Cancel{}});
    if (c.end == End::Paired) {
      if (c.bolt) {
        auto found = r.next(live);
        ASSERT_TRUE(found && found->value.index() == 1);
        r.send(live, SessionControl{SessionControl::Pair{std::get<E::DeviceDiscovered>(found->value).device}});
      } else {
        ASSERT_TRUE(r.unifying->join_unifying(emulator::presets::keyboard()));
      }
    }
    // The flags are compared only after the result is in, when the session has done its cleanup.
    const auto result = r.finish(live);
    EXPECT_EQ(result.has_value(), c.end == End::Paired);
    EXPECT_EQ(receiver->notification_flags(), c.after);

    // The inventory's listener on a channel of its own, as after the session.
    auto transport = r.transport();
    auto nodes = kit::run_awaitable(r.ctx, transport->enumerate_hidpp_nodes());
    ASSERT_TRUE(nodes && nodes->size() == 1u);
    auto channel = transport->open_hidpp_channel_now((*nodes)[0]);
    ASSERT_TRUE(channel && *channel);
    // Room for several triggers, so an announcement can wait in the queue until seen takes it.
    auto [trigger_tx, trigger_rx] = rt::mpsc<inventory::HidEventSource>(8);
    auto observer = std::make_shared<inventory::LifecycleObserver>(
        std::move(trigger_tx), inventory::observer_mode((*channel)->vendor_id(), (*channel)->product_id()));
    auto registration = (*channel)->add_listener(inventory::lifecycle_listener(observer));
    // The outer optional is empty on a timeout and the inner one when the queue has closed.
    // Comparing with a full value rejects both, along with any other trigger.
    const auto seen = [&] {
      return kit::run_awaitable(r.ctx, rt::with_timeout(5s, trigger_rx.recv())) ==
             std::optional<std::optional<inventory::HidEventSource>>(inventory::HidEventSource::ReceiverConnection);
    };
    receiver->set_online(2, false);
    // The sleep is awaited before the wake is caused, so each has to produce a trigger of its own.
    EXPECT_TRUE(seen()) << "the sleep went unannounced";
    receiver->set_online(2, true);
    EXPECT_TRUE(seen()) << "the wake went unannounced";
    // Both events were counted for slot 2, so they were credited to the mouse and not to the
    // device that was just paired.
    EXPECT_EQ(observer->events_of(2), 2u);
  }
}

}  // namespace
}  // namespace quillfen::device::pairing

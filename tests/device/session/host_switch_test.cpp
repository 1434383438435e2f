// Host-switch capture and host change against emulated keyboards, receivers
// and direct devices, over the real transport, channel and channel cache.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <span>

#include "device/session/host_switch.hpp"
#include "device/session/session_bench.hpp"

namespace quillfen::device::testing {
namespace {

namespace hs = session::host_switch;
using Route = core::hid::route::DeviceRoute;

// Builds the keyboard that the tests here start from and then bend: it lists the
// reprogrammable-keys, ChangeHost and HostsInfo features and has three filled host slots. Tests
// that need a device without a feature, or with a slot changed, overwrite features or hosts on the
// returned copy.
emu::DeviceSpec host_keyboard(std::vector<emu::Control> controls) {
  emu::DeviceSpec s;
  s.kind = emu::DeviceKind::Keyboard;
  s.features = {{kReprog, 6, 0}, {emu::feature::kChangeHost, 1, 0}, {emu::feature::kHostsInfo, 2, 0}};
  s.controls = std::move(controls);
  s.hosts = {emu::HostSlot{1, 1, "a"}, emu::HostSlot{1, 1, "b"}, emu::HostSlot{1, 1, "c"}};
  return s;
}

// The order and content of this list carry weight. Keys are armed in list order, two keys pressed
// together resolve to the earlier entry, and the failed-write test edits entry 3 by position. Of
// the five entries four are host controls, three of those can report, and 0x0001 is an ordinary
// key that must stay untouched.
std::vector<emu::Control> host_controls() {
  return {
      {.cid = 0x00D1, .task = 0x00B0, .flags = emu::kDivertable, .additional_flags = emu::kAnalyticsCapable},
      {.cid = 0x0001, .task = 0x0001, .flags = emu::kDivertable},
      {.cid = 0x0050, .task = 0x00AF, .flags = 0x00, .additional_flags = emu::kAnalyticsCapable},
      {.cid = 0x00D3, .task = 0x00B0, .flags = emu::kDivertable},
      {.cid = 0x0051, .task = 0x00AE, .flags = 0x00},  // a host control that cannot report
  };
}

// Runs one host-switch session against one emulated keyboard. A test calls start(), acts on the
// device, gate, cache or host_stop, and then calls end() once to collect the outcome. Sessions
// that fail at once go through the same two calls.
struct HostBench : SessionBench {
  explicit HostBench(emu::DeviceSpec spec = host_keyboard(host_controls())) : SessionBench(std::move(spec)) {}
  using Result = std::expected<hs::HostSwitchOutcome, hs::HostSwitchFailure>;
  // Empty until start() fills it, so a test may only send on it afterwards. The value sent
  // matters: false is a plain stop after which the session restores the keys itself, while true
  // makes it leave the channel alone and hand the restore back.
  std::optional<rt::OneshotSender<bool>> host_stop;

  std::shared_ptr<Running<Result>> start() {
    auto [tx, rx] = rt::oneshot<bool>();
    host_stop.emplace(std::move(tx));
    auto running = spawn(hs::run_session(direct_route(), cache, gate.second, std::move(rx)));
    // Waits for either the link or the end of the session. Without the second condition the tests
    // whose session fails before the link is up would sit here until the wait gave up and reported
    // a failure.
    EXPECT_TRUE(wait([&] { return logs.count("host switch link active") > 0 || running->done; }));
    return running;
  }
  // Waits for the session to finish and moves its result out, so a second call for the same
  // session would see a moved-from value.
  Result end(const std::shared_ptr<Running<Result>>& running) {
    EXPECT_TRUE(wait([&] { return running->done; }));
    return std::move(*running->result);
  }
  // Gives the first six parameter bytes of the i-th key-reporting write (function 3), counted from
  // zero in sending order. The first two are the control id, high byte first, so 0x00D1 appears as
  // 0x00, 0xD1. Asking for a write that was not sent throws from at() rather than reading out of
  // range.
  std::vector<std::uint8_t> write(std::size_t i) const {
    const auto w = sent(kReprog, 3).at(i);
    return {w.begin(), w.begin() + 6};
  }
};

TEST(HostSwitch, HostControlsAreFoundByIdThenTaskId) {
  struct Case {
    std::uint16_t cid, task;
    std::optional<std::uint8_t> host;
  };
  // The id decides when it is a known one: 0x00D1 with task 0x00B0 is host 0, although that task
  // alone would mean host 2. Id 0x0050 says nothing by itself, so its task picks the host: 0x00AE
  // gives 0, 0x00AF gives 1. The last three rows sit just outside the known ranges and yield no
  // host.
  const Case cases[] = {
      {0x00D1, 0x00B0, 0}, {0x00D2, 0x0000, 1}, {0x00D3, 0x00AE, 2}, {0x0050, 0x00AF, 1},
      {0x0050, 0x00AE, 0}, {0x0050, 0x00B1, std::nullopt}, {0x00D4, 0x00AD, std::nullopt}, {0x00D0, 0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(hs::host_of(c.cid, c.task), c.host) << c.cid << " " << c.task;
}

TEST(HostSwitch, APressEndsTheSessionWithItsHostAndTheKeysRestored) {
  struct Case {
    const char* what;
    std::function<void(emu::HidppDevice&)> hand;
    std::uint8_t host;
    std::uint8_t current = 0;
  };
  const Case cases[] = {
      {"a diverted key", [](emu::HidppDevice& d) { d.press(0x00D3); }, 2},
      // A key in analytics mode also acts natively: its host is the current
      // one here, so the keyboard stays.
      {"an analytics key", [](emu::HidppDevice& d) { d.press(0x0050); }, 1, 1},
      // Both held: the first host control in list order wins.
      {"two keys at once", [](emu::HidppDevice& d) { d.press_controls({0x00D3, 0x00D1}); }, 0},
  };
  for (const auto& c : cases) {
    HostBench b;
    // Set before the session starts, because the last check of the loop compares against it to
    // show that the press did not move the keyboard.
    b.device->set_current_host(c.current);
    auto running = b.start();
    ASSERT_FALSE(running->done) << c.what;
    // Four, not three: 0x0051 is recognised as a host control and logged even though it cannot
    // report and is therefore not armed.
    EXPECT_EQ(b.logs.count("host switch control discovered"), 4u) << c.what;
    // 0x00D1 offers both diversion and analytics and ends up diverted, so diversion is preferred
    // where a key has both. 0x0050 offers analytics alone and is checked separately below.
    EXPECT_EQ(b.device->diverted_controls(), (std::set<std::uint16_t>{0x00D1, 0x00D3})) << c.what;
    EXPECT_TRUE(b.device->reporting(0x0050)->analytics) << c.what;
    // Writes come in list order, so write 0 is for 0x00D1 and write 1 for 0x0050. Diversion is set
    // in the third byte and analytics in the sixth; the restore test expects the same bytes with
    // the lowest bit cleared, 0x22 and 0x02.
    EXPECT_EQ(b.write(0), (std::vector<std::uint8_t>{0x00, 0xD1, 0x23, 0x00, 0x00, 0x00})) << c.what;
    EXPECT_EQ(b.write(1), (std::vector<std::uint8_t>{0x00, 0x50, 0x00, 0x00, 0x00, 0x03})) << c.what;
    c.hand(*b.device);
    auto result = b.end(running);
    ASSERT_TRUE(result) << c.what;
    EXPECT_TRUE(result->host_key_pressed) << c.what;
    EXPECT_EQ(result->host, c.host) << c.what;
    // Nothing is owed after an ordinary press: the session put the keys back itself before it
    // ended, which the next two checks confirm on the device.
    EXPECT_FALSE(result->pending.has_value()) << c.what;
    EXPECT_TRUE(b.device->diverted_controls().empty()) << c.what;
    EXPECT_FALSE(b.device->reporting(0x0050)->analytics) << c.what;
    EXPECT_EQ(b.device->current_host(), c.current) << c.what;  // the agent moves it, not the key
  }
}

TEST(HostSwitch, SessionEndsWithoutAPress) {
  struct Case {
    const char* what;
    std::function<void(HostBench&)> act;
    bool restored;  // else handed back, pending
    // Compared only when a restore is pending, so it has no effect on a row whose keys were
    // restored.
    bool forced;
  };
  const Case cases[] = {
      {"the watcher's stop", [](HostBench& b) { b.host_stop->send(false); }, true, true},
      {"a stop that distrusts the channel", [](HostBench& b) { b.host_stop->send(true); }, false, false},
      {"the channel removed", [](HostBench& b) { b.cache.remove_node(b.served.info.id); }, false, false},
  };
  for (const auto& c : cases) {
    HostBench b;
    auto running = b.start();
    c.act(b);
    auto result = b.end(running);
    ASSERT_TRUE(result) << c.what;
    EXPECT_FALSE(result->host_key_pressed) << c.what;
    EXPECT_EQ(result->pending.has_value(), !c.restored) << c.what;
    if (result->pending) {
      EXPECT_EQ(result->pending->force, c.forced) << c.what;
      // The three armed keys are owed: 0x00D1, 0x0050 and 0x00D3. The device still has two of them
      // diverted, which shows that the session wrote nothing back before handing the restore over.
      EXPECT_EQ(result->pending->controls.size(), 3u) << c.what;
      EXPECT_EQ(b.device->diverted_controls().size(), 2u) << c.what;
    } else {
      EXPECT_TRUE(b.device->diverted_controls().empty()) << c.what;
    }
  }
}

// The channel goes while the keys are being changed: the session still
// sees it go, ends and hands its restore back.
TEST(HostSwitch, AChannelRemovedWhileArmingEndsTheSession) {
  HostBench b;
  const auto fi = b.index(kReprog);
  std::atomic<bool> removed = false;
  b.device->on_request([&](std::span<const std::uint8_t> r) {
    // Byte 2 of a request is the feature index and the high half of byte 3 the function, so this
    // picks out reporting writes; the size test guards those reads. The exchange comes last so
    // that only a matching request sets the flag, and only the first one removes the node.
    if (r.size() > 3 && r[2] == fi && (r[3] >> 4) == 3 && !removed.exchange(true)) b.cache.remove_node(b.served.info.id);
  });
  auto result = b.end(b.start());
  // Shows that the hook really fired. Without it, a session that ended for some other reason could
  // pass the checks below.
  ASSERT_TRUE(removed);
  ASSERT_TRUE(result);
  EXPECT_FALSE(result->host_key_pressed);
  ASSERT_TRUE(result->pending);
  // No force is needed here, as the channel that the restore belongs to is gone from the cache. A
  // restore is held back only while its own channel still serves the route.
  EXPECT_FALSE(result->pending->force);
}

// A host key pressed while the session is still changing the others (as a
// keyboard just back from sleep may be) reaches the session: its press
// ends it with its host once the keys are armed.
TEST(HostSwitch, AKeyPressedWhileArmingReachesTheSession) {
  HostBench b;
  const auto fi = b.index(kReprog);
  std::atomic<bool> pressed = false;
  // Inside the exchange of the last host key's write: 0x00D1 is diverted
  // by then.
  b.device->on_request([&](std::span<const std::uint8_t> r) {
    // Bytes 4 and 5 hold the control id, so this waits for the write to 0x00D3, the last key to be
    // armed. The flag keeps later writes to the same key, such as the restore, from pressing
    // again.
    if (r.size() > 5 && r[2] == fi && (r[3] >> 4) == 3 && r[4] == 0x00 && r[5] == 0xD3 && !pressed.exchange(true)) {
      b.device->press(0x00D1);
      // The key is already up again when arming finishes, so the session must have kept the press
      // itself; looking at which keys are held afterwards would miss it.
      b.device->release(0x00D1);
    }
  });
  auto result = b.end(b.start());
  ASSERT_TRUE(pressed);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->host_key_pressed);
  // Host 0 belongs to 0x00D1, the key that was pressed, and not to 0x00D3, whose write was under
  // way.
  EXPECT_EQ(result->host, 0);
  EXPECT_TRUE(b.device->diverted_controls().empty());
}

TEST(HostSwitch, APressWhileSuspendedHandsTheRestoreBack) {
  HostBench b;
  auto running = b.start();
  // Must come before the press. With I/O allowed the session would restore the keys on its way out
  // and there would be nothing pending to examine.
  b.gate.first.set_suspended(true);
  b.device->press(0x00D1);
  auto result = b.end(running);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->host_key_pressed);
  ASSERT_TRUE(result->pending);
  // Forced because the same channel still serves the route. An unforced restore would be returned
  // unsent in that situation, and the two keys would stay diverted.
  EXPECT_TRUE(result->pending->force);
  EXPECT_EQ(b.device->diverted_controls().size(), 2u);
  // Lifted first, so that the owed writes are made under normal conditions. An empty return from
  // restore_controls means that nothing is left to do; a value means that the restore is still
  // owed.
  b.gate.first.set_suspended(false);
  EXPECT_FALSE(b.run(hs::restore_controls(std::move(*result->pending), b.cache)).has_value());
  EXPECT_TRUE(b.device->diverted_controls().empty());
}

TEST(HostSwitch, StartFailures) {
  struct Case {
    const char* what;
    std::vector<emu::Control> controls;
    std::function<void(HostBench&)> arrange;
    std::string error;
  };
  // In the last row neither key will do: 0x00D1 is a host control that cannot report, and 0x0001
  // can be diverted but is no host control. The session needs one key that is both.
  const Case cases[] = {
      {"I/O suspended", host_controls(), [](HostBench& b) { b.gate.first.set_suspended(true); },
       "Hid(Message(\"host device I/O is suspended\"))"},
      {"not connected", host_controls(), [](HostBench& b) { b.cache.remove_node(b.served.info.id); },
       "KeyboardNotFound"},
      {"no host control reports", {{.cid = 0x00D1, .flags = 0x00}, {.cid = 0x0001, .flags = emu::kDivertable}},
       [](HostBench&) {}, "UnsupportedKeyboard"},
  };
  for (const auto& c : cases) {
    HostBench b(host_keyboard(c.controls));
    c.arrange(b);
    auto running = b.start();
    auto result = b.end(running);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().error.debug(), c.error) << c.what;
    // These sessions fail before changing a key, so the failure carries no restore.
    EXPECT_FALSE(result.error().pending.has_value()) << c.what;
  }
  // A keyboard without any features cannot even be asked for its controls. It is kept apart from
  // the table because it needs a changed spec and is checked by its message for the user.
  auto spec = host_keyboard({});
  spec.features = {};
  HostBench none(spec);
  auto result = none.end(none.start());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.to_string(), "keyboard exposes no reportable host switch controls");
}

TEST(HostSwitch, AFailedWriteRestoresWhatWasChangedFirst) {
  // The third host control (host 2 by its task id) is the only one whose
  // id starts with 0x01; its write fails.
  auto controls = host_controls();
  // With an id that is not a known host id, the key is still found through its task 0x00B0, as
  // host 2.
  controls[3].cid = 0x0150;
  HostBench b(host_keyboard(controls));
  emu::Fault fail;
  fail.kind = emu::Fault::Kind::RefuseV20;
  // The third argument matches the first parameter byte, the high half of the control id. Writes
  // to 0x00D1 and 0x0050 start with 0x00, so both the arming of those two keys and their restore
  // get through.
  fail.match = b.device->match(kReprog, 3, 0x01);
  fail.code = emu::err20::kHwError;
  b.device->add_fault(fail);
  auto result = b.end(b.start());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.to_string(), "HID++ protocol error: diverting host control: Feature(HwError)");
  // The two keys changed before the failure were put back at once, so the error is reported
  // without anything left to restore.
  EXPECT_FALSE(result.error().pending.has_value());
  EXPECT_TRUE(b.device->diverted_controls().empty());
  EXPECT_FALSE(b.device->reporting(0x0050)->analytics);
}

TEST(HostSwitch, RestorePasses) {
  const std::vector<hs::HostControl> controls{
      {{.divert = false, .raw_xy = false}, 0x00D1, hs::ReportingMode::Divert, 0},
      {{.analytics = false}, 0x0050, hs::ReportingMode::Analytics, 1},
  };
  HostBench b;
  const RoutedChannel routed{direct_route(), b.served.channel};
  // With no controls there is nothing to give back, so no restore is made at all.
  EXPECT_FALSE(hs::channel_ref_with_payload(routed, 6, {}).has_value());
  auto restore = *hs::channel_ref_with_payload(routed, b.index(kReprog), controls);
  EXPECT_FALSE(restore.force);

  // Its own channel still serves the route: nothing is sent.
  auto back = b.run(hs::restore_controls(restore, b.cache));
  // A value comes back although no error occurred: the restore remains owed, because the channel
  // may still be in use with these keys armed.
  ASSERT_TRUE(back);
  EXPECT_TRUE(b.device->requests().empty());

  // Forced, with one failing write: the next is still written, and the whole
  // restore stays pending.
  emu::Fault f;
  f.kind = emu::Fault::Kind::RefuseV20;
  f.match = b.device->match(kReprog, 3);
  f.code = emu::err20::kBusy;
  b.device->add_fault(f);
  // Forcing skips the check for the restore's own channel, so the same call now writes.
  restore.force = true;
  back = b.run(hs::restore_controls(restore, b.cache));
  ASSERT_TRUE(back);
  EXPECT_EQ(b.sent(kReprog, 3).size(), 2u);
  EXPECT_EQ(b.logs.count("could not restore host switch control"), 1u);
  // Both writes clear what arming set: compared with the arming bytes 0x23 and 0x03, the lowest
  // bit is off in 0x22 and 0x02.
  EXPECT_EQ(b.write(0), (std::vector<std::uint8_t>{0x00, 0xD1, 0x22, 0x00, 0x00, 0x00}));
  EXPECT_EQ(b.write(1), (std::vector<std::uint8_t>{0x00, 0x50, 0x00, 0x00, 0x00, 0x02}));
  // The fault refused one write and is used up, so running the returned restore again succeeds and
  // leaves nothing owed.
  EXPECT_FALSE(b.run(hs::restore_controls(*back, b.cache)).has_value());

  // Not served: unchanged, nothing sent.
  b.cache.remove_node(b.served.info.id);
  // Earlier passes left requests in the log; without clearing it the check for no traffic would
  // fail.
  b.device->clear_requests();
  // This restore is still forced, which shows that force does not stand in for a channel: with the
  // route not served it is simply handed back.
  EXPECT_TRUE(b.run(hs::restore_controls(restore, b.cache)).has_value());
  EXPECT_TRUE(b.device->requests().empty());
}

// Whatever the session found on a key, the restore gives it back native:
// an earlier agent that crashed or was killed may have left it diverted.
TEST(HostSwitch, ARestoreGivesEachKeyBackNativeWhateverItFound) {
  struct Case {
    const char* what;
    std::uint16_t cid;
    // The state put on the key before the session starts, as if someone else had set it.
    emu::ControlReporting left;
  };
  const Case cases[] = {
      {"a key left diverted", 0x00D1, {.divert = true}},
      {"a key left diverted with raw XY", 0x00D3, {.divert = true, .raw_xy = true}},
      {"a key left in analytics mode", 0x0050, {.analytics = true}},
  };
  for (const auto& c : cases) {
    HostBench b;
    // Must precede start(), so that the session reads this state while it looks at the keys.
    b.device->set_reporting(c.cid, c.left);
    auto running = b.start();
    ASSERT_FALSE(running->done) << c.what;
    // The plain stop makes the session run its own restore, so the checks below look at what it
    // wrote and not at a later pass.
    b.host_stop->send(false);
    auto result = b.end(running);
    ASSERT_TRUE(result) << c.what;
    EXPECT_FALSE(result->pending.has_value()) << c.what;
    const auto back = b.device->reporting(c.cid);
    ASSERT_TRUE(back) << c.what;
    // All three settings are checked for every row. A restore that put back what it had found
    // would leave the row's own setting on and fail here.
    EXPECT_FALSE(back->divert) << c.what;
    EXPECT_FALSE(back->raw_xy) << c.what;
    EXPECT_FALSE(back->analytics) << c.what;
  }
}

// A keyboard that does not answer one write back is not asked for the
// others; one that answers with an error still gets them all. Either way
// the owed restore warns once, however often it runs.
TEST(HostSwitch, ARestoreStopsAtTheFirstKeyTheKeyboardLeavesUnanswered) {
  struct Case {
    const char* what;
    std::function<void(HostBench&)> arrange;
    std::size_t writes;  // per run
    // A silent keyboard costs one step limit a run; one that answers must
    // answer within it, however loaded the machine.
    std::chrono::milliseconds step;
  };
  const Case cases[] = {
      {"asleep", [](HostBench& b) { b.device->sleep(); }, 1, 200ms},
      {"answering busy",
       [](HostBench& b) {
         emu::Fault f;
         f.kind = emu::Fault::Kind::RefuseV20;
         f.match = b.device->match(kReprog, 3);
         f.code = emu::err20::kBusy;
         // A count of -1 keeps the fault in place, so every write of both runs is refused: three
         // keys in each run, six in total.
         f.count = -1;
         b.device->add_fault(f);
       },
       3, 20s},
  };
  const std::vector<hs::HostControl> controls{
      {{}, 0x00D1, hs::ReportingMode::Divert, 0},
      {{}, 0x0050, hs::ReportingMode::Analytics, 1},
      {{}, 0x00D3, hs::ReportingMode::Divert, 2},
  };
  for (const auto& c : cases) {
    const hs::HostSwitchTimings timings{.step = c.step};
    HostBench b;
    auto restore = *hs::channel_ref_with_payload(RoutedChannel{direct_route(), b.served.channel}, b.index(kReprog),
                                                 controls);
    // The bench's channel still serves the route, so without force neither run would send anything
    // and the write counts would be zero.
    restore.force = true;
    c.arrange(b);
    auto back = b.run(hs::restore_controls(restore, b.cache, timings));
    ASSERT_TRUE(back) << c.what;
    EXPECT_EQ(b.sent(kReprog, 3).size(), c.writes) << c.what;
    // Passes on the restore that the first run returned, not the original. That is how a caller
    // retries, and the single warning below is expected across this chain.
    back = b.run(hs::restore_controls(std::move(*back), b.cache, timings));
    ASSERT_TRUE(back) << c.what;
    // The count runs on from the first pass: 1 + 1 for the sleeping keyboard, 3 + 3 for the one
    // that answers busy.
    EXPECT_EQ(b.sent(kReprog, 3).size(), 2 * c.writes) << c.what;
    std::size_t warned = 0;
    // Adds one for an entry at warning level and zero otherwise, so repeats of the message at
    // another level do not count.
    for (const auto& e : b.logs.find("could not restore host switch control")) warned += e.level == log::Level::Warn;
    EXPECT_EQ(warned, 1u) << c.what;
  }
}

// A keyboard that drops its link for a moment comes back with its keys
// native and says so: the session makes them report to us again, so the
// next press still ends the session with its host.
TEST(HostSwitch, AKeyboardThatReconnectsHasItsHostKeysReArmed) {
  auto spec = host_keyboard(host_controls());
  // The reconnect notice comes through this feature, which the common keyboard spec does not list.
  spec.features.push_back({emu::feature::kWirelessDeviceStatus, 0});
  HostBench b(spec);
  auto running = b.start();
  ASSERT_FALSE(running->done);
  // Confirms the armed state before the link drops, so that the same state seen afterwards is a
  // result of re-arming.
  ASSERT_EQ(b.device->diverted_controls(), (std::set<std::uint16_t>{0x00D1, 0x00D3}));
  b.device->reconnect();
  ASSERT_TRUE(b.logged("keyboard reconnected — re-arming host switch keys"));
  // The log line only says that re-arming has begun. The press has to wait until the keys are set
  // again, or it could act natively and leave the session running.
  ASSERT_TRUE(b.wait([&] {
    return b.device->diverted_controls() == std::set<std::uint16_t>{0x00D1, 0x00D3} &&
           b.device->reporting(0x0050)->analytics;
  }));
  b.device->press(0x00D3);
  auto result = b.end(running);
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->host_key_pressed);
  EXPECT_EQ(result->host, 2);
  EXPECT_TRUE(b.device->diverted_controls().empty());
}

// Host change.

struct ChangeBench {
  // Declared before the pool, which uses its transport and so has to be destroyed first.
  ProbeBench bench;
  std::unique_ptr<channel::route::ChannelPool> pool;
  log::ScopedCapture logs;

  // Call this after serving the devices and before switch_host(), which dereferences the pool.
  void start() {
    pool = std::make_unique<channel::route::ChannelPool>(
        bench.transport(), channel::route::RouteTimings{.call = 5s, .host_lock = 500ms}, bench.bench().lock_dir());
  }
  // Runs a host change to its end. The value tells whether the keyboard's change was written: true
  // if so, false if the keyboard was already on that host. Failures come back as the error.
  std::expected<bool, HostSwitchError> switch_host(Route keyboard, std::vector<Route> linked, std::uint8_t host) {
    return bench.run(hs::switch_host(*pool, std::move(keyboard), std::move(linked), host));
  }
};

std::shared_ptr<emu::Receiver> bolt(std::string unique_id, std::string phys) {
  emu::ReceiverSpec spec;
  spec.family = emu::ReceiverFamily::Bolt;
  spec.product_id = 0xC548;
  spec.unique_id = std::move(unique_id);
  spec.phys = std::move(phys);
  return std::make_shared<emu::Receiver>(spec);
}

// A device that can change hosts but has no keys to capture. It also stands in for mice, since the
// host change here depends on the features and slots.
emu::DeviceSpec multi_host(std::uint16_t pid) {
  auto s = host_keyboard({});
  s.product_id = pid;
  return s;
}

TEST(HostChange, LinkedDevicesMoveBeforeTheKeyboard) {
  ChangeBench b;
  auto receiver = bolt("BOLTAAAA00000001", "usb-a/input2");
  auto other = bolt("BOLTBBBB00000002", "usb-b/input2");
  auto keyboard = receiver->pair(1, multi_host(0xB001));
  auto mouse = receiver->pair(2, multi_host(0xB002));
  auto far_mouse = other->pair(1, multi_host(0xB003));
  auto direct_spec = multi_host(0xC0DE);
  auto wired = emu::HidppDevice::direct(direct_spec);
  b.bench.serve(receiver);
  b.bench.serve(other);
  b.bench.serve(wired);
  b.start();
  // The receiver was created with its id in capitals and is addressed here in small letters, so
  // this also checks that ids match regardless of case.
  const Route kb{Route::Bolt{"boltaaaa00000001", 1}};
  // The first three routes reach a device on the same receiver, on a second receiver and on a
  // direct connection. The last names slot 5, where nothing is paired, and must not stop the
  // others or the keyboard.
  const std::vector<Route> linked{Route{Route::Bolt{"boltaaaa00000001", 2}}, Route{Route::Bolt{"BOLTBBBB00000002", 1}},
                                  Route{Route::Direct{0x046D, 0xC0DE}}, Route{Route::Bolt{"boltaaaa00000001", 5}}};
  auto switched = b.switch_host(kb, linked, 1);
  ASSERT_TRUE(switched) << switched.error().debug();
  // The changes are written without an answer: each device reads its own in
  // its own time.
  for (const auto& d : {keyboard, mouse, far_mouse, wired}) {
    EXPECT_TRUE(d->wait_until([&] { return d->current_host() == 1; })) << +d->index();
  }
  // The keyboard's change was written after every linked device's, whichever
  // node each went to.
  const auto change_at = [](const emu::HidppDevice& d) {
    const auto fi = *d.feature_index(emu::feature::kChangeHost);
    for (const auto& r : d.requests())
      if (r[2] == fi && (r[3] >> 4) == 1) return r;
    return emu::Report{};
  };
  // Times come from the node rather than the device, since order across nodes can only be compared
  // by when a report was written. The keyboard and the mouse share a receiver node, so byte 1, the
  // device index, is needed to tell their reports apart.
  const auto written_at = [](const emu::Node& node, const emu::HidppDevice& d) {
    const auto fi = *d.feature_index(emu::feature::kChangeHost);
    for (const auto& a : node.arrivals())
      if (a.report.size() > 3 && a.report[1] == d.index() && a.report[2] == fi && (a.report[3] >> 4) == 1)
        return std::optional(a.written);
    return std::optional<std::chrono::system_clock::time_point>();
  };
  // Nodes are numbered in the order they were served: 0 and 1 are the receivers, 2 the direct
  // device.
  auto& receiver_node = b.bench.bench().served(0);
  const auto keyboard_change = written_at(receiver_node, *keyboard);
  ASSERT_TRUE(keyboard_change);
  const std::pair<const emu::Node*, const emu::HidppDevice*> linked_changes[] = {
      {&receiver_node, mouse.get()}, {&b.bench.bench().served(1), far_mouse.get()}, {&b.bench.bench().served(2), wired.get()}};
  for (const auto& [node, device] : linked_changes) {
    const auto change = written_at(*node, *device);
    ASSERT_TRUE(change) << device->spec().product_id;
    EXPECT_LT(*change, *keyboard_change) << device->spec().product_id;
  }
  EXPECT_EQ(change_at(*keyboard).size(), 7u);  // short: the channel takes short reports
  EXPECT_EQ(b.logs.count("keyboard host switched"), 1u);
  // The one not connected is only logged.
  const auto failed = b.logs.find("linked device host switch preparation failed");
  ASSERT_EQ(failed.size(), 1u);
}

TEST(HostChange, PreparationChecksBeforeAnythingIsWritten) {
  struct Case {
    const char* what;
    std::function<void(emu::DeviceSpec&)> spec;
    std::uint8_t host;
    std::string error;  // empty: switched
    bool written;
  };
  // Hosts count from zero, so with three slots 2 is the last valid one and 3 is refused. An empty
  // slot is refused only when the device says so: without HostsInfo, or with a slot that cannot be
  // read, the change goes ahead.
  const Case cases[] = {
      {"the host it already uses", [](emu::DeviceSpec&) {}, 0, "", false},
      {"a host beyond the count", [](emu::DeviceSpec&) {}, 3, "HID++ protocol error: host 3 is outside device host count 3", false},
      {"an empty slot", [](emu::DeviceSpec& s) { s.hosts[2].status = 0; }, 2, "host 2 is not paired on this device", false},
      {"no HostsInfo", [](emu::DeviceSpec& s) { s.features = {{emu::feature::kChangeHost, 1, 0}}; }, 2, "", true},
      {"an unreadable slot", [](emu::DeviceSpec& s) { s.hosts[2].bus = 6; }, 2, "", true},
      {"no ChangeHost", [](emu::DeviceSpec& s) { s.features = {}; }, 1, "HID++ protocol error: ChangeHost is unsupported", false},
  };
  for (const auto& c : cases) {
    ChangeBench b;
    auto spec = multi_host(0xC0DE);
    c.spec(spec);
    auto dev = emu::HidppDevice::direct(spec);
    b.bench.serve(dev);
    b.start();
    auto result = b.switch_host(Route{Route::Direct{0x046D, 0xC0DE}}, {}, c.host);
    EXPECT_EQ(result ? std::string() : result.error().to_string(), c.error) << c.what;
    // A written change is read by the device in its own time.
    if (c.written) {
      EXPECT_TRUE(dev->wait_until([&] { return dev->current_host() == c.host; })) << c.what;
    }
    // The device starts on host 0, so a change that was not written must leave it there.
    EXPECT_EQ(dev->current_host(), c.written ? c.host : 0) << c.what;
    // Separates the two ways of writing nothing: asking for the host already in use is a success
    // with the value false, while the refused rows hold no value.
    EXPECT_EQ(result && *result, c.written) << c.what;
    EXPECT_EQ(b.logs.count("keyboard host switched"), c.written ? 1u : 0u) << c.what;
  }
}

TEST(HostChange, ALongOnlyChannelSendsTheChangeLong) {
  ChangeBench b;
  auto spec = multi_host(0xC0DE);
  spec.interface = emu::HidppInterface::LongOnly;
  auto dev = emu::HidppDevice::direct(spec);
  b.bench.serve(dev);
  b.start();
  ASSERT_TRUE(b.switch_host(Route{Route::Direct{0x046D, 0xC0DE}}, {}, 2));
  ASSERT_TRUE(dev->wait_until([&] { return dev->current_host() == 2; }));
  const auto fi = *dev->feature_index(emu::feature::kChangeHost);
  emu::Report change;
  for (const auto& r : dev->requests())
    if (r[2] == fi && (r[3] >> 4) == 1) change = r;
  // The long form has 20 bytes: report id 0x11 first, the host in byte 4, and the remaining 15
  // bytes zero.
  ASSERT_EQ(change.size(), 20u);
  EXPECT_EQ(change[0], 0x11);
  EXPECT_EQ(change[4], 2);
  EXPECT_EQ(std::count(change.begin() + 5, change.end(), 0), 15);
}

// The route is well formed but nothing is served, so the lookup of the keyboard itself fails.
// Unlike a missing linked device, this is an error for the caller.
TEST(HostChange, AMissingKeyboardFails) {
  ChangeBench b;
  b.start();
  auto result = b.switch_host(Route{Route::Bolt{"boltaaaa00000001", 1}}, {}, 1);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "configured keyboard is not connected");
}

}  // namespace
}  // namespace quillfen::device::testing

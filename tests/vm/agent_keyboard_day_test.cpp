// A wireless keyboard's day with the shipped agent: a Bolt keyboard whose
// Easy-Switch keys are linked to a mouse on the same receiver, and one key
// bound. The keyboard sleeps for a minute (the receiver silent for its slot,
// then answering "out of reach") while its sessions listen on, and each wake
// has its keys diverted again by those sessions. It sleeps again and its
// host-2 key is pressed 300 ms after the wake, before the inventory lists it
// again: it moves itself and the mouse. Back, it moves both with a host key
// once awake, stays on the other host a minute, comes back, and sleeps again
// when SIGTERM comes, its sessions still listening. Neither absence makes the
// agent ask the keyboard again and again or warn more than once, and the
// exit drains cleanly, leaving the restore owed. The figures are printed for
// the record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "kit/emulator/emulator.hpp"
#include "kit/env.hpp"
#include "kit/fs.hpp"
#include "vm/agent_run.hpp"
#include "vm/uhid_port.hpp"

namespace quillfen::testkit {
namespace {

namespace em = kit::emulator;
using namespace std::chrono_literals;

constexpr auto kStepLimit = 60s;
// How long each absence lasts; every request to the keyboard's slot in it counts.
constexpr auto kAbsence = 60s;
constexpr std::uint8_t kMouseSlot = 1;
constexpr std::uint8_t kKeyboardSlot = 2;
constexpr std::uint16_t kHostKey2 = 0x00D2;
constexpr std::uint16_t kBoundKey = 0x00E0;
constexpr std::uint16_t kDivertedKeys[] = {0x00D1, kHostKey2, 0x00D3, kBoundKey};
constexpr std::uint8_t kOutOfReach = 0x09;
constexpr std::size_t kMostRequests = 2;
// When the hand presses a host key after the keyboard's wake.
constexpr auto kPressAfterWake = 300ms;
constexpr std::size_t kMostWarnings = 1;
// Never in the log: a wait for it reads the log to the end of the wait.
constexpr std::string_view kNeverLogged = "\x01";

// The mouse has no entry of its own: its key is its serial in lower case.
constexpr const char* kConfig =
    "schema_version = 7\n"
    "[devices.'serial:EMUKEYS00001']\n"
    "host_switch_targets = ['serial:emumouse0001']\n"
    "[devices.'serial:EMUKEYS00001'.bindings]\n"
    "'control:0x00e0' = 'Copy'\n";

// The keyboard's sessions and watchers say what they do at DEBUG.
constexpr const char* kLogFilter =
    "info,quillfen_device::session::host_switch=debug,quillfen_agent_core::watchers::host_switch=debug,"
    "quillfen_device::session::keyboard=debug,quillfen_agent_core::watchers::keyboard=debug,"
    "quillfen_device::session::capture=debug,quillfen_agent_core::watchers::gesture=debug";

em::DeviceSpec keyboard_with_a_bound_key() {
  auto spec = em::presets::keyboard();
  spec.controls.push_back({.cid = kBoundKey, .task = 0x0090, .flags = em::kDivertable});
  return spec;
}

class KeyboardDay {
 public:
  KeyboardDay()
      : bolt_(em::Receiver::bolt()),
        mouse_(bolt_->pair(kMouseSlot, em::presets::mouse())),
        keyboard_(bolt_->pair(kKeyboardSlot, keyboard_with_a_bound_key())) {}

  bool start(const char* agent_bin, std::string* error) {
    bolt_port_ = UhidPort::serve(bolt_, error);
    if (!bolt_port_) return false;
    kit::make_dirs(home_.config_home() + "/quillfen", 0700);
    kit::write_file(home_.config_home() + "/quillfen/config.toml", kConfig);
    agent_.emplace(kit::Process::spawn({agent_bin},
                                       {{"NO_COLOR", "1"},
                                        {"QUILLFEN_LOG", kLogFilter},
                                        {"DISPLAY", std::nullopt},
                                        {"WAYLAND_DISPLAY", std::nullopt},
                                        {"XDG_SESSION_TYPE", std::nullopt},
                                        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home_.root() + "/no-bus"}}));
    return true;
  }

  std::string log() const { return agent_ ? log_tail(*agent_) : std::string(); }
  bool wait_log(std::string_view text, std::size_t from = 0) {
    return agent_->wait_for_stderr(text, kStepLimit, from);
  }
  std::size_t log_mark() const { return agent_->err().size(); }
  bool listed(std::uint8_t slot, bool online) {
    return slot_listed(bolt_->describe().product_id, slot, online, kStepLimit);
  }
  bool wait_model(const std::function<bool()>& done) { return bolt_port_->wait_until(done, kStepLimit); }

  // Every key the agent diverts while the keyboard is with us. A session
  // listens once its last divert is answered.
  bool keys_diverted() {
    return wait_model([&] {
      const auto diverted = keyboard_->diverted_controls();
      return std::ranges::all_of(kDivertedKeys, [&](std::uint16_t cid) { return diverted.contains(cid); });
    });
  }
  // The keys diverted, and both sessions done arming since the mark: the
  // host-switch session reads the keyboard's other controls after its last
  // divert.
  bool armed(std::size_t log_mark) {
    return keys_diverted() && wait_log("host switch link active", log_mark) &&
           wait_log("keyboard key capture active", log_mark);
  }

  void sleep_keyboard() {
    bolt_->set_online(kKeyboardSlot, false);
    keyboard_->sleep();
  }
  // The link comes back: the keyboard has dropped its diversions.
  void wake_keyboard() {
    keyboard_->reconnect();
    bolt_->set_online(kKeyboardSlot, true);
  }
  // The device goes to host 2 without the agent.
  void leave_by_hand(em::HidppDevice& device, std::uint8_t slot) {
    device.set_current_host(1);
    device.sleep();
    bolt_->set_online(slot, false);
  }
  // The user presses host 1's key on the other computer's side.
  void come_back(em::HidppDevice& device, std::uint8_t slot) {
    device.set_current_host(0);
    device.reconnect();
    bolt_->set_online(slot, true);
  }

  // Both sessions were there before the mark and divert the keys again on
  // the keyboard's wake broadcast, without a new arming; and the agent is
  // done with the wake: the keyboard's control capture, which it arms once
  // the keyboard is listed again, is active.
  bool rearmed(std::size_t log_mark) {
    return keys_diverted() && wait_log("keyboard reconnected — re-arming host switch keys", log_mark) &&
           wait_log("device reconnected — re-arming capture", log_mark) &&
           wait_log("control capture active index=2", log_mark);
  }
  // The sessions listen on while the keyboard is listed offline.
  bool sessions_kept(std::size_t log_mark) {
    return wait_log("keyboard listed offline — its host switch session listens for its wake", log_mark) &&
           wait_log("keyboard listed offline — its session listens for its wake", log_mark);
  }

  struct Figures {
    std::size_t requests;
    std::size_t warnings;
    std::string sent;  // the requests, for a failure message
  };
  // Reads the agent's log for the whole absence: each request and warning
  // in it counts, so the window is the absence itself.
  Figures absence(std::size_t requests_mark, std::size_t log_mark) {
    const auto until = std::chrono::steady_clock::now() + kAbsence;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
      agent_->wait_for_stderr(kNeverLogged, std::max(left, 1ms), agent_->err().size());
    }
    return {slot_requests_since(*bolt_port_, kKeyboardSlot, requests_mark), warn_lines(agent_->err(), log_mark),
            slot_requests_text(*bolt_port_, kKeyboardSlot, requests_mark)};
  }

  kit::HomeEnv home_;
  std::shared_ptr<em::Receiver> bolt_;
  std::shared_ptr<em::HidppDevice> mouse_;
  std::shared_ptr<em::HidppDevice> keyboard_;
  std::unique_ptr<UhidPort> bolt_port_;
  std::optional<kit::Process> agent_;
};

void print_figures(std::string_view what, const KeyboardDay::Figures& f) {
  std::cout << fmt::format("[ figures  ] {} {}s: {} requests to the keyboard's slot, {} WARN\n", what,
                           std::chrono::duration_cast<std::chrono::seconds>(kAbsence).count(), f.requests,
                           f.warnings);
}

TEST(AgentKeyboardDayVm, AnAbsentKeyboardIsNotAskedAgainAndItsEasySwitchKeysMoveTheMouse) {
  const char* agent_bin = std::getenv("QUILLFEN_VM_AGENT");
  if (!agent_bin) GTEST_SKIP() << "QUILLFEN_VM_AGENT not set (tests/vm/run sets it)";
  ASSERT_EQ(::access(agent_bin, X_OK), 0) << agent_bin;

  KeyboardDay t;
  std::string error;
  ASSERT_TRUE(t.start(agent_bin, &error)) << error;
  ASSERT_TRUE(t.wait_log("quillfen-agent started")) << t.log();
  ASSERT_TRUE(t.listed(kMouseSlot, true)) << t.log();
  ASSERT_TRUE(t.listed(kKeyboardSlot, true)) << t.log();
  ASSERT_TRUE(t.armed(0)) << "the host keys and the bound key were never diverted" << t.log();

  // The receiver either stays silent for a sleeping slot or answers at once.
  struct Sleep {
    const char* name;
    std::optional<std::uint8_t> receiver_answer;
  };
  const Sleep sleeps[] = {{"the receiver silent", std::nullopt}, {"the receiver answering out of reach", kOutOfReach}};
  for (const auto& c : sleeps) {
    SCOPED_TRACE(fmt::format("the keyboard asleep, {}", c.name));
    t.bolt_->configure([&](em::ReceiverSpec& s) { s.offline_error = c.receiver_answer; });
    const auto requests_mark = t.bolt_port_->received().size();
    const auto log_mark = t.log_mark();
    t.sleep_keyboard();
    ASSERT_TRUE(t.listed(kKeyboardSlot, false)) << "the sleeping keyboard stayed online" << t.log();
    ASSERT_TRUE(t.sessions_kept(log_mark)) << t.log();
    const auto figures = t.absence(requests_mark, log_mark);
    print_figures(fmt::format("asleep, {},", c.name), figures);
    EXPECT_LE(figures.requests, kMostRequests) << figures.sent << t.log();
    EXPECT_LE(figures.warnings, kMostWarnings) << t.log();

    const auto wake_mark = t.log_mark();
    t.wake_keyboard();
    ASSERT_TRUE(t.listed(kKeyboardSlot, true)) << "the woken keyboard never came back online" << t.log();
    ASSERT_TRUE(t.rearmed(wake_mark)) << "the keys were not diverted again after the wake" << t.log();
  }
  t.bolt_->configure([](em::ReceiverSpec& s) { s.offline_error = std::nullopt; });

  {
    SCOPED_TRACE("the host-2 key pressed 300 ms after the keyboard's wake");
    const auto log_mark = t.log_mark();
    t.sleep_keyboard();
    ASSERT_TRUE(t.listed(kKeyboardSlot, false)) << t.log();
    ASSERT_TRUE(t.sessions_kept(log_mark)) << t.log();
    const auto wake_mark = t.log_mark();
    const auto woke_utc = std::chrono::system_clock::now();
    t.wake_keyboard();
    const auto woke = std::chrono::steady_clock::now();
    // For the record: when the host key is diverted again, if before the press.
    std::optional<std::chrono::milliseconds> rediverted;
    if (t.bolt_port_->wait_until([&] { return t.keyboard_->diverted_controls().contains(kHostKey2); }, kPressAfterWake))
      rediverted = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - woke);
    // The hand's timing, not a wait for the agent.
    std::this_thread::sleep_until(woke + kPressAfterWake);
    t.keyboard_->press(kHostKey2);
    t.keyboard_->release(kHostKey2);
    std::cout << fmt::format("[ figures  ] the host key diverted again {} after the wake; pressed {} ms after it\n",
                             rediverted ? fmt::format("{} ms", rediverted->count()) : std::string("not yet"),
                             kPressAfterWake.count());
    EXPECT_TRUE(t.wait_model([&] { return t.mouse_->current_host() == 1; }))
        << "the mouse stayed on host " << int{t.mouse_->current_host()} << t.log();
    EXPECT_TRUE(t.wait_model([&] { return t.keyboard_->current_host() == 1; }))
        << "the keyboard stayed on host " << int{t.keyboard_->current_host()} << t.log();
    // The agent's own account of the wake, against the wake's time.
    EXPECT_TRUE(t.wait_log("keyboard reconnected — re-arming host switch keys", wake_mark)) << t.log();
    const auto woke_ms = std::chrono::duration_cast<std::chrono::milliseconds>(woke_utc.time_since_epoch()).count();
    std::cout << fmt::format("[ figures  ] woken at {:%H:%M:%S}.{:03}Z\n",
                             std::chrono::floor<std::chrono::seconds>(woke_utc), woke_ms % 1000);
    const std::string woken_log = t.agent_->err().substr(wake_mark);
    for (std::size_t at = 0; at < woken_log.size();) {
      const auto end = std::min(woken_log.find('\n', at), woken_log.size());
      const auto line = woken_log.substr(at, end - at);
      if (line.find("re-arming") != std::string::npos || line.find("host transition") != std::string::npos)
        std::cout << "[ figures  ] " << line.substr(0, 120) << "\n";
      at = end + 1;
    }
    if (t.mouse_->current_host() != 1) t.leave_by_hand(*t.mouse_, kMouseSlot);
    if (t.keyboard_->current_host() != 1) t.leave_by_hand(*t.keyboard_, kKeyboardSlot);
    ASSERT_TRUE(t.listed(kKeyboardSlot, false)) << "the departed keyboard stayed online" << t.log();

    const auto back_mark = t.log_mark();
    t.come_back(*t.mouse_, kMouseSlot);
    t.come_back(*t.keyboard_, kKeyboardSlot);
    ASSERT_TRUE(t.listed(kMouseSlot, true)) << t.log();
    ASSERT_TRUE(t.listed(kKeyboardSlot, true)) << t.log();
    ASSERT_TRUE(t.armed(back_mark)) << "the keys were not diverted again after the return" << t.log();
  }

  {
    SCOPED_TRACE("an Easy-Switch press once the keyboard is awake");
    const auto mark = t.log_mark();
    t.keyboard_->press(kHostKey2);
    t.keyboard_->release(kHostKey2);
    EXPECT_TRUE(t.wait_model([&] { return t.mouse_->current_host() == 1; }))
        << "the mouse stayed on host " << int{t.mouse_->current_host()} << t.log();
    EXPECT_TRUE(t.wait_model([&] { return t.keyboard_->current_host() == 1; }))
        << "the keyboard stayed on host " << int{t.keyboard_->current_host()} << t.log();
    // The day goes on as the user would go on: whatever stayed follows by hand.
    if (t.mouse_->current_host() != 1) t.leave_by_hand(*t.mouse_, kMouseSlot);
    if (t.keyboard_->current_host() != 1) t.leave_by_hand(*t.keyboard_, kKeyboardSlot);
    ASSERT_TRUE(t.listed(kKeyboardSlot, false)) << "the departed keyboard stayed online" << t.log();

    SCOPED_TRACE("the keyboard on another host");
    const auto requests_mark = t.bolt_port_->received().size();
    const auto figures = t.absence(requests_mark, mark);
    print_figures("on another host", figures);
    EXPECT_LE(figures.requests, kMostRequests) << figures.sent << t.log();
    EXPECT_LE(figures.warnings, kMostWarnings) << t.log();

    const auto back_mark = t.log_mark();
    t.come_back(*t.mouse_, kMouseSlot);
    t.come_back(*t.keyboard_, kKeyboardSlot);
    ASSERT_TRUE(t.listed(kMouseSlot, true)) << t.log();
    ASSERT_TRUE(t.listed(kKeyboardSlot, true)) << t.log();
    ASSERT_TRUE(t.armed(back_mark)) << "the keys were not diverted again after the return" << t.log();
  }

  {
    SCOPED_TRACE("SIGTERM while the keyboard sleeps, its sessions listening");
    const auto mark = t.log_mark();
    t.sleep_keyboard();
    ASSERT_TRUE(t.listed(kKeyboardSlot, false)) << t.log();
    ASSERT_TRUE(t.sessions_kept(mark)) << "the sessions did not listen on" << t.log();
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.agent_->kill(SIGTERM));
    auto r = t.agent_->wait(kStepLimit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    std::cout << fmt::format("[ figures  ] SIGTERM with a restore owed to the sleeping keyboard: exit after {} ms\n",
                             took.count());
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_NE(r.err.find("releasing the input hook and exiting", mark), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("watcher teardown exceeded the process-exit deadline", mark), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("watcher ended before its graceful stop request", mark), std::string::npos) << r.err;
    // The key session ended at the stop, its restore owed to the sleeping
    // keyboard.
    EXPECT_NE(r.err.find("capture stopped index=2 capture=\"keyboard key\"", mark), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quillfen::testkit

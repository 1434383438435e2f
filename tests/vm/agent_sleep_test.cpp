// The shipped agent against a Bolt mouse with its gesture button bound that
// sleeps for a minute, beside a wired mouse with a bound button: whether the
// receiver stays silent for the sleeping slot or answers "out of reach", the
// mouse is not asked anything while it sleeps and nothing is warned of, the
// restore its session owes waits for it, the mouse gets its capture and DPI
// back when it wakes, and a SIGTERM while it sleeps again still gives the
// wired mouse its button back in a clean drain. The figures (requests to the
// sleeping slot, warnings) are printed for the record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "device/inventory/snapshot.hpp"
#include "ipc/response.hpp"
#include "kit/agent_socket.hpp"
#include "kit/child.hpp"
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
// How long the mouse sleeps; every request to its slot in that time counts.
constexpr auto kOutage = 60s;
constexpr std::uint16_t kGestureCid = 0x00C3;
constexpr std::uint16_t kMiddleCid = 0x0052;
constexpr std::uint16_t kMouseDpi = 1600;
constexpr std::uint8_t kMouseSlot = 1;
constexpr std::string_view kRestoreFailed = "failed to restore control mapping";
constexpr std::string_view kRestoreAwaits = "control restoration waits for the device to come back";
constexpr std::uint8_t kOutOfReach = 0x09;

constexpr const char* kConfig =
    "schema_version = 7\n"
    "[devices.'serial:EMUMOUSE0001']\n"
    "dpi = 1600\n"
    "[devices.'serial:EMUMOUSE0001'.bindings]\n"
    "GestureButton = { CustomShortcut = 'Ctrl+Shift+K' }\n"
    "[devices.'serial:EMUWIRED0001'.bindings]\n"
    "MiddleClick = { CustomShortcut = 'Ctrl+Shift+J' }\n";

class SleepingMouse {
 public:
  SleepingMouse()
      : bolt_(em::Receiver::bolt()),
        mouse_(bolt_->pair(kMouseSlot, em::presets::mouse())),
        wired_(em::HidppDevice::direct(em::presets::wired_mouse())) {}

  bool start(const char* agent_bin, std::string* error) {
    bolt_port_ = UhidPort::serve(bolt_, error);
    wired_port_ = UhidPort::serve(wired_, error);
    if (!bolt_port_ || !wired_port_) return false;
    kit::make_dirs(home_.config_home() + "/quillfen", 0700);
    kit::write_file(home_.config_home() + "/quillfen/config.toml", kConfig);
    agent_.emplace(kit::Process::spawn({agent_bin},
                                       {{"NO_COLOR", "1"},
                                        {"QUILLFEN_LOG", "info,quillfen_agent_core::watchers::gesture=debug"},
                                        {"DISPLAY", std::nullopt},
                                        {"WAYLAND_DISPLAY", std::nullopt},
                                        {"XDG_SESSION_TYPE", std::nullopt},
                                        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home_.root() + "/no-bus"}}));
    return true;
  }

  std::string log() const { return agent_ ? log_tail(*agent_) : std::string(); }
  bool wait_log(std::string_view text, std::size_t from = 0, std::chrono::milliseconds limit = kStepLimit) {
    return agent_->wait_for_stderr(text, limit, from);
  }
  std::size_t log_mark() const { return agent_->err().size(); }
  std::size_t warnings_since(std::size_t mark) const {
    return count_lines(agent_->err(), mark, "WARN", kRestoreFailed);
  }

  bool mouse_listed(bool online) { return slot_listed(bolt_->describe().product_id, kMouseSlot, online, kStepLimit); }

  // Reports the agent wrote to the mouse's slot since `mark`.
  std::size_t slot_requests_since(std::size_t mark) const {
    return testkit::slot_requests_since(*bolt_port_, kMouseSlot, mark);
  }
  std::size_t bolt_mark() const { return bolt_port_->received().size(); }

  void sleep() {
    bolt_->set_online(kMouseSlot, false);
    mouse_->sleep();
  }
  // Woken after a battery swap: its settings and diversions are gone.
  void wake() {
    mouse_->wake();
    mouse_->forget_settings();
    mouse_->reconnect();
    bolt_->set_online(kMouseSlot, true);
  }

  kit::HomeEnv home_;
  std::shared_ptr<em::Receiver> bolt_;
  std::shared_ptr<em::HidppDevice> mouse_;
  std::shared_ptr<em::HidppDevice> wired_;
  std::unique_ptr<UhidPort> bolt_port_;
  std::unique_ptr<UhidPort> wired_port_;
  std::optional<kit::Process> agent_;
};

TEST(AgentSleepVm, ASleepingMouseIsNotAskedAgainAndASigtermWhileItSleepsStillDrainsCleanly) {
  const char* agent_bin = std::getenv("QUILLFEN_VM_AGENT");
  if (!agent_bin) GTEST_SKIP() << "QUILLFEN_VM_AGENT not set (tests/vm/run sets it)";
  ASSERT_EQ(::access(agent_bin, X_OK), 0) << agent_bin;

  SleepingMouse t;
  std::string error;
  ASSERT_TRUE(t.start(agent_bin, &error)) << error;
  ASSERT_TRUE(t.wait_log("quillfen-agent started")) << t.log();
  ASSERT_TRUE(t.wait_log("control capture active index=1 ")) << "the mouse was never armed" << t.log();
  ASSERT_TRUE(t.wait_log("control capture active index=255 ")) << "the wired mouse was never armed" << t.log();
  ASSERT_TRUE(t.mouse_listed(true)) << t.log();
  ASSERT_TRUE(t.bolt_port_->wait_until([&] { return t.mouse_->dpi() == kMouseDpi; }, kStepLimit)) << t.log();
  ASSERT_TRUE(t.wired_->diverted_controls().contains(kMiddleCid)) << t.log();
  // The receiver either stays silent for a sleeping slot or answers at once.
  struct Sleep {
    const char* name;
    std::optional<std::uint8_t> receiver_answer;
  };
  const Sleep sleeps[] = {{"the receiver silent", std::nullopt}, {"the receiver answering out of reach", kOutOfReach}};
  for (const auto& c : sleeps) {
    {
      SCOPED_TRACE(fmt::format("the mouse sleeps for a minute, {}", c.name));
      t.bolt_->configure([&](em::ReceiverSpec& s) { s.offline_error = c.receiver_answer; });
      const auto requests_mark = t.bolt_mark();
      const auto log_mark = t.log_mark();
      t.sleep();
      ASSERT_TRUE(t.mouse_listed(false)) << "the sleeping mouse stayed online" << t.log();
      // Its session has ended and left the restore owed.
      ASSERT_TRUE(t.wait_log(kRestoreAwaits, log_mark)) << t.log();
      // A warning ends the wait early: it is the fault.
      (void)t.wait_log(kRestoreFailed, log_mark, kOutage);
      const auto requests = t.slot_requests_since(requests_mark);
      const auto warnings = t.warnings_since(log_mark);
      std::cout << fmt::format("[ figures  ] asleep {}s, {}: {} requests to the sleeping slot, {} WARN \"{}\"\n",
                               std::chrono::duration_cast<std::chrono::seconds>(kOutage).count(), c.name, requests,
                               warnings, kRestoreFailed);
      EXPECT_EQ(requests, 0u) << t.log();
      EXPECT_EQ(warnings, 0u) << t.log();
    }
    {
      SCOPED_TRACE(fmt::format("the mouse wakes with its firmware defaults, {}", c.name));
      const auto mark = t.log_mark();
      t.wake();
      ASSERT_TRUE(t.mouse_listed(true)) << "the woken mouse never came back online" << t.log();
      ASSERT_TRUE(t.wait_log("control capture active index=1 ", mark)) << "capture never re-armed" << t.log();
      EXPECT_TRUE(
          t.bolt_port_->wait_until([&] { return t.mouse_->diverted_controls().contains(kGestureCid); }, kStepLimit))
          << "the gesture button was not diverted again" << t.log();
      EXPECT_TRUE(t.bolt_port_->wait_until([&] { return t.mouse_->dpi() == kMouseDpi; }, kStepLimit))
          << "the DPI was not written again (the mouse has " << t.mouse_->dpi() << ")" << t.log();
      EXPECT_EQ(t.warnings_since(mark), 0u) << t.log();
    }
  }
  t.bolt_->configure([](em::ReceiverSpec& s) { s.offline_error = std::nullopt; });

  {
    SCOPED_TRACE("SIGTERM while the mouse sleeps again with its restore owed");
    const auto mark = t.log_mark();
    t.sleep();
    ASSERT_TRUE(t.mouse_listed(false)) << t.log();
    // The session has ended and left the restore owed.
    ASSERT_TRUE(t.wait_log(kRestoreAwaits, mark)) << t.log();
    ASSERT_TRUE(t.wired_->diverted_controls().contains(kMiddleCid)) << t.log();
    const auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(t.agent_->kill(SIGTERM));
    auto r = t.agent_->wait(kStepLimit);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    std::cout << fmt::format("[ figures  ] SIGTERM with a restore owed to the sleeping mouse: exit after {} ms\n",
                             took.count());
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_NE(r.err.find("releasing the input hook and exiting", mark), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("watcher teardown exceeded the process-exit deadline", mark), std::string::npos)
        << "the drain was not clean" << r.err;
    EXPECT_EQ(r.err.find("watcher ended before its graceful stop request", mark), std::string::npos) << r.err;
    EXPECT_FALSE(t.wired_->diverted_controls().contains(kMiddleCid)) << "the wired mouse kept its button diverted";
  }
}

}  // namespace
}  // namespace quillfen::testkit

// The GNOME Shell backend against a scripted extension on a private
// session bus.
#include <gtest/gtest.h>

#include <thread>

#include "hook/linux/foreground/gnome_shell.hpp"
#include "hook/linux/stop_pipe.hpp"
#include "hook/reports.hpp"
#include "kit/dbus/frontmost.hpp"
#include "kit/dbus/private_bus.hpp"
#include "kit/dbus/service.hpp"
#include "log/capture.hpp"

namespace quillfen::hook::linux::foreground {
namespace {

constexpr const char* kName = kit::dbus::kFrontmostName;
constexpr const char* kPath = kit::dbus::kFrontmostPath;
using FakeExtension = kit::dbus::ScriptedFrontmost;

using test::Observing;

class GnomeShellTest : public testing::Test {
 protected:
  // A skip raised in SetUp also keeps the test body from running, so the tests may use bus_
  // without checking it for null.
  void SetUp() override {
    try {
      bus_ = std::make_unique<kit::dbus::PrivateBus>();
    } catch (const std::exception& e) {
      GTEST_SKIP() << "no private bus: " << e.what();
    }
  }
  std::unique_ptr<kit::dbus::PrivateBus> bus_;
};

TEST_F(GnomeShellTest, ProbeNeedsTheExtension) {
  log::ScopedCapture capture;
  // The bus is up but nobody owns the extension's name yet, so this probe has to fail and log
  // once.
  EXPECT_EQ(GnomeShellBackend::probe(), nullptr);
  EXPECT_EQ(test::count_prefix(capture, "gnome-shell: Quillfen extension not reachable: "), 1u);
  FakeExtension ext(bus_->address(), "");
  auto backend = GnomeShellBackend::probe();
  ASSERT_NE(backend, nullptr) << "an empty class still answers";
  EXPECT_EQ(backend->name(), "gnome-shell");
  // An empty class is a valid answer meaning no focused application, so it becomes none and does
  // not count as a failed probe.
  EXPECT_EQ(backend->query(), std::nullopt);
  ext.set_focused("org.Gnome.Text Editor");
  EXPECT_EQ(backend->query(), "org.Gnome.Text Editor") << "exactly as sent";
}

TEST_F(GnomeShellTest, MalformedReplyDropsTheConnection) {
  FakeExtension ext(bus_->address(), "Firefox");
  auto backend = GnomeShellBackend::probe();
  ASSERT_TRUE(backend);
  log::ScopedCapture capture;
  ext.set_bad_reply(true);
  EXPECT_EQ(backend->query(), std::nullopt);
  EXPECT_EQ(test::count_prefix(capture, "gnome-shell: snapshot failed: "), 1u);
  ext.set_bad_reply(false);
  // Taken after the bad reply, so the last entry is the call made on the connection that is to be
  // dropped.
  auto senders = ext.calls("GetFocusedWmClass");
  EXPECT_EQ(backend->query(), "Firefox");
  auto after = ext.calls("GetFocusedWmClass");
  // One more call and no others: the query reconnects and asks once. The sender is the caller's
  // bus name, which differs between connections.
  ASSERT_EQ(after.size(), senders.size() + 1);
  EXPECT_NE(after.back().sender, senders.back().sender) << "a new connection";
}

TEST_F(GnomeShellTest, ObserveFollowsSignalsOnlyFromTheOwner) {
  auto ext = std::make_unique<FakeExtension>(bus_->address(), "Initial");
  auto backend = GnomeShellBackend::probe();
  ASSERT_TRUE(backend);
  log::ScopedCapture capture;
  Observing obs(std::move(backend));
  ASSERT_TRUE(obs.reports.wait_for("Initial"));
  ext->focus("Second");
  ASSERT_TRUE(obs.reports.wait_for("Second"));

  // A malformed body is ignored with a warning; the next one counts.
  ext->emit_signal(kPath, kName, "FocusedWmClassChanged", [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 7); });
  // Waiting for the warning makes sure the malformed signal was handled before the test goes on,
  // so the later reports show that the observer survived it.
  ASSERT_TRUE(test::wait_for_log(capture, "gnome-shell: malformed focus signal: "));

  // Another peer's signal, sent straight to us, is not the extension's.
  kit::dbus::ScriptedService rogue(bus_->address(), std::nullopt);
  // At least one peer must have been reached; otherwise the check that Rogue is not reported would
  // pass without testing anything.
  EXPECT_GE(rogue.emit_signal_to_all_peers(kPath, kName, "FocusedWmClassChanged",
                                           [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "Rogue"); }),
            1);
  ext->focus("Third");
  ASSERT_TRUE(obs.reports.wait_for("Third"));
  // Third was sent after Rogue and has been seen by now, so a look without waiting is enough.
  EXPECT_FALSE(obs.reports.wait_for("Rogue", 0, std::chrono::milliseconds(0)));

  // Leave: none once. Return: its current class without waiting for a signal.
  auto before = obs.reports.size();
  // Dropping the fake gives up its bus name. The count was taken before this, so the waits below
  // cannot be met by older reports.
  ext.reset();
  ASSERT_TRUE(obs.reports.wait_for(std::nullopt, before));
  ext = std::make_unique<FakeExtension>(bus_->address(), "Back");
  ASSERT_TRUE(obs.reports.wait_for("Back", before));
  ext->focus("");
  // Starts at the latest report, so the none from the extension's departure cannot satisfy this
  // wait, while one that arrived just before the size was read still does.
  ASSERT_TRUE(obs.reports.wait_for(std::nullopt, obs.reports.size() - 1));
  obs.stop();
  ASSERT_TRUE(obs.returned);
}

TEST_F(GnomeShellTest, BusGoneBacksOffAndStopEndsIt) {
  FakeExtension ext(bus_->address(), "App");
  auto backend = GnomeShellBackend::probe();
  ASSERT_TRUE(backend);
  log::ScopedCapture capture;
  Observing obs(std::move(backend));
  ASSERT_TRUE(obs.reports.wait_for("App"));
  bus_->stop();
  ASSERT_TRUE(obs.reports.wait_for(std::nullopt));
  // Holds the stop back until a reconnect has failed, so it has to end an observer that is without
  // a bus.
  ASSERT_TRUE(test::wait_for_log(capture, "gnome-shell: connection build failed: "));
  obs.stop();
  ASSERT_TRUE(obs.returned);
}

TEST_F(GnomeShellTest, AlreadyStoppedReturnsAtOnce) {
  FakeExtension ext(bus_->address(), "App");
  auto backend = GnomeShellBackend::probe();
  ASSERT_TRUE(backend);
  auto pipe = new_stop_pipe();
  auto state = std::make_shared<StopState>();
  // Fired before observe begins, and nothing is written to the pipe, so the state alone must be
  // enough to stop it.
  state->fire();
  test::Reports reports;
  // observe takes ownership of the backend it is called on, so the plain pointer is kept before
  // the move empties backend. The backend comes back as the result.
  auto* raw = backend.get();
  auto back = raw->observe(std::move(backend), StopSignal(state, std::move(pipe->read)), reports.report());
  EXPECT_TRUE(back);
  // App has focus, yet not even the initial class is reported once the stop has fired.
  EXPECT_EQ(reports.size(), 0u);
}

}  // namespace
}  // namespace quillfen::hook::linux::foreground

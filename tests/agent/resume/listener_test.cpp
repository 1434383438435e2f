/*
 * Runs the logind resume listener on its own thread against a private bus and a scripted logind,
 * and watches it from two sides: the gate it writes and the events it logs. The fixture starts the
 * listener when a test asks for it, and a sink keeps its log events so that a test can wait for a
 * registration, a failure or a lost stream before it sends the next signal. The version of the
 * gate counts real changes, which tells a repeated value from a new one. The bus and logind are
 * locals of a test, so they are gone before the fixture stops the thread.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "agent/resume_linux.hpp"
#include "kit/dbus/logind.hpp"
#include "kit/dbus/private_bus.hpp"
#include "log/log.hpp"
#include "rt/watch.hpp"

namespace {

using namespace quillfen;
using namespace std::chrono_literals;
using agent::resume_linux::Timings;
using kit::dbus::PrivateBus;
using kit::dbus::ScriptedLogind;

constexpr std::string_view kT = "quillfen_agent::resume_linux";
constexpr const char* kRegistered = "logind suspend/resume notifications registered";
constexpr const char* kFailed = "logind resume listener failed; reconnecting";
constexpr const char* kStill = "logind resume listener still unavailable";
constexpr const char* kEnded = "logind resume signal stream ended; reconnecting";

// Keeps the listener's events and wakes waiters on each one.
class WaitingSink final : public log::Sink {
 public:
  void write(const log::Event& event) override {
    // The filter installed by the fixture lets every target through at Trace, so events from other
    // parts are dropped here and cannot disturb counts or positions.
    if (event.target != kT) return;
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }
  std::vector<log::Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.message == message ? 1 : 0;
    return n;
  }
  // The count is over everything recorded so far, not over what arrives after the call. An event
  // logged earlier satisfies the wait at once, and waiting for a second registration needs n = 2.
  // The result is false when the time runs out.
  bool wait_for(std::string_view message, std::size_t n = 1, std::chrono::milliseconds timeout = 30s) const {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      std::size_t k = 0;
      for (const auto& e : events_) k += e.message == message ? 1 : 0;
      return k >= n;
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<log::Event> events_;
};

// A gate of its own, observed through its version (one per real change).
class Listener : public ::testing::Test {
 protected:
  // The sender kept here is used to read the version. It is built from the pair, so the pair must
  // stay declared before it.
  Listener() : watch_(rt::watch<bool>(false)), sender_(watch_.first) {
    log::install(log::Filter({{"", log::Level::Trace}}), {sink_});
  }
  // The thread is joined before the sink is uninstalled, and before the members it reaches through
  // `this` are destroyed.
  ~Listener() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    log::install(log::Filter(), {});
  }
  void start(Timings timings = {.first_retry = 50ms, .retry_cap = 400ms, .pause_after_end = 50ms}) {
    thread_ = std::jthread([this, timings](std::stop_token stop) {
      agent::resume_linux::run_listener(hid::device_io::DeviceIoGateWriter(watch_.first), timings, stop);
    });
  }
  bool suspended() const { return *watch_.second.borrow(); }
  std::uint64_t version() const { return sender_.version(); }
  // Waits until the gate shows `value` at `at_version` or later.
  bool wait_gate(bool value, std::uint64_t at_version, std::chrono::milliseconds timeout = 30s) {
    auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      // The value alone would not do: the gate starts at false, so waiting for a reopened gate
      // would succeed before the first signal. The version rules that out.
      if (suspended() == value && version() >= at_version) return true;
      std::this_thread::sleep_for(2ms);
    }
    return false;
  }

  std::shared_ptr<WaitingSink> sink_ = std::make_shared<WaitingSink>();
  std::pair<rt::Watch<bool>::Sender, rt::Watch<bool>::Receiver> watch_;
  rt::Watch<bool>::Sender sender_;
  std::jthread thread_;
};

TEST_F(Listener, MirrorsPrepareForSleepWritingOnlyChanges) {
  PrivateBus bus;
  ScriptedLogind logind(bus.address());
  start();
  ASSERT_TRUE(sink_->wait_for(kRegistered));
  EXPECT_EQ(version(), 0u);  // false while open: nothing written

  // Traced through the gate: false changes nothing, true makes version 1, the second true changes
  // nothing, and the last false makes version 2.
  logind.prepare_for_sleep(false);
  logind.prepare_for_sleep(true);
  logind.prepare_for_sleep(true);
  logind.prepare_for_sleep(false);
  ASSERT_TRUE(wait_gate(false, 2));
  // Closed once, opened once: the repeated true woke nobody.
  EXPECT_EQ(version(), 2u);
  EXPECT_TRUE(logind.calls("Inhibit").empty());
  EXPECT_EQ(sink_->count(kFailed), 0u);
}

TEST_F(Listener, IgnoresADirectedSignalFromAnotherPeer) {
  PrivateBus bus;
  ScriptedLogind logind(bus.address());
  start();
  ASSERT_TRUE(sink_->wait_for(kRegistered));
  kit::dbus::ScriptedService rogue(bus.address(), std::nullopt);
  // At least one peer must have been sent the signal, otherwise the gate would stay open for the
  // wrong reason.
  ASSERT_GE(rogue.emit_signal_to_all_peers(kit::dbus::kLogindPath, kit::dbus::kLogindManager, "PrepareForSleep",
                                           [](sd_bus_message* m) { return kit::dbus::append_value(m, true); }),
            1);
  // Once the refusal is logged the signal has been handled, so the open gate below is a result and
  // not just an early look.
  ASSERT_TRUE(sink_->wait_for("ignored PrepareForSleep from a peer that is not logind"));
  EXPECT_FALSE(suspended());
  // logind's own signal still counts.
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(wait_gate(true, 1));
}

TEST_F(Listener, UndecodableBodyDropsTheSubscriptionAndKeepsTheGate) {
  PrivateBus bus;
  ScriptedLogind logind(bus.address());
  start();
  ASSERT_TRUE(sink_->wait_for(kRegistered));
  logind.prepare_for_sleep(true);
  ASSERT_TRUE(wait_gate(true, 1));
  // The body is a string where the listener expects a boolean. The logged error must name the
  // signature it found, "s".
  logind.emit_prepare_for_sleep([](sd_bus_message* m) { return kit::dbus::append_value(m, std::string("yes")); });
  ASSERT_TRUE(sink_->wait_for(kFailed));
  ASSERT_TRUE(sink_->wait_for(kRegistered, 2));
  // Looked at after the second registration, so this covers the failure and the reconnect: neither
  // may reopen a gate that logind closed.
  EXPECT_TRUE(suspended());
  auto events = sink_->events();
  auto failed = std::find_if(events.begin(), events.end(), [](const auto& e) { return e.message == kFailed; });
  ASSERT_NE(failed, events.end());
  EXPECT_EQ(failed->level, log::Level::Warn);
  EXPECT_NE(log::to_text(*failed->field("error")).find("\"s\""), std::string::npos);
}

TEST_F(Listener, NoBusThenABus) {
  PrivateBus bus({.start = false});
  start();
  ASSERT_TRUE(sink_->wait_for(kStill, 3));
  EXPECT_EQ(sink_->count(kFailed), 1u);
  bus.start();
  ScriptedLogind logind(bus.address());
  ASSERT_TRUE(sink_->wait_for(kRegistered));
  EXPECT_EQ(sink_->count(kFailed), 1u);
  // One WARN, then DEBUGs only, then the INFO.
  auto events = sink_->events();
  // One failure, at least three repeats and one registration make five events at the least.
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front().message, kFailed);
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i].message, kStill);
    EXPECT_EQ(events[i].level, log::Level::Debug);
  }
  EXPECT_EQ(events.back().level, log::Level::Info);
}

TEST_F(Listener, BusRestartReconnectsAndReadsTheStateItMissed) {
  PrivateBus bus;
  auto logind = std::make_unique<ScriptedLogind>(bus.address());
  start();
  ASSERT_TRUE(sink_->wait_for(kRegistered));
  logind->prepare_for_sleep(true);
  ASSERT_TRUE(wait_gate(true, 1));

  // The resume's false is lost with the bus; the restarted logind says
  // false only through its property.
  logind.reset();
  bus.restart();
  ASSERT_TRUE(sink_->wait_for(kEnded));
  // The new logind joins only after the loss was logged, so the second registration belongs to the
  // restarted bus.
  logind = std::make_unique<ScriptedLogind>(bus.address());
  logind->set_preparing_for_sleep(false);
  ASSERT_TRUE(sink_->wait_for(kRegistered, 2));
  ASSERT_TRUE(wait_gate(false, 2));

  // A later failure starts again from the first delay, with a WARN.
  bus.stop();
  ASSERT_TRUE(sink_->wait_for(kEnded, 2));
  ASSERT_TRUE(sink_->wait_for(kFailed));
}

}  // namespace

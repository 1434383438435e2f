// The foreground-application watcher over a scripted observer, with short
// timings: what it publishes on notifications, refreshes and restarts, and
// when it ends.
#include "agent_core/watchers/foreground_app.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "hook/linux/foreground/x11.hpp"
#include "kit/x11/x_server.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::watchers::foreground_app {
namespace {

using hook::ForegroundApp;
using hook::linux::foreground::ForegroundObserverError;

using namespace std::chrono_literals;
using App = std::optional<ForegroundApp>;

class ScriptedObserver final : public Observer {
 public:
  struct Held final : Subscription {
    ScriptedObserver* owner;
    explicit Held(ScriptedObserver* o) : owner(o) {}
    ~Held() override {
      std::lock_guard lock(owner->mutex_);
      owner->callback_.reset();
      ++owner->released_;
      owner->changed_.notify_all();
    }
  };

  std::expected<std::unique_ptr<Subscription>, ForegroundObserverError> subscribe(Callback cb) override {
    std::lock_guard lock(mutex_);
    ++attempts_;
    changed_.notify_all();
    if (failures_ > 0) {
      --failures_;
      return std::unexpected(ForegroundObserverError::failed("no stop pipe"));
    }
    callback_ = std::move(cb);
    finished_ = false;
    return std::make_unique<Held>(this);
  }
  bool worker_finished() override {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  App frontmost_app() override {
    std::unique_lock lock(mutex_);
    ++reads_;
    App value = value_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_reads_; });
    return value;
  }
  // While held, a read waits (the watcher sits in its publication).
  void hold_reads(bool on) {
    std::lock_guard lock(mutex_);
    hold_reads_ = on;
    changed_.notify_all();
  }

  void set(App v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }
  void fail_next(int n) {
    std::lock_guard lock(mutex_);
    failures_ = n;
  }
  void finish_worker() {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  // A change notification, as the observer's worker delivers it.
  void notify(int times = 1) {
    std::lock_guard lock(mutex_);
    if (!callback_) return;
    for (int i = 0; i < times; ++i) (*callback_)(value_);
  }
  // The observer lets go of the subscriber's callback.
  void disconnect() {
    std::lock_guard lock(mutex_);
    callback_.reset();
  }
  // Waits until the watcher has read the value `n` times in all.
  bool wait_reads(int n) { return wait([&] { return reads_ >= n; }); }
  bool wait_subscribed(int attempts) { return wait([&] { return attempts_ >= attempts && callback_.has_value(); }); }
  bool wait_released(int n) { return wait([&] { return released_ >= n; }); }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  template <class P>
  bool wait(P pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, pred);
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<Callback> callback_;
  App value_;
  int failures_ = 0;
  int attempts_ = 0;
  int reads_ = 0;
  int released_ = 0;
  bool finished_ = false;
  bool hold_reads_ = false;
};

ForegroundApp app(std::string id, std::string name) { return ForegroundApp{std::move(id), std::move(name)}; }

class ForegroundWatcher : public ::testing::Test {
 protected:
  void start(Timings t) {
    auto [tx, rx] = rt::unbounded_mpsc<App>();
    updates_.emplace(std::move(rx));
    thread_ = std::thread([this, t, tx = std::move(tx)]() mutable { run(std::move(tx), observer_, t); });
  }
  App next() {
    auto item = updates_->blocking_recv_until(std::chrono::steady_clock::now() + 20s);
    if (!item) throw std::runtime_error("no update came");
    return *item;
  }
  bool nothing_queued() { return !updates_->try_recv().has_value(); }
  // Dropping the receiver is what ends the watcher.
  // The watcher notices at its next publication or check.
  void end() {
    updates_.reset();
    observer_.set(app("after-the-end", "after-the-end"));
    observer_.notify();
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override { end(); }

  log::ScopedCapture capture_;
  ScriptedObserver observer_;
  std::optional<rt::MpscReceiver<App>> updates_;
  std::thread thread_;
};

// No timeout fires during these cases: every publication follows a notification.
TEST_F(ForegroundWatcher, PublishesEachChangeOnceStartingWithNone) {
  start(Timings{1h, 1h});
  ASSERT_TRUE(observer_.wait_subscribed(1));
  observer_.notify();
  EXPECT_EQ(next(), App{});  // the first publication, though nothing is known

  struct Step {
    App value;
    bool published;
  };
  const std::vector<Step> steps{
      {app("firefox", "Firefox"), true},
      {app("firefox", "Firefox"), false},        // a repeat
      {app("firefox", "Firefox Nightly"), true},  // only the display name changed
      {std::nullopt, true},
      {app("firefox", "Firefox Nightly"), true},
  };
  int reads = observer_.reads();
  for (const Step& s : steps) {
    observer_.set(s.value);
    observer_.notify();
    ASSERT_TRUE(observer_.wait_reads(++reads));
    if (s.published) {
      EXPECT_EQ(next(), s.value);
    }
    EXPECT_TRUE(nothing_queued());
  }
}

TEST_F(ForegroundWatcher, ABurstOfNotificationsIsOnePublication) {
  start(Timings{1h, 1h});
  ASSERT_TRUE(observer_.wait_subscribed(1));
  observer_.hold_reads(true);
  observer_.notify();
  ASSERT_TRUE(observer_.wait_reads(1));
  // The burst arrives while the watcher publishes: it must cost one read.
  observer_.set(app("kitty", "kitty"));
  observer_.notify(5);
  observer_.hold_reads(false);
  EXPECT_EQ(next(), App{});
  EXPECT_EQ(next(), App{app("kitty", "kitty")});
  ASSERT_TRUE(observer_.wait_reads(2));
  observer_.set(app("code", "code"));
  observer_.notify();
  EXPECT_EQ(next(), App{app("code", "code")});
  EXPECT_EQ(observer_.reads(), 3);
}

TEST_F(ForegroundWatcher, RetriesAFailingObserverAndPublishesDirectlyAtMostOncePerRefresh) {
  observer_.fail_next(3);
  observer_.set(app("xterm", "xterm"));
  start(Timings{1h, 1ms});
  EXPECT_EQ(next(), App{app("xterm", "xterm")});  // at once, not after a refresh
  ASSERT_TRUE(capture_.wait_for("could not start native foreground-app observer; retrying", kTarget, 3));
  ASSERT_TRUE(observer_.wait_subscribed(4));
  for (const auto& e : capture_.find("could not start native foreground-app observer; retrying", kTarget)) {
    EXPECT_EQ(std::get<std::string>(*e.field("error")), "foreground-application observer failed: no stop pipe");
  }
  // The same failure on every retry is told once.
  const auto starts = capture_.find("could not start native foreground-app observer; retrying", kTarget);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].level, log::Level::Warn);
  EXPECT_EQ(starts[1].level, log::Level::Debug);
  EXPECT_EQ(starts[2].level, log::Level::Debug);
  EXPECT_EQ(observer_.reads(), 1);
}

TEST_F(ForegroundWatcher, ARefreshReReadsAndResubscribesWithoutDelay) {
  observer_.set(app("gimp", "GIMP"));
  // A restart delay would stall the test: a refresh of a live worker has none.
  start(Timings{20ms, 1h});
  ASSERT_TRUE(observer_.wait_subscribed(1));
  observer_.notify();
  EXPECT_EQ(next(), App{app("gimp", "GIMP")});
  observer_.set(app("inkscape", "Inkscape"));  // no notification
  EXPECT_EQ(next(), App{app("inkscape", "Inkscape")});
  EXPECT_TRUE(observer_.wait_released(1));
  EXPECT_TRUE(observer_.wait_subscribed(2));
}

struct RestartCase {
  const char* name;
  bool worker_stops;  // else the observer lets the callback go
  const char* message;
  const char* error;  // empty: no field
};

class ForegroundRestart : public ForegroundWatcher, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(ForegroundRestart, ResubscribesAfterTheDelay) {
  const RestartCase& c = GetParam();
  start(Timings{c.worker_stops ? 20ms : 1h, 5ms});
  ASSERT_TRUE(observer_.wait_subscribed(1));
  observer_.notify();
  EXPECT_EQ(next(), App{});
  if (c.worker_stops) {
    observer_.finish_worker();
  } else {
    observer_.disconnect();
  }
  ASSERT_TRUE(capture_.wait_for(c.message, kTarget));
  ASSERT_TRUE(observer_.wait_released(1));
  ASSERT_TRUE(observer_.wait_subscribed(2));
  const auto e = capture_.find(c.message, kTarget).front();
  EXPECT_EQ(e.level, log::Level::Warn);
  if (*c.error != '\0') {
    EXPECT_EQ(std::get<std::string>(*e.field("error")), c.error);
  }
  // The last published value survives: the same none is not sent again.
  observer_.notify();
  observer_.set(app("vim", "vim"));
  observer_.notify();
  EXPECT_EQ(next(), App{app("vim", "vim")});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForegroundRestart,
    ::testing::Values(RestartCase{"worker_stopped", true, "native foreground-app observer stopped; restarting",
                                  "foreground-application observer failed: Linux foreground observer worker stopped"},
                      RestartCase{"disconnected", false, "native foreground-app observer disconnected; restarting", ""}),
    [](const ::testing::TestParamInfo<RestartCase>& p) { return std::string(p.param.name); });

TEST_F(ForegroundWatcher, EndsWhenTheReceiverIsDropped) {
  start(Timings{20ms, 1h});
  ASSERT_TRUE(observer_.wait_subscribed(1));
  end();  // joins: the watcher found the receiver gone
  EXPECT_EQ(capture_.count("foreground-app watcher receiver dropped — exiting", kTarget), 1u);
  EXPECT_TRUE(observer_.wait_released(1));
}

}  // namespace
}  // namespace quillfen::agent_core::watchers::foreground_app

namespace quillfen::agent_core::watchers::foreground_app {
namespace {

// Once through the real observer and its X11 backend on Xvfb.
TEST(ForegroundWatcherX11, PublishesTheActiveWindowsClassAsItChanges) {
  using namespace std::string_literals;
  kit::XServer server;
  if (!server.ok()) GTEST_SKIP() << server.error();
  kit::XClient client;
  ASSERT_TRUE(client.ok());
  auto a = client.create_window(10, 10, 50, 50);
  client.set_wm_class(a, "xterm\0XTerm\0"s);
  auto b = client.create_window(100, 10, 50, 50);
  client.set_wm_class(b, "gimp\0Gimp\0"s);
  client.set_active(a);
  client.sync();

  hook::linux::foreground::ForegroundObserver observer(
      []() -> std::unique_ptr<hook::linux::foreground::ForegroundBackend> {
        return hook::linux::foreground::X11Backend::create();
      });
  auto [tx, rx] = rt::unbounded_mpsc<App>();
  auto seam = over(observer);
  // A short refresh, so that the end below is seen soon.
  std::thread watcher([&seam, tx = std::move(tx)]() mutable { run(std::move(tx), *seam, Timings{100ms, 100ms}); });
  auto until = [&rx](const std::string& id) {
    for (;;) {
      auto item = rx.blocking_recv_until(std::chrono::steady_clock::now() + 20s);
      if (!item) return false;
      if (*item && (*item)->id == id) return true;
    }
  };
  EXPECT_TRUE(until("XTerm"));
  client.set_active(b);
  client.sync();
  EXPECT_TRUE(until("Gimp"));
  { auto gone = std::move(rx); }
  watcher.join();
}

}  // namespace
}  // namespace quillfen::agent_core::watchers::foreground_app

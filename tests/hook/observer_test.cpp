// The foreground observer over scripted backends: delivery order and
// repeats, the worker's start and stop with the subscribers, and its health.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "hook/linux/foreground.hpp"
#include "hook/reports.hpp"
#include "log/capture.hpp"

namespace quillfen::hook::linux::foreground {
namespace {

// Shared between a test and its scripted backend: the report function of
// the running observe, and what the backend went through.
struct Script {
  // Guards report and runs, which the worker thread writes in observe while the test thread reads
  // them. query_answer is read without it, so a test sets that while no query can be running.
  std::mutex mutex;
  std::condition_variable cv;
  // Holds a function only between the start and the end of an observe; empty at other times. send
  // relies on this to tell whether a worker is there to take a value.
  Report report;
  int runs = 0;
  bool throw_in_observe = false;
  std::optional<std::string> query_answer;

  // Blocks until an observe has stored its report function, so a test may call it straight after
  // subscribing. The wait has no time limit: with no worker started it would never return.
  void send(std::optional<std::string> v) {
    Report r;
    {
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return bool(report); });
      // Copied out so that the call below runs without the lock; delivery to the subscribers then
      // never happens with the script's mutex held.
      r = report;
    }
    r(std::move(v));
  }
  // runs counts each entry into observe, also one that throws, and never goes down, so
  // wait_runs(2) waits for a second start even after the first run has ended. False means 20
  // seconds passed.
  bool wait_runs(int n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return runs >= n; });
  }
};

// Keeps its whole state in the shared Script, so a test can still read the counters after the
// observer has destroyed or replaced the backend.
class ScriptedBackend final : public ForegroundBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> s) : script_(std::move(s)) {}
  std::optional<std::string> query() override { return script_->query_answer; }
  // Owns itself through `self` while it runs: returning it hands the backend back for the next
  // start, and leaving by an exception destroys it.
  std::unique_ptr<ForegroundBackend> observe(std::unique_ptr<ForegroundBackend> self, StopSignal stop,
                                             Report report) override {
    {
      std::lock_guard lock(script_->mutex);
      ++script_->runs;
      // Set and announced under the same lock as the run count, so a test woken by either wait
      // finds both up to date.
      script_->report = report;
      script_->cv.notify_all();
      if (script_->throw_in_observe) {
        // Cleared before the throw, or a later send would call into a worker that has ended.
        script_->report = nullptr;
        throw std::runtime_error("scripted failure");
      }
    }
    stop.wait();
    // Taken again only after the stop has come; holding it during the wait would block send and
    // wait_runs for the whole run.
    std::lock_guard lock(script_->mutex);
    script_->report = nullptr;
    return self;
  }
  std::string_view name() const noexcept override { return "scripted"; }

 private:
  std::shared_ptr<Script> script_;
};

// The observer is declared last and so destroyed first: its factory uses `this`, script and
// chosen, which have to outlive it. chosen counts the factory's calls, which shows whether a
// backend was reused or made anew.
struct Fixture {
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::atomic<int> chosen{0};
  ForegroundObserver observer{[this] {
    ++chosen;
    return std::make_unique<ScriptedBackend>(script);
  }};
};

// Records what one subscriber received.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::optional<ForegroundApp>> values;
  // The callback keeps a pointer to this object, so a Received has to be declared before its
  // subscription and outlive it.
  ForegroundCallback callback() {
    return [this](const std::optional<ForegroundApp>& v) {
      std::lock_guard lock(mutex);
      values.push_back(v);
      cv.notify_all();
    };
  }
  // Returns once at least n values are there, so it does not rule out extra ones; the tests
  // compare get() or its size where the exact number matters.
  bool wait_size(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return values.size() >= n; });
  }
  std::vector<std::optional<ForegroundApp>> get() {
    std::lock_guard lock(mutex);
    return values;
  }
};

std::optional<ForegroundApp> app(const char* id) { return ForegroundApp::from_id(id); }

TEST(ForegroundObserver, EachChangeOnceAndInOrderToEverySubscriber) {
  Fixture f;
  Received a, b;
  auto sa = f.observer.subscribe(a.callback());
  ASSERT_TRUE(sa);
  auto sb = f.observer.subscribe(b.callback());
  ASSERT_TRUE(sb);
  // The outer optional tells whether a worker runs, the inner one whether an application is known.
  // std::in_place gives a present outer value with an empty inner one, which a plain nullopt would
  // not.
  EXPECT_EQ(f.observer.current(), std::optional<std::optional<ForegroundApp>>(std::in_place))
      << "running before the first report: present but empty";
  f.script->send(std::nullopt);  // the first report is delivered even when none
  f.script->send("one");
  f.script->send("one");
  f.script->send("two");
  f.script->send(std::nullopt);
  // Five sends make four deliveries: the second "one" equals the value before it and is dropped,
  // while the closing none differs from "two" and is passed on.
  const std::vector<std::optional<ForegroundApp>> want{std::nullopt, app("one"), app("two"), std::nullopt};
  ASSERT_TRUE(a.wait_size(4));
  ASSERT_TRUE(b.wait_size(4));
  EXPECT_EQ(a.get(), want);
  EXPECT_EQ(b.get(), want);
  // Two subscribers share one observe; the second subscription starts no worker of its own.
  EXPECT_EQ(f.script->runs, 1);
}

TEST(ForegroundObserver, LateSubscriberGetsTheCurrentValueAtOnce) {
  Fixture f;
  Received early, late;
  auto se = f.observer.subscribe(early.callback());
  ASSERT_TRUE(se);
  // Makes sure that observe has begun, so the empty list below is not merely due to a thread that
  // has yet to start.
  ASSERT_TRUE(f.script->wait_runs(1));
  EXPECT_TRUE(early.get().empty()) << "nothing before the first report";
  f.script->send("term");
  ASSERT_TRUE(early.wait_size(1));
  auto sl = f.observer.subscribe(late.callback());
  ASSERT_TRUE(sl);
  // Read without waiting: the known value has to be delivered before subscribe returns.
  EXPECT_EQ(late.get(), (std::vector<std::optional<ForegroundApp>>{app("term")}));
  EXPECT_EQ(f.observer.current(), std::optional<std::optional<ForegroundApp>>(app("term")));
}

TEST(ForegroundObserver, WorkerLivesWhileAnySubscriptionDoes) {
  Fixture f;
  Received a, b, c;
  EXPECT_EQ(f.observer.current(), std::nullopt) << "idle";
  {
    auto sa = f.observer.subscribe(a.callback());
    ASSERT_TRUE(sa);
    {
      auto sb = f.observer.subscribe(b.callback());
      ASSERT_TRUE(sb);
      f.script->send("x");
      ASSERT_TRUE(b.wait_size(1));
    }
    f.script->send("y");  // the worker still runs for the first
    ASSERT_TRUE(a.wait_size(2));
    // The first subscriber already holds "y" here, so that value has been through delivery, and
    // the second still has only "x".
    EXPECT_EQ(b.get().size(), 1u) << "a released subscriber hears nothing more";
  }
  EXPECT_EQ(f.observer.current(), std::nullopt) << "stopped";
  // Written while no worker runs, since query reads it without the lock.
  f.script->query_answer = "direct";
  EXPECT_EQ(f.observer.frontmost_app(), app("direct")) << "no worker: the held backend answers";
  auto sc = f.observer.subscribe(c.callback());
  ASSERT_TRUE(sc);
  // The second run comes from a new worker on the old backend: runs goes from 1 to 2 while chosen
  // stays at 1.
  ASSERT_TRUE(f.script->wait_runs(2));
  EXPECT_EQ(f.observer.current(), std::optional<std::optional<ForegroundApp>>(std::in_place)) << "state reset";
  f.script->send("y");
  ASSERT_TRUE(c.wait_size(1));
  EXPECT_EQ(c.get().front(), app("y"));
  // query_answer is still "direct", so this result shows that a running worker's last report is
  // used in place of a query.
  EXPECT_EQ(f.observer.frontmost_app(), app("y"));
  EXPECT_EQ(f.chosen.load(), 1) << "the same backend object came back";
  EXPECT_FALSE(f.observer.worker_finished());
}

TEST(ForegroundObserver, PanickingCallbackDoesNotStopDelivery) {
  log::ScopedCapture capture;
  Fixture f;
  Received ok;
  auto bad = f.observer.subscribe([](const std::optional<ForegroundApp>&) { throw std::runtime_error("boom"); });
  ASSERT_TRUE(bad);
  auto good = f.observer.subscribe(ok.callback());
  ASSERT_TRUE(good);
  f.script->send("a");
  f.script->send("b");
  // Both values arrive although the other subscriber throws on each of them, which is why the log
  // holds two entries.
  ASSERT_TRUE(ok.wait_size(2));
  EXPECT_EQ(capture.count("foreground-application callback panicked"), 2u);
}

TEST(ForegroundObserver, WorkerThatEndsIsReportedAndReplacedAtTheStop) {
  log::ScopedCapture capture;
  Fixture f;
  // Set before subscribing, because the subscription starts the worker that reads it.
  f.script->throw_in_observe = true;
  Received r;
  {
    auto s = f.observer.subscribe(r.callback());
    ASSERT_TRUE(s);
    // The worker ends on its own thread at some later moment, so its state is polled, with a limit
    // that keeps a failure from hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!f.observer.worker_finished() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_EQ(f.observer.worker_error(), "Linux foreground observer worker stopped");
  }
  // Checked after the scope: releasing the last subscription stops the worker, and that is when
  // its failure is logged.
  EXPECT_EQ(capture.count("foreground-application worker panicked on shutdown: Any { .. }"), 1u);
  // The exception destroyed the first backend inside observe, so nothing was left to reuse and the
  // factory ran a second time.
  EXPECT_EQ(f.chosen.load(), 2) << "a fresh backend choice";
  EXPECT_FALSE(f.observer.worker_finished());
}

TEST(ForegroundObserver, NullBackendReportsNoneOnce) {
  ForegroundObserver observer([] { return std::make_unique<NullBackend>(); });
  Received r;
  auto s = observer.subscribe(r.callback());
  ASSERT_TRUE(s);
  ASSERT_TRUE(r.wait_size(1));
  EXPECT_EQ(r.get().front(), std::nullopt);
  EXPECT_EQ(observer.frontmost_app(), std::nullopt);
}

TEST(ForegroundObserverError, Texts) {
  EXPECT_EQ(ForegroundObserverError::failed("x").to_string(), "foreground-application observer failed: x");
  EXPECT_EQ(ForegroundObserverError::unsupported().to_string(),
            "foreground-application observation is unsupported on this platform");
}

TEST(SelectBackend, FirstUsableCandidateWinsWithTheXWaylandHint) {
  // Only the name matters for the choice, so query and observe do the least that the interface
  // allows.
  struct Named final : ForegroundBackend {
    std::string_view n;
    explicit Named(std::string_view s) : n(s) {}
    std::optional<std::string> query() override { return std::nullopt; }
    std::unique_ptr<ForegroundBackend> observe(std::unique_ptr<ForegroundBackend> self, StopSignal, Report) override {
      return self;
    }
    std::string_view name() const noexcept override { return n; }
  };
  int later_calls = 0;
  log::ScopedCapture capture;
  // The first candidate yields no backend and is passed over, the second is taken, and the third
  // must not even be called, since making a backend may open a connection. The leading true says
  // that the session is Wayland, which brings the XWayland hint.
  auto got = select_backend_from(true, {[] { return std::unique_ptr<ForegroundBackend>(); },
                                        [] { return std::make_unique<Named>("x11"); },
                                        [&] { ++later_calls; return std::make_unique<Named>("late"); }});
  EXPECT_EQ(got->name(), "x11");
  EXPECT_EQ(later_calls, 0);
  EXPECT_EQ(capture.count("frontmost: using 'x11' backend"), 1u);
  EXPECT_EQ(test::count_prefix(capture, "frontmost: on Wayland but using the X11/XWayland backend"), 1u);
  // An empty list still gives a usable object, so callers need no null check on the result.
  auto none = select_backend_from(false, {});
  EXPECT_EQ(none->name(), "null");
  EXPECT_EQ(capture.count("frontmost: no usable backend; frontmost_app_id will return None"), 1u);
}

}  // namespace
}  // namespace quillfen::hook::linux::foreground

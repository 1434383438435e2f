/*
 * Runs a loop that subscribes to the foreground observer, turns its notifications into wake-ups
 * and publishes the foreground application when it differs from the last one sent. The callback
 * ignores the value it is given and only puts a token in a one-slot queue; the loop then reads the
 * current value itself. A subscription round ends after a quiet refresh period or when the
 * observer lets go of the callback, and a new subscription follows. A closed update queue ends the
 * loop.
 */
#include "agent_core/watchers/foreground_app.hpp"

#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "log/log.hpp"
#include "log/repeat.hpp"
#include "rt/thread.hpp"

namespace quillfen::agent_core::watchers::foreground_app {

using hook::ForegroundApp;
using hook::linux::foreground::ForegroundObserverError;

namespace fg = hook::linux::foreground;
using Clock = std::chrono::steady_clock;

namespace {

class RealObserver final : public Observer {
 public:
  explicit RealObserver(fg::ForegroundObserver& o) : observer_(o) {}

  // Puts the native subscription behind the interface type, so that destroying the base pointer
  // releases it.
  struct Held final : Subscription {
    explicit Held(fg::ForegroundSubscription s) : sub(std::move(s)) {}
    fg::ForegroundSubscription sub;
  };

  std::expected<std::unique_ptr<Subscription>, ForegroundObserverError> subscribe(Callback callback) override {
    auto sub = observer_.subscribe(std::move(callback));
    if (!sub) return std::unexpected(sub.error());
    return std::make_unique<Held>(std::move(*sub));
  }
  bool worker_finished() override { return observer_.worker_finished(); }
  std::optional<ForegroundApp> frontmost_app() override { return observer_.frontmost_app(); }

 private:
  fg::ForegroundObserver& observer_;
};

// Nothing published yet, or the last value sent.
using LastPublished = std::optional<std::optional<ForegroundApp>>;

void log_receiver_gone() { QF_DEBUG(kTarget, "foreground-app watcher receiver dropped — exiting"); }

// False when the thread must end.
bool publish_current(UpdateSender& updates, LastPublished& last, Observer& observer) {
  std::optional<ForegroundApp> current = observer.frontmost_app();
  // The outer optional is empty until the first publication, so a first value of "no application"
  // is still sent; a second one in a row equals *last and is skipped.
  if (last && *last == current) return true;
  last = current;
  QF_DEBUG(kTarget, "foreground application changed", {{"value", hook::debug(current)}});
  if (!updates.send(std::move(current))) {
    log_receiver_gone();
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<Observer> global_observer() { return over(fg::ForegroundObserver::global()); }
std::unique_ptr<Observer> over(fg::ForegroundObserver& observer) { return std::make_unique<RealObserver>(observer); }

void run(UpdateSender updates, Observer& observer, Timings timings) {
  LastPublished last;
  // Due at once, so a failed first start still publishes a value. While starts keep failing, the
  // value is re-read by polling: with the defaults, a retry every 2 s but a read only about every
  // 30 s.
  Clock::time_point refresh_at = Clock::now();
  // Without a display the start fails on every retry: told once per error.
  log::RepeatGate failed_starts;
  for (;;) {
    // One wake queue per attempt; its only sender lives in the callback, so
    // the observer releasing us shows as a closed queue. Capacity 1 folds
    // bursts of notifications into one wake-up.
    auto [wake_tx, wake_rx] = rt::mpsc<std::monostate>(1);
    auto sub = observer.subscribe([tx = std::move(wake_tx)](const std::optional<ForegroundApp>&) mutable {
      (void)tx.try_send(std::monostate{});
    });
    if (!sub) {
      const std::string error = sub.error().to_string();
      const auto level = failed_starts.level("observer", error, log::Level::Warn);
      QF_LOG(level, kTarget, "could not start native foreground-app observer; retrying", {{"error", error}});
      if (Clock::now() >= refresh_at) {
        if (!publish_current(updates, last, observer)) return;
        refresh_at = Clock::now() + timings.refresh;
      }
      std::this_thread::sleep_for(timings.restart_delay);
      // publish_current sends nothing while the value is unchanged, so a dropped receiver has to
      // be looked for separately.
      if (updates.is_closed()) {
        log_receiver_gone();
        return;
      }
      continue;
    }
    std::unique_ptr<Observer::Subscription> held = std::move(*sub);
    failed_starts.forget("observer");
    refresh_at = Clock::now() + timings.refresh;
    bool delay = false;
    for (;;) {
      auto woke = wake_rx.blocking_recv_until(refresh_at);
      if (woke) {
        // Emptied before the value is read: a notification that comes after the read leaves a new
        // token and causes another read. Draining afterwards could lose that change.
        while (wake_rx.try_recv()) {
        }
        if (!publish_current(updates, last, observer)) return;
        refresh_at = Clock::now() + timings.refresh;
        continue;
      }
      if (woke.error() == rt::RecvTimeoutError::Timeout) {
        if (updates.is_closed()) {
          log_receiver_gone();
          return;
        }
        // A timeout ends the round even when the observer is healthy; the subscription is then
        // renewed without a delay. Only a finished worker adds the restart delay.
        if (observer.worker_finished()) {
          QF_WARN(kTarget, "native foreground-app observer stopped; restarting",
                  {{"error", ForegroundObserverError::failed("Linux foreground observer worker stopped").to_string()}});
          delay = true;
        }
        break;
      }
      // The wait failed without a timeout, so the queue is closed: the observer has destroyed the
      // callback that held its only sender.
      QF_WARN(kTarget, "native foreground-app observer disconnected; restarting");
      delay = true;
      break;
    }
    // We are the observer's only subscriber: this stops and joins its worker.
    held.reset();
    if (updates.is_closed()) {
      log_receiver_gone();
      return;
    }
    // After a failure the loop sleeps first, so that a failing observer is not restarted in a
    // tight loop. After a quiet timeout it re-reads the value here, which catches a change that
    // came without a notification.
    if (delay) {
      std::this_thread::sleep_for(timings.restart_delay);
    } else if (!publish_current(updates, last, observer)) {
      return;
    }
  }
}

void spawn(UpdateSender updates) {
  auto thread = rt::spawn_thread(std::string(kThreadName), [updates = std::move(updates)]() mutable {
    // Created on the new thread and kept in this frame, so the observer outlives the run() that
    // refers to it.
    auto observer = global_observer();
    run(std::move(updates), *observer);
  });
  if (!thread) {
    QF_WARN(kTarget, "could not spawn foreground-app watcher — per-app profiles are disabled",
            {{"error", thread.error().message()}});
    return;
  }
  thread->detach();
}

}  // namespace quillfen::agent_core::watchers::foreground_app

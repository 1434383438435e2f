// The foreground-application watcher: a plain thread that turns the foreground
// observer's notifications into a stream of current-application values for
// the run loop, without repeats. It keeps the observer alive (restarting it
// when it stops or cannot start) and re-reads the value every 30 s. It ends
// when the run loop drops the receiving end of the update queue.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "hook/app.hpp"
#include "hook/linux/foreground.hpp"
#include "rt/mpsc.hpp"

namespace quillfen::agent_core::watchers::foreground_app {

inline constexpr std::string_view kTarget = "quillfen_agent_core::watchers::foreground_app";
inline constexpr std::string_view kThreadName = "quillfen-app-watcher";

using UpdateSender = rt::UnboundedSender<std::optional<hook::ForegroundApp>>;

struct Timings {
  std::chrono::milliseconds refresh = std::chrono::seconds(30);
  std::chrono::milliseconds restart_delay = std::chrono::seconds(2);
};

// What the watcher uses of the foreground observer; the real one is the
// process-wide observer.
class Observer {
 public:
  // Held while subscribed; releasing it unsubscribes.
  struct Subscription {
    virtual ~Subscription() = default;
  };
  using Callback = std::function<void(const std::optional<hook::ForegroundApp>&)>;

  virtual ~Observer() = default;
  virtual std::expected<std::unique_ptr<Subscription>, hook::linux::foreground::ForegroundObserverError> subscribe(
      Callback callback) = 0;
  virtual bool worker_finished() = 0;
  virtual std::optional<hook::ForegroundApp> frontmost_app() = 0;
};

// Over `ForegroundObserver::global()`.
std::unique_ptr<Observer> global_observer();
// Over a given observer, which must outlive the result.
std::unique_ptr<Observer> over(hook::linux::foreground::ForegroundObserver& observer);

// The thread body; returns once the receiver is gone.
void run(UpdateSender updates, Observer& observer, Timings timings = {});

// Starts the detached "quillfen-app-watcher" thread over the global observer.
// When it cannot start: WARN, and the sender is dropped (the queue closes).
void spawn(UpdateSender updates);

}  // namespace quillfen::agent_core::watchers::foreground_app

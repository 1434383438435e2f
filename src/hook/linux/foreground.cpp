/*
 * Picks a backend for the session and runs it on one worker thread while there are subscribers.
 * The first subscribe lends the backend to a new thread, whose reports go through publish, which
 * drops repeats, numbers each change and delivers it to a snapshot of the subscribers. The last
 * unsubscribe stops and joins the thread and takes the backend back for the next run or for direct
 * queries. One mutex guards the worker and backend, another the latest value and the subscriber
 * map, and stopping_ holds off a new start until the backend is back.
 */
#include "hook/linux/foreground.hpp"

#include <atomic>
#include <exception>

#include "hook/linux/foreground/gnome_shell.hpp"
#include "hook/linux/foreground/wlr_foreign_toplevel.hpp"
#include "hook/linux/foreground/x11.hpp"
#include "hook/linux/session.hpp"
#include "hook/linux/stop_pipe.hpp"
#include "hook/linux/targets.hpp"
#include <fmt/format.h>

#include "log/log.hpp"

namespace quillfen::hook::linux::foreground {

namespace {
constexpr std::string_view kWorkerStopped = "Linux foreground observer worker stopped";
}  // namespace

std::unique_ptr<ForegroundBackend> NullBackend::observe(std::unique_ptr<ForegroundBackend> self, StopSignal stop,
                                                        Report report) {
  // The early report gives subscribers a first value at once, since no other will follow before
  // the stop.
  report(std::nullopt);
  stop.wait();
  return self;
}

std::unique_ptr<ForegroundBackend> select_backend_from(bool wayland, const std::vector<BackendFactory>& candidates) {
  for (const auto& make : candidates) {
    // A null result means the candidate is unusable here. The order is the preference, and
    // candidates after the first usable one are never built.
    if (auto backend = make()) {
      QF_DEBUG(kForegroundTarget, fmt::format("frontmost: using '{}' backend", backend->name()));
      if (wayland && backend->name() == "x11") {
        QF_DEBUG(kForegroundTarget,
                 "frontmost: on Wayland but using the X11/XWayland backend; native Wayland windows will report None. "
                 "Install the Quillfen GNOME Shell extension (GNOME) or use a wlroots compositor.");
      }
      return backend;
    }
  }
  QF_DEBUG(kForegroundTarget, "frontmost: no usable backend; frontmost_app_id will return None");
  return std::make_unique<NullBackend>();
}

std::unique_ptr<ForegroundBackend> select_backend() {
  const SessionKind kind = session_kind();
  QF_DEBUG(kForegroundTarget, fmt::format("frontmost: session kind = {}", to_string(kind)));
  std::vector<BackendFactory> candidates;
  // X11 comes last on Wayland, where it is only the XWayland fallback, and is the sole candidate
  // for other session kinds.
  if (kind == SessionKind::Wayland) {
    candidates.emplace_back([]() -> std::unique_ptr<ForegroundBackend> { return WlrForeignToplevelBackend::connect(); });
    candidates.emplace_back([]() -> std::unique_ptr<ForegroundBackend> { return GnomeShellBackend::probe(); });
  }
  candidates.emplace_back([]() -> std::unique_ptr<ForegroundBackend> { return X11Backend::create(); });
  return select_backend_from(kind == SessionKind::Wayland, candidates);
}

std::string ForegroundObserverError::to_string() const {
  if (kind_ == Kind::Unsupported) return "foreground-application observation is unsupported on this platform";
  return fmt::format("foreground-application observer failed: {}", text_);
}

struct ForegroundObserver::Subscriber {
  explicit Subscriber(ForegroundCallback cb) : callback(std::move(cb)) {}

  void deliver(std::uint64_t seq, const std::optional<ForegroundApp>& value) {
    // Held through the callback, so one subscriber's callbacks never overlap and deactivate can
    // wait for a running one.
    std::lock_guard lock(mutex);
    // The initial delivery and a change may race on two threads. If change 5 arrives first, the
    // initial value numbered 4 is dropped, so a subscriber never steps back to an older value.
    if (!active || (last_delivered && *last_delivered >= seq)) return;
    last_delivered = seq;
    // An exception let out here would unwind through the backend's observe and end the worker for
    // all subscribers.
    try {
      callback(value);
    } catch (...) {
      QF_ERROR(kForegroundTarget, "foreground-application callback panicked");
    }
  }

  void deactivate() {
    // Blocks until a running callback returns; once this is done no further callback starts.
    // Called from inside the callback, it would wait for itself.
    std::lock_guard lock(mutex);
    active = false;
  }

  ForegroundCallback callback;
  std::mutex mutex;
  std::optional<std::uint64_t> last_delivered;
  bool active = true;
};

// What the worker needs to run. It is filled only after the thread exists, so a failed spawn
// leaves the backend with the observer.
struct ForegroundObserver::StartRecord {
  std::unique_ptr<ForegroundBackend> backend;
  std::optional<StopSignal> stop;
  Report report;
};

namespace {

// What the worker thread shares with its starter: the rendezvous for the
// start record, and the thread's result.
struct WorkerShared {
  std::mutex mutex;
  std::condition_variable cv;
  bool record_ready = false;
  bool taken = false;
  bool worker_gone = false;
  // Atomic because worker_error reads it without taking this struct's mutex.
  std::atomic<bool> finished{false};
  // This flag and the result are written by the worker and read only after the join, which orders
  // the accesses without a lock.
  bool panicked = false;
  std::unique_ptr<ForegroundBackend> result;
};

}  // namespace

struct ForegroundObserver::Worker {
  std::shared_ptr<StopState> stop;
  core::UniqueFd stop_write;
  rt::Thread thread;
  std::shared_ptr<WorkerShared> shared;
  std::shared_ptr<StartRecord> record;
};

ForegroundObserver& ForegroundObserver::global() {
  // Leaked on purpose: the worker may outlive static destruction.
  static ForegroundObserver* observer = new ForegroundObserver([] { return select_backend(); });
  return *observer;
}

// The initializer of backend_ calls chooser_, so chooser_ must stay declared before it.
ForegroundObserver::ForegroundObserver(BackendFactory chooser, ObserverTimings timings)
    : chooser_(std::move(chooser)), timings_(timings), backend_(chooser_()) {}

ForegroundObserver::~ForegroundObserver() {
  std::unique_ptr<Worker> w;
  {
    std::lock_guard lock(worker_mutex_);
    w = std::move(worker_);
  }
  if (w) {
    w->stop->fire();
    signal_stop_pipe(w->stop_write.get());
    if (w->thread.joinable()) w->thread.join();
  }
}

ForegroundSubscription::~ForegroundSubscription() {
  // A moved-from subscription holds a null observer, so each id is unsubscribed once.
  if (observer_) observer_->unsubscribe(id_);
}

std::expected<ForegroundSubscription, ForegroundObserverError> ForegroundObserver::subscribe(ForegroundCallback callback) {
  auto subscriber = std::make_shared<Subscriber>(std::move(callback));
  std::optional<std::pair<std::uint64_t, std::optional<ForegroundApp>>> initial;
  std::uint64_t id = 0;
  {
    std::unique_lock slot(worker_mutex_);
    // During a stop the worker is already taken out but the backend is not yet back; starting then
    // would find no backend and run the null one.
    stop_ended_.wait(slot, [&] { return !stopping_; });
    id = next_id_++;
    if (!worker_) {
      auto pipe = new_stop_pipe();
      if (!pipe) {
        return std::unexpected(ForegroundObserverError::failed(
            "could not create the Linux foreground observer stop pipe: " + pipe.error().to_string()));
      }
      auto stop_state = std::make_shared<StopState>(timings_.retry_wait);
      auto shared = std::make_shared<WorkerShared>();
      auto record = std::make_shared<StartRecord>();
      auto thread = rt::spawn_thread("quillfen-frontmost", [shared, record] {
        // Declared first in the thread body, so its destructor runs last, on the normal and the
        // exception path alike. Setting the flag under the mutex keeps a starter that is about to
        // wait from missing the wake-up.
        struct Gone {
          WorkerShared& s;
          ~Gone() {
            s.finished.store(true, std::memory_order_release);
            std::lock_guard lock(s.mutex);
            s.worker_gone = true;
            s.cv.notify_all();
          }
        } gone{*shared};
        StartRecord start;
        {
          std::unique_lock lock(shared->mutex);
          shared->cv.wait(lock, [&] { return shared->record_ready; });
          start = std::move(*record);
          shared->taken = true;
          shared->cv.notify_all();
        }
        // The object is handed into its own observe call, so the call goes through a raw pointer
        // and ownership comes back as the return value.
        auto backend = std::move(start.backend);
        auto* raw = backend.get();
        try {
          shared->result = raw->observe(std::move(backend), std::move(*start.stop), std::move(start.report));
        } catch (...) {
          shared->panicked = true;
        }
      });
      if (!thread) {
        return std::unexpected(ForegroundObserverError::failed(
            "could not spawn the Linux foreground observer thread: " + core::IoError{thread.error(), {}}.to_string()));
      }
      {
        // Set up before the record is handed over, because the worker may publish at once.
        // Clearing has_value_ makes the first report of this run count as a change even if it
        // equals the last value of the previous run.
        std::lock_guard state(state_mutex_);
        running_ = true;
        has_value_ = false;
        latest_.reset();
        subscribers_.insert_or_assign(id, subscriber);
      }
      {
        std::unique_lock lock(shared->mutex);
        record->backend = backend_ ? std::move(backend_) : std::make_unique<NullBackend>();
        record->stop.emplace(stop_state, std::move(pipe->read));
        record->report = [this](std::optional<std::string> app) { publish(std::move(app)); };
        shared->record_ready = true;
        shared->cv.notify_all();
        // Waiting for either flag keeps subscribe from hanging when the thread ends before taking
        // the record.
        shared->cv.wait(lock, [&] { return shared->taken || shared->worker_gone; });
      }
      // The record was never taken, so the backend is still in it and goes back to the observer.
      // The slot is released before deactivate, because a subscriber's mutex comes before the
      // worker mutex in the lock order.
      if (!shared->taken) {
        backend_ = std::move(record->backend);
        auto removed = take_subscriber(id);
        reset_state();
        slot.unlock();
        if (removed) removed->deactivate();
        thread->join();
        return std::unexpected(ForegroundObserverError::failed("the Linux foreground observer thread stopped during startup"));
      }
      worker_ = std::make_unique<Worker>(Worker{std::move(stop_state), std::move(pipe->write), std::move(*thread),
                                                std::move(shared), std::move(record)});
    } else {
      // Declared before the lock, so a replaced subscriber and whatever its callback captured are
      // destroyed after the state mutex is released.
      std::shared_ptr<Subscriber> replaced;
      std::lock_guard state(state_mutex_);
      auto [it, inserted] = subscribers_.try_emplace(id, subscriber);
      if (!inserted) {
        replaced = std::move(it->second);
        it->second = subscriber;
      }
      // Copied under the same lock as the insertion: later changes carry a higher number and
      // already see this subscriber, so nothing falls between.
      if (has_value_) initial.emplace(sequence_, latest_);
    }
  }
  // Runs the callback on the subscribing thread with no observer lock held.
  if (initial) subscriber->deliver(initial->first, initial->second);
  return ForegroundSubscription(this, id);
}

std::shared_ptr<ForegroundObserver::Subscriber> ForegroundObserver::take_subscriber(std::uint64_t id) {
  std::lock_guard state(state_mutex_);
  auto it = subscribers_.find(id);
  if (it == subscribers_.end()) return nullptr;
  auto sub = std::move(it->second);
  subscribers_.erase(it);
  return sub;
}

void ForegroundObserver::reset_state() {
  std::lock_guard state(state_mutex_);
  running_ = false;
  has_value_ = false;
  latest_.reset();
}

void ForegroundObserver::unsubscribe(std::uint64_t id) {
  // Out of the map under `state`, then inactive with no observer lock held:
  // the subscriber's mutex may be held by its running callback.
  if (auto sub = take_subscriber(id)) sub->deactivate();

  std::unique_ptr<Worker> w;
  {
    std::unique_lock slot(worker_mutex_);
    stop_ended_.wait(slot, [&] { return !stopping_; });
    {
      std::lock_guard state(state_mutex_);
      // Another subscriber may have joined since the removal, or another unsubscribe may already
      // have stopped the worker; in both cases there is nothing to stop here.
      if (!subscribers_.empty() || !worker_) return;
    }
    // Taken and flagged in one critical section, so no other thread sees a missing worker without
    // also seeing the stop.
    w = std::move(worker_);
    stopping_ = true;
  }
  w->stop->fire();
  signal_stop_pipe(w->stop_write.get());
  // Joined with no observer lock held, since the worker's last publish still needs the state
  // mutex.
  w->thread.join();
  std::unique_ptr<ForegroundBackend> backend = std::move(w->shared->result);
  // A backend that threw was lost with its observe call, so the chooser makes a fresh one.
  if (w->shared->panicked || !backend) {
    QF_ERROR(kForegroundTarget, "foreground-application worker panicked on shutdown: Any { .. }");
    backend = chooser_();
  }
  {
    std::lock_guard slot(worker_mutex_);
    backend_ = std::move(backend);
    reset_state();
    stopping_ = false;
  }
  stop_ended_.notify_all();
}

void ForegroundObserver::publish(std::optional<std::string> id) {
  std::optional<ForegroundApp> candidate;
  if (id) candidate = ForegroundApp::from_id(std::move(*id));
  std::vector<std::shared_ptr<Subscriber>> snapshot;
  std::uint64_t seq = 0;
  {
    std::lock_guard state(state_mutex_);
    // has_value_ tells "nothing reported yet" from "nothing in front": a first report of none is
    // delivered, a second one is dropped.
    if (has_value_ && candidate == latest_) return;
    has_value_ = true;
    seq = ++sequence_;
    latest_ = candidate;
    snapshot.reserve(subscribers_.size());
    // Shared ownership keeps a subscriber alive through delivery even if it is unsubscribed
    // meanwhile; its active flag then blocks the callback.
    for (const auto& [_, sub] : subscribers_) snapshot.push_back(sub);
  }
  for (const auto& sub : snapshot) sub->deliver(seq, candidate);
}

std::optional<std::optional<ForegroundApp>> ForegroundObserver::current() {
  {
    std::lock_guard state(state_mutex_);
    if (running_) return latest_;
  }
  // Released `state` before waiting: the stopping worker's publish needs it.
  std::unique_lock slot(worker_mutex_);
  stop_ended_.wait(slot, [&] { return !stopping_; });
  std::lock_guard state(state_mutex_);
  // Checked again because a new subscribe may have started a worker while this call waited.
  if (running_) return latest_;
  return std::nullopt;
}

std::optional<ForegroundApp> ForegroundObserver::frontmost_app() {
  std::unique_lock slot(worker_mutex_);
  stop_ended_.wait(slot, [&] { return !stopping_; });
  {
    std::lock_guard state(state_mutex_);
    if (running_) return latest_;
  }
  if (!backend_) return std::nullopt;
  // The worker mutex stays held during the query, so no subscribe can lend the backend to a thread
  // in the middle of it.
  auto id = backend_->query();
  if (!id) return std::nullopt;
  return ForegroundApp::from_id(std::move(*id));
}

std::optional<std::string> ForegroundObserver::worker_error() {
  std::lock_guard slot(worker_mutex_);
  // A stop takes worker_ out of the slot first, so a finished worker still found here ended
  // without being asked to.
  if (worker_ && worker_->shared->finished.load(std::memory_order_acquire)) return std::string(kWorkerStopped);
  return std::nullopt;
}

}  // namespace quillfen::hook::linux::foreground

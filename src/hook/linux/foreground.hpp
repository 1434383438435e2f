// Which application is in front: one backend interface over X11, the GNOME
// Shell extension and the wlroots foreign-toplevel protocol, and the
// process-wide observer that runs the chosen backend on its own worker
// thread while anyone subscribes, delivering each change once and in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <expected>

#include "hook/app.hpp"
#include "core/unique_fd.hpp"
#include "hook/linux/foreground/stop.hpp"
#include "rt/thread.hpp"

namespace quillfen::hook::linux::foreground {

// Called from the observing thread with the frontmost id, or none.
using Report = std::function<void(std::optional<std::string>)>;

class ForegroundBackend {
 public:
  virtual ~ForegroundBackend() = default;
  virtual std::optional<std::string> query() = 0;
  // Runs until `stop` fires, calling `report` whenever it learns the
  // frontmost id; hands itself back for the next run.
  virtual std::unique_ptr<ForegroundBackend> observe(std::unique_ptr<ForegroundBackend> self, StopSignal stop,
                                                     Report report) = 0;
  virtual std::string_view name() const noexcept = 0;
};

class NullBackend final : public ForegroundBackend {
 public:
  std::optional<std::string> query() override { return std::nullopt; }
  std::unique_ptr<ForegroundBackend> observe(std::unique_ptr<ForegroundBackend> self, StopSignal stop,
                                             Report report) override;
  std::string_view name() const noexcept override { return "null"; }
};

using BackendFactory = std::function<std::unique_ptr<ForegroundBackend>()>;

// The first usable backend for the session kind; the null backend when none is.
std::unique_ptr<ForegroundBackend> select_backend();
// The same choice over given candidates (the order the session kind makes).
std::unique_ptr<ForegroundBackend> select_backend_from(bool wayland, const std::vector<BackendFactory>& candidates);

class ForegroundObserverError {
 public:
  enum class Kind { Failed, Unsupported };
  static ForegroundObserverError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static ForegroundObserverError unsupported() { return {Kind::Unsupported, {}}; }

  Kind kind() const noexcept { return kind_; }
  // The carried text of `Failed`.
  const std::string& detail() const noexcept { return text_; }
  std::string to_string() const;

 private:
  ForegroundObserverError(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
};

struct ObserverTimings {
  // The back-off of every backend between reconnection attempts.
  std::chrono::milliseconds retry_wait = std::chrono::seconds(2);
};

using ForegroundCallback = std::function<void(const std::optional<ForegroundApp>&)>;

class ForegroundObserver;

// Releasing it unsubscribes; releasing the last one stops and joins the worker.
class ForegroundSubscription {
 public:
  ForegroundSubscription(ForegroundSubscription&& o) noexcept
      : observer_(std::exchange(o.observer_, nullptr)), id_(o.id_) {}
  ForegroundSubscription& operator=(ForegroundSubscription&&) = delete;
  ~ForegroundSubscription();
  std::uint64_t id() const noexcept { return id_; }

 private:
  friend class ForegroundObserver;
  ForegroundSubscription(ForegroundObserver* o, std::uint64_t id) : observer_(o), id_(id) {}
  ForegroundObserver* observer_;
  std::uint64_t id_;
};

// Lock order: a subscriber's mutex (held while its callback runs), then
// `worker_slot`, then `state`. Callbacks run on the worker thread (changes)
// or on the subscribing thread (the initial delivery) and must not call the
// observer: a stop joins the worker while its callbacks may be running.
class ForegroundObserver {
 public:
  // The process-wide observer with the real backend choice.
  static ForegroundObserver& global();

  explicit ForegroundObserver(BackendFactory chooser, ObserverTimings timings = {});
  ForegroundObserver(const ForegroundObserver&) = delete;
  ForegroundObserver& operator=(const ForegroundObserver&) = delete;
  // Only for observers with no subscription left.
  ~ForegroundObserver();

  std::expected<ForegroundSubscription, ForegroundObserverError> subscribe(ForegroundCallback callback);

  // None while no worker runs; else the latest value (none until the first
  // report, or when nothing is in front). Waits for a stop in progress.
  std::optional<std::optional<ForegroundApp>> current();
  // `current` while a worker runs; otherwise the held backend's own answer.
  std::optional<ForegroundApp> frontmost_app();
  // "Linux foreground observer worker stopped" once a recorded worker ended.
  std::optional<std::string> worker_error();
  bool worker_finished() { return worker_error().has_value(); }

  // The body of the report function handed to `observe`.
  void publish(std::optional<std::string> id);

 private:
  friend class ForegroundSubscription;
  struct Subscriber;
  struct Worker;
  struct StartRecord;

  void unsubscribe(std::uint64_t id);
  std::shared_ptr<Subscriber> take_subscriber(std::uint64_t id);
  void reset_state();

  BackendFactory chooser_;
  ObserverTimings timings_;

  // Lock order: worker_mutex_ before state_mutex_.
  std::mutex worker_mutex_;
  std::condition_variable stop_ended_;
  std::unique_ptr<ForegroundBackend> backend_;
  std::unique_ptr<Worker> worker_;
  std::uint64_t next_id_ = 0;
  bool stopping_ = false;

  std::mutex state_mutex_;
  std::optional<ForegroundApp> latest_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Subscriber>> subscribers_;
  std::uint64_t sequence_ = 0;
  bool running_ = false;
  bool has_value_ = false;
};

}  // namespace quillfen::hook::linux::foreground

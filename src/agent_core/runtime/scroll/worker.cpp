// The thread `quillfen-scroll`: feeds the scroll state from the queue, the
// control channel and the clock, and emits what it asks for.
#include <cmath>
#include <exception>
#include <stdexcept>

#include "agent_core/runtime/scroll.hpp"
#include "agent_core/runtime/scroll/animation.hpp"
#include "inject/inject.hpp"
#include "log/log.hpp"

namespace quillfen::agent_core::runtime::scroll {

namespace {

using button::PressSource;

// An invalid stored byte throws from here, leaves run() and lands in the thread's catch handler,
// which records it as a panic.
std::uint8_t checked(std::uint8_t p) {
  if (!preferences::valid(p)) {
    throw std::logic_error(
        "internal error: entered unreachable code: ScrollPreferences is initialized and published from validated "
        "values");
  }
  return p;
}

// The receivers and the scroll state are used on the worker thread alone; shared_ is the part
// other threads write to, through its atomics.
class Worker {
 public:
  Worker(rt::MpscReceiver<ScrollMessage> queue, rt::MpscReceiver<ScrollControl> control,
         std::shared_ptr<detail::Shared> shared, ScrollEmitter emit, ScrollTimings timings)
      : queue_(std::move(queue)),
        control_(std::move(control)),
        shared_(std::move(shared)),
        emit_(std::move(emit)),
        timings_(timings) {}

  void run() {
    const bool smooth = preferences::smooth(checked(shared_->preferences->load()));
    ScrollState state(shared_->epoch.load(), smooth, timings_);
    std::vector<Vec2> out;
    for (;;) {
      // Control messages are drained before each wait, because a message on this channel cannot
      // interrupt a wait on the queue. That is why senders of control messages follow them with a
      // wake().
      while (auto c = control_.try_recv()) {
        if (auto* shutdown = std::get_if<ShutdownControl>(&*c)) {
          // The state is reset before the ack goes out, so whoever receives the ack knows that no
          // motion is left to emit.
          state.reset();
          shutdown->ack.send(std::monostate{});
          return;
        }
        state.forget_session(std::get<ForgetSessionControl>(*c));
      }

      std::expected<ScrollMessage, rt::RecvTimeoutError> got = std::unexpected(rt::RecvTimeoutError::Timeout);
      // With a frame pending, the wait ends at its time at the latest, and a timeout then means
      // "tick now". Without one, the thread sleeps until a message arrives or the queue closes.
      if (auto frame = state.next_frame()) {
        got = queue_.blocking_recv_until(*frame);
      } else if (auto m = queue_.blocking_recv()) {
        got = std::move(*m);
      } else {
        got = std::unexpected(rt::RecvTimeoutError::Closed);
      }

      // Read after the wait, not before it: the wait may be long, and the state must see the
      // current epoch and preference before it handles the input or tick.
      state.observe(shared_->epoch.load(), preferences::smooth(checked(shared_->preferences->load())));
      if (!got && got.error() == rt::RecvTimeoutError::Closed) {
        state.reset();
        return;
      }
      out.clear();
      // A Wake matches none of these branches. Its whole effect is to end the wait, so that the
      // loop comes round to the control channel and the epoch again.
      if (!got) {
        state.tick(Clock::now(), out);
      } else if (auto* in = std::get_if<ScrollInput>(&*got)) {
        state.input(*in, out);
      } else if (auto* forget = std::get_if<ForgetSource>(&*got)) {
        state.forget_source(forget->source);
      }
      for (const Vec2& d : out) emit(d);
    }
  }

 private:
  void emit(const Vec2& d) {
    // One moving axis is enough: (0, -1.5) is emitted, while (0, 0) or a delta with a NaN or
    // infinite part is dropped.
    if (!std::isfinite(d.x) || !std::isfinite(d.y) || (d.x == 0 && d.y == 0)) return;
    emit_(core::ScrollDelta::lines(d.x, d.y));
  }

  rt::MpscReceiver<ScrollMessage> queue_;
  rt::MpscReceiver<ScrollControl> control_;
  std::shared_ptr<detail::Shared> shared_;
  ScrollEmitter emit_;
  ScrollTimings timings_;
};

}  // namespace

bool ScrollProducer::submit(PressSource source, ScrollTiming timing, double dx, double dy) const {
  // The input is stamped with the epoch at submission. If invalidate() moves the epoch from 7 to 8
  // while the input is queued, the worker observes 8 and then meets an input marked 7. try_send
  // does not block, so a full queue costs the input rather than the caller's time.
  auto sent = queue_.try_send(ScrollInput{timing, shared_->epoch.load(), std::move(source), dx, dy});
  if (sent) return true;
  if (sent.error() == rt::TrySendError::Full) {
    QF_WARN(kTarget, "scroll output queue full — input rejected");
  } else {
    QF_WARN(kTarget, "scroll output worker unavailable — input rejected");
  }
  return false;
}

// The result can be ignored: a full queue already holds messages that will bring the worker round
// its loop, and a closed one has no worker to wake.
void ScrollProducer::wake() const { (void)queue_.try_send(Wake{}); }

void ScrollProducer::forget_source(const PressSource& source) const {
  if (queue_.try_send(ForgetSource{source})) return;
  if (const auto* s = source.as_session()) {
    // The fallback uses the unbounded control channel and can overtake inputs still queued, so it
    // carries both the session epoch and the current scroll epoch.
    control_.send(ForgetSessionControl{s->key, s->session_epoch, shared_->epoch.load()});
    wake();
  }
}

void ScrollProducer::invalidate() const {
  // The epoch must advance before the wake, or the worker could wake up and still read the old
  // one.
  shared_->epoch.fetch_add(1);
  wake();
}

std::expected<ScrollWorker, std::error_code> ScrollWorker::start(preferences::Cell preferences, ScrollEmitter emit,
                                                                 ScrollTimings timings) {
  if (!emit) emit = [](core::ScrollDelta d) { inject::emit_scroll(d); };
  auto [queue_tx, queue_rx] = rt::mpsc<ScrollMessage>(kQueueCapacity);
  auto [control_tx, control_rx] = rt::unbounded_mpsc<ScrollControl>();
  auto shared = std::make_shared<detail::Shared>(std::move(preferences));
  auto panicked = std::make_shared<std::atomic<bool>>(false);
  // The thread owns what it touches, so it may outlive a shutdown that gave
  // up on it.
  auto thread = rt::spawn_thread(
      "quillfen-scroll", [worker = std::make_shared<Worker>(std::move(queue_rx), std::move(control_rx), shared,
                                                            std::move(emit), timings),
                          panicked] {
        try {
          worker->run();
        } catch (...) {
          panicked->store(true);
          rt::report_thread_panic("quillfen-scroll", std::current_exception());
        }
      });
  if (!thread) return std::unexpected(thread.error());
  return ScrollWorker(ScrollProducer(std::move(queue_tx), std::move(control_tx), std::move(shared)),
                      std::move(*thread), std::move(panicked), timings);
}

ScrollWorker::~ScrollWorker() { shutdown(); }

void ScrollWorker::shutdown() {
  // The handle is moved out below, so a second call, or the destructor after an explicit shutdown,
  // returns here.
  if (!thread_.joinable()) return;
  rt::Thread thread = std::move(thread_);
  producer_.shared_->enabled.store(false);
  producer_.shared_->epoch.fetch_add(1);
  auto [ack_tx, ack_rx] = rt::oneshot<std::monostate>();
  // A refused send means the worker's receiver is gone, so the join has at most a finishing thread
  // to wait for.
  if (!producer_.control_.send(ShutdownControl{std::move(ack_tx)})) {
    thread.join();
    return;
  }
  producer_.wake();
  auto ack = ack_rx.blocking_recv_until(Clock::now() + timings_.shutdown_deadline);
  if (!ack) {
    QF_WARN(kTarget, "smooth-scroll worker did not shut down before the deadline");
    thread.detach();
    return;
  }
  thread.join();
  // Read after the join, when the thread can no longer change the flag.
  if (panicked_->load()) QF_WARN(kTarget, "smooth-scroll worker panicked during shutdown");
}

}  // namespace quillfen::agent_core::runtime::scroll

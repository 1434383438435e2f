/*
 * Follows logind's sleep signal on the system bus and passes each accepted value to the device I/O
 * gate. The listener makes one Attempt per connection: open subscribes and gives the starting
 * state, then next hands out one value at a time until an error, the stream's end or a stop.
 * Inside an Attempt the bus callback only queues messages; next checks their sender and decodes
 * them between calls to sd_bus_process. An eventfd written by the stop callback wakes the poll.
 */
#include "agent/resume_linux.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "core/sdbus.hpp"
#include "core/unique_fd.hpp"
#include "log/log.hpp"
#include "rt/sleep.hpp"
#include "rt/thread.hpp"

namespace quillfen::agent::resume_linux {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// sd-bus returns failures as negative errno values, hence the sign change.
std::string os_text(int negative_errno) { return std::strerror(-negative_errno); }

// Takes the most telling text there is: the error's message, then its name, then the return code,
// since a failed call may leave the error empty.
std::string call_text(const sd_bus_error& error, int r) {
  if (error.message) return error.message;
  if (error.name) return error.name;
  return os_text(r);
}

using rt::sleep_for;

// One connection, its match and the signals it has queued.
class Attempt {
 public:
  // Connects, subscribes, learns logind's owner and reads the property;
  // the error text when any of it fails.
  std::expected<bool, std::string> open() {
    int r = sd_bus_open_system(core::out_ptr(bus_));
    if (r < 0) return std::unexpected(fmt::format("could not connect to the system bus: {}", os_text(r)));
    // The match keeps `this` as its user data, so the Attempt must stay at one address, and the
    // slot must be released before the object is gone.
    r = sd_bus_match_signal(bus_.get(), core::out_ptr(slot_), kLogind, kPath, kManager, "PrepareForSleep",
                            &Attempt::on_signal, this);
    if (r < 0) return std::unexpected(fmt::format("could not subscribe to PrepareForSleep: {}", os_text(r)));
    if (auto owner = ask_owner(); !owner) return std::unexpected(owner.error());
    // Subscribed first, so no change between the read and the stream is lost.
    core::sdbus::Error error;
    // sd-bus stores a boolean of type 'b' in an int; a bool here would be too small for what it
    // writes.
    int preparing = 0;
    r = sd_bus_get_property_trivial(bus_.get(), kLogind, kPath, kManager, "PreparingForSleep", error.get(), 'b',
                                    &preparing);
    if (r < 0) return std::unexpected(fmt::format("could not read PreparingForSleep: {}", call_text(*error, r)));
    return preparing != 0;
  }

  // Waits for the next accepted signal: its value, an error text for an
  // undecodable body, or none when the stream ended (or stop).
  enum class End { Stream, Stop };
  std::expected<bool, std::variant<std::string, End>> next(int stop_fd) {
    for (;;) {
      while (!queued_.empty()) {
        const core::sdbus::Message m = std::move(queued_.front());
        queued_.pop_front();
        auto decoded = accept(m.get());
        if (!decoded) continue;  // not from logind
        if (!*decoded) return std::unexpected(decoded->error());
        return **decoded;
      }
      sd_bus* bus = bus_.get();
      int r = sd_bus_process(bus, nullptr);
      if (r < 0 || sd_bus_is_open(bus) <= 0) return std::unexpected(End::Stream);
      // Some work was done, so the queue is looked at and the bus processed again before sleeping:
      // messages already read from the socket would not wake poll.
      if (r > 0) continue;
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}, {stop_fd, POLLIN, 0}};
      if (fds[0].events <= 0) fds[0].events = POLLIN;
      std::uint64_t until = 0;
      int timeout = -1;
      // While sd-bus has a timer pending, poll wakes every 100 ms and the next sd_bus_process runs
      // whatever is due. UINT64_MAX means no timer, and poll then waits without limit.
      if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) timeout = 100;
      if (::poll(fds, stop_fd >= 0 ? 2 : 1, timeout) < 0 && errno != EINTR) return std::unexpected(End::Stream);
      // The eventfd is not read, so it stays readable and a further call would see the stop too.
      if (stop_fd >= 0 && (fds[1].revents & POLLIN)) return std::unexpected(End::Stop);
    }
  }

 private:
  // sd-bus lends the message for the length of the callback, so the queue takes a reference of its
  // own.
  static int on_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // Handled after sd_bus_process returns, where the owner may be asked.
    static_cast<Attempt*>(userdata)->queued_.emplace_back(sd_bus_message_ref(m));
    return 0;
  }

  // Blocks until the bus daemon answers. owner_ changes only on success, so a failed query keeps
  // the last known owner.
  std::expected<std::string, std::string> ask_owner() {
    core::sdbus::Error error;
    core::sdbus::Message reply;
    int r = sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", error.get(), core::out_ptr(reply), "s", kLogind);
    if (r < 0) return std::unexpected(fmt::format("could not find logind on the bus: {}", call_text(*error, r)));
    const char* owner = nullptr;
    r = sd_bus_message_read(reply.get(), "s", &owner);
    // Copied at once, because the string lives inside the reply message.
    std::string out = owner ? owner : "";
    if (r < 0) return std::unexpected(fmt::format("could not find logind on the bus: {}", os_text(r)));
    owner_ = out;
    return out;
  }

  // None: not logind's (ignored); else the decoded value or why it failed.
  std::optional<std::expected<bool, std::string>> accept(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    std::string from = sender ? sender : "";
    // A message carries its sender's unique name, such as ":1.12", not the well-known name in the
    // match, so it is compared with the owner learnt earlier. Only a mismatch costs another query,
    // and if that query fails the signal is ignored.
    if (from != owner_) {
      // logind may have restarted under a new unique name.
      auto owner = ask_owner();
      if (!owner || from != *owner) {
        QF_DEBUG(kTarget, "ignored PrepareForSleep from a peer that is not logind", {{"sender", from}});
        return std::nullopt;
      }
    }
    if (!sd_bus_message_has_signature(m, "b")) {
      const char* sig = sd_bus_message_get_signature(m, 1);
      return std::expected<bool, std::string>(std::unexpect,
                                              fmt::format("PrepareForSleep carried \"{}\", not one boolean", sig ? sig : ""));
    }
    int value = 0;
    int r = sd_bus_message_read_basic(m, 'b', &value);
    if (r < 0) {
      return std::expected<bool, std::string>(std::unexpect,
                                              fmt::format("could not decode PrepareForSleep: {}", os_text(r)));
    }
    return std::expected<bool, std::string>(value != 0);
  }

  // Destroyed bottom-up: the queued signals, the match, then the bus.
  core::sdbus::Bus bus_;
  core::sdbus::Slot slot_;
  std::string owner_;
  std::deque<core::sdbus::Message> queued_;
};

}  // namespace

void run_listener(hid::device_io::DeviceIoGateWriter gate, const Timings& timings, std::stop_token stop) {
  // Declared before the callback, so it closes only after the callback is gone.
  const core::UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // Captures the descriptor's number, while stop_fd keeps ownership. When no eventfd could be made
  // the number is -1: the write is skipped and next polls the bus alone.
  std::stop_callback wake(stop, [fd = stop_fd.get()] {
    std::uint64_t one = 1;
    if (fd >= 0) [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  auto delay = timings.first_retry;
  while (!stop.stop_requested()) {
    // Why this attempt ended: an error text, the stream's end, or stop.
    std::string failure;
    bool ended = false;
    {
      // The enclosing braces end this connection, its match and its queue before any pause, so
      // nothing piles up during the wait.
      Attempt attempt;
      auto opened = attempt.open();
      if (opened) {
        gate.set_suspended(*opened);
        QF_INFO(kTarget, "logind suspend/resume notifications registered");
        for (;;) {
          auto next = attempt.next(stop_fd.get());
          if (next) {
            gate.set_suspended(*next);
            continue;
          }
          // A signal that cannot be decoded gives up the whole connection and takes the failure
          // path below, with its growing delay.
          if (auto* text = std::get_if<std::string>(&next.error())) {
            failure = *text;
          } else {
            ended = std::get<Attempt::End>(next.error()) == Attempt::End::Stream;
          }
          break;
        }
      } else {
        failure = opened.error();
      }
    }
    if (stop.stop_requested()) break;
    if (ended) {
      QF_WARN(kTarget, "logind resume signal stream ended; reconnecting");
      sleep_for(timings.pause_after_end, stop);
      // The connection had worked, so the next failure starts again from the shortest delay.
      delay = timings.first_retry;
      continue;
    }
    // A delay still at its first value marks the first failure of a row, which gets a warning;
    // once the delay has grown, repeats go to debug so that a system without logind does not fill
    // the log.
    if (delay == timings.first_retry) {
      QF_WARN(kTarget, "logind resume listener failed; reconnecting", {{"error", failure}});
    } else {
      QF_DEBUG(kTarget, "logind resume listener still unavailable", {{"error", failure}});
    }
    sleep_for(delay, stop);
    // With the defaults the waits are 2, 4, 8, 16, 32 and then 60 seconds, where they stay.
    delay = std::min(delay * 2, timings.retry_cap);
  }
}

void spawn_listener(const hid::device_io::DeviceIoGateWriter& gate, const Timings& timings) {
  // The thread outlives this call, so gate and timings are captured by copy; mutable lets the gate
  // copy be moved on.
  auto thread = rt::spawn_thread("quillfen-linux-resume",
                                 [gate, timings]() mutable { run_listener(std::move(gate), timings); });
  if (!thread) {
    QF_WARN(kTarget, "could not start logind resume listener; clock-gap recovery remains active",
            {{"error", thread.error().message()}});
    return;
  }
  thread->detach();
}

}  // namespace quillfen::agent::resume_linux

// The device I/O gate: one process-wide watched flag, true while host device
// I/O is suspended (between the system's sleep announcement and its resume).
// Readers only look at it or wait for it; the logind listener writes it.
#pragma once

#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "rt/watch.hpp"

namespace quillfen::hid::device_io {

class DeviceIoGate {
 public:
  explicit DeviceIoGate(rt::Watch<bool>::Receiver receiver) : receiver_(std::move(receiver)) {}

  // A new reader of the process-wide gate (created on first use, open).
  static DeviceIoGate subscribe();

  // True when I/O is allowed. Never waits; marks nothing seen.
  bool is_open() const { return !*receiver_.borrow(); }
  bool is_suspended() const { return !is_open(); }

  // Waits for a change this reader has not seen, marks it seen and gives
  // whether I/O is allowed after it; none when the gate has closed.
  asio::awaitable<std::optional<bool>> poll_changed();

  // True as soon as I/O is allowed (at once when it is); false only when the
  // gate closes while suspended.
  asio::awaitable<bool> wait_until_resumed();

  // `poll_changed` as a select arm (rt/select.hpp), which a loop's select
  // hears without running a wait of its own.
  struct ChangedArm {
    using result_type = std::optional<bool>;
    rt::Watch<bool>::Receiver* rx;
    bool enabled() const { return true; }
    std::optional<std::optional<bool>> poll() {
      if (rx->has_changed()) {
        bool suspended = *rx->borrow_and_update();
        return std::optional<bool>(!suspended);
      }
      if (rx->is_closed()) return std::optional<bool>(std::nullopt);
      return std::nullopt;
    }
    template <class L>
    void listen(L& l) {
      rx->listen(l);
    }
  };
  ChangedArm changed_arm() { return ChangedArm{&receiver_}; }

 private:
  rt::Watch<bool>::Receiver receiver_;
};

// The writing side: publishes only real changes, so writing the value the
// gate already holds wakes nobody.
class DeviceIoGateWriter {
 public:
  explicit DeviceIoGateWriter(rt::Watch<bool>::Sender sender) : sender_(std::move(sender)) {}

  // A writer of the process-wide gate.
  static DeviceIoGateWriter process();

  void set_suspended(bool suspended);
  DeviceIoGate subscribe() const { return DeviceIoGate(sender_.subscribe()); }

 private:
  rt::Watch<bool>::Sender sender_;
};

// A private gate (open), for components and tests that want their own.
std::pair<DeviceIoGateWriter, DeviceIoGate> make_gate();

}  // namespace quillfen::hid::device_io

// The shape every background device write shares: resolve the job on the
// caller's thread, then an unnamed detached thread with its own runtime takes
// shared receiver access, checks the device I/O gate once, runs the writer's
// device step under a deadline and logs how it ended. Nobody waits for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "agent_core/hardware/write_job.hpp"
#include "device/error.hpp"
#include "log/log.hpp"
#include "rt/thread.hpp"
#include "rt/timeout.hpp"

namespace quillfen::agent_core::hardware {

inline constexpr std::string_view kTarget = "quillfen_agent_core::hardware";

struct WriteTimings {
  // Per device step, counted from when receiver access is held.
  std::chrono::milliseconds device_step{5000};
  // How long after a wheel write of ours another program's mode write still
  // counts as part of that connect's settling and is answered (the kernel's
  // always are).
  std::chrono::milliseconds wheel_guard_settling{10000};
};

// What a background write thread owns.
template <class Args>
struct BackgroundWrite {
  device::inventory::channel_cache::RoutedChannel target;
  std::string_view label;
  device::receiver_access::ReceiverAccess receiver_access;
  hid::device_io::DeviceIoGate gate;
  std::uint8_t index = 0xFF;
  Args args;
  WriteTimings timings;
};

// How a device step ended.
struct WriteSuspended {};
struct WriteTimedOut {};
template <class T>
using WriteOutcome = std::variant<WriteSuspended, WriteTimedOut, device::DeviceError, T>;

// A single-threaded runtime for one write; none (after a WARN) when it
// cannot be built.
std::unique_ptr<asio::io_context> build_write_runtime(std::string_view label);

void log_write_skipped(const core::hid::route::DeviceRoute& route, std::string_view label, WriteSkipReason reason);
void log_write_suspended(std::string_view label);
void log_write_timed_out(std::string_view label, std::uint8_t index);
void log_write_failed(std::string_view label, std::uint8_t index, const device::DeviceError& error);
void log_spawn_failed(std::string_view label, const std::system_error& error);

// The device step under `deadline`, from when it starts.
template <class T>
asio::awaitable<WriteOutcome<T>> run_device_step(std::chrono::milliseconds deadline,
                                                 asio::awaitable<std::expected<T, device::DeviceError>> step) {
  auto done = co_await rt::with_timeout(deadline, std::move(step));
  if (!done) co_return WriteTimedOut{};
  if (!*done) co_return std::move(done->error());
  co_return std::move(**done);
}

// Shared receiver access (no limit), the gate once, then `step(write)` under
// the deadline. `step` returns awaitable<expected<T, DeviceError>>.
template <class T, class Args, class Step>
asio::awaitable<WriteOutcome<T>> write_under_access(const BackgroundWrite<Args>& write, Step step) {
  auto access = co_await write.receiver_access.shared();
  if (write.gate.is_suspended()) co_return WriteSuspended{};
  co_return co_await run_device_step<T>(write.timings.device_step, step(write));
}

// Logs a failed, timed-out or suspended outcome; gives the value of a done one.
template <class T>
std::optional<T> report_outcome(std::string_view label, std::uint8_t index, WriteOutcome<T> outcome) {
  if (std::holds_alternative<WriteSuspended>(outcome)) {
    log_write_suspended(label);
  } else if (std::holds_alternative<WriteTimedOut>(outcome)) {
    log_write_timed_out(label, index);
  } else if (auto* e = std::get_if<device::DeviceError>(&outcome)) {
    log_write_failed(label, index, *e);
  } else {
    return std::move(std::get<T>(outcome));
  }
  return std::nullopt;
}

// Runs `op` to its end on a write runtime of its own, dropped before this
// returns; false when the runtime could not be built. Rethrows what `op`
// throws.
template <class T>
bool run_on_write_runtime(std::string_view label, asio::awaitable<T> op, std::optional<T>& result) {
  auto runtime = build_write_runtime(label);
  if (!runtime) return false;
  auto done = asio::co_spawn(*runtime, std::move(op), asio::use_future);
  runtime->run();
  result.emplace(done.get());
  return true;
}

// The thread body of a write: `run(const BackgroundWrite&)` gives the
// writer's awaitable<WriteOutcome<T>> (its step under `write_under_access`),
// `report(const BackgroundWrite&, WriteOutcome<T>)` logs how it ended. Drops
// the runtime before the report.
template <class T, class Args, class Run, class Report>
void run_background_write(BackgroundWrite<Args> write, Run run, Report report) noexcept {
  try {
    std::optional<WriteOutcome<T>> outcome;
    if (!run_on_write_runtime(write.label, run(write), outcome)) return;
    report(write, std::move(*outcome));
  } catch (...) {
    rt::report_thread_panic(write.label, std::current_exception());
  }
}

// The same with the shared outcome events; `done(const BackgroundWrite&, T)`
// logs the writer's success.
template <class T, class Args, class Run, class Done>
void background_write_main(BackgroundWrite<Args> write, Run run, Done done) noexcept {
  run_background_write<T>(std::move(write), std::move(run),
                          [&done](const BackgroundWrite<Args>& w, WriteOutcome<T> outcome) {
                            if (auto value = report_outcome<T>(w.label, w.index, std::move(outcome)))
                              done(w, std::move(*value));
                          });
}

// An unnamed thread running `body(arg)`, detached at once. A refused thread
// is logged and the work does not happen; the caller goes on.
template <class Body, class Arg>
void start_detached(std::string_view label, Body body, Arg arg) {
  try {
    std::thread(std::move(body), std::move(arg)).detach();
  } catch (const std::system_error& e) {
    log_spawn_failed(label, e);
  }
}

// Resolves the job at once; on success starts an unnamed detached thread
// running `body(BackgroundWrite<Args>)`. Never waits on a device. A refused
// thread is logged and the write does not happen.
template <class Args, class Body>
void spawn_background_write(WriteJob job, std::string_view label, Args args, Body body,
                            WriteTimings timings = {}) {
  auto resolved = job.resolve_target();
  if (auto* reason = std::get_if<WriteSkipReason>(&resolved)) {
    log_write_skipped(job.route(), label, *reason);
    return;
  }
  BackgroundWrite<Args> write{std::get<device::inventory::channel_cache::RoutedChannel>(std::move(resolved)), label,
                              std::move(job.context().receiver_access), std::move(job.context().gate),
                              device_index(job.route()), std::move(args), timings};
  {
    WriteJob released = std::move(job);  // the slot and cache go before the thread starts
  }
  start_detached(label, std::move(body), std::move(write));
}

}  // namespace quillfen::agent_core::hardware

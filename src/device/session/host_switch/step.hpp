// A timed HID++ step of host switching: its own deadline, and a failure
// that names the step.
#pragma once

#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "device/host_switch_error.hpp"
#include "device/session/host_switch.hpp"
#include "rt/timeout.hpp"

namespace quillfen::device::session::host_switch::detail {

// Flattens two layers of failure into one: an empty outer result becomes TimedOut with the step's
// name, and an error from the operation itself becomes Hidpp with the name in front, as in
// "reading current host: ...". The error type E only needs a debug() method.
template <class T, class E>
asio::awaitable<std::expected<T, HostSwitchError>> timed_step(std::string_view step, const HostSwitchTimings& timings,
                                                              asio::awaitable<std::expected<T, E>> op) {
  auto outcome = co_await rt::with_timeout(timings.step, std::move(op));
  if (!outcome) co_return std::unexpected(HostSwitchError(HostSwitchError::TimedOut{std::string(step)}));
  if (!*outcome)
    co_return std::unexpected(
        HostSwitchError(HostSwitchError::Hidpp{std::string(step) + ": " + outcome->error().debug()}));
  // A void step has no value to move out, so success is built afresh.
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, HostSwitchError>{};
  } else {
    co_return std::move(**outcome);
  }
}

}  // namespace quillfen::device::session::host_switch::detail

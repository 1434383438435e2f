/*
 * Builds the private runtime of a background write and logs the ways one can end without success;
 * the header's templates decide which of these applies.
 */
#include "agent_core/hardware/background_write.hpp"

#include <fmt/format.h>

namespace quillfen::agent_core::hardware {

using core::hid::route::DeviceRoute;

std::unique_ptr<asio::io_context> build_write_runtime(std::string_view label) {
  try {
    // The hint of 1 tells asio that a single thread will run this context, as the write thread
    // does.
    return std::make_unique<asio::io_context>(1);
  } catch (const std::exception& e) {
    QF_WARN(kTarget, "failed to initialise the write runtime — background write skipped",
            {{"error", std::string_view(e.what())}, {"label", label}});
    // Null is the whole failure signal: the warning is already logged, so the caller just gives up
    // the write.
    return nullptr;
  }
}

// Skipped and suspended writes log at debug level; timeouts, device errors and refused threads
// warn.
void log_write_skipped(const DeviceRoute& route, std::string_view label, WriteSkipReason reason) {
  QF_DEBUG(kTarget, "background write skipped",
           {{"route", route.to_string()}, {"label", label}, {"reason", to_text(reason)}});
}

void log_write_suspended(std::string_view label) {
  QF_DEBUG(kTarget, "host device I/O suspended — background write skipped", {{"label", label}});
}

void log_write_timed_out(std::string_view label, std::uint8_t index) {
  QF_WARN(kTarget, fmt::format("{} timed out (device asleep/unresponsive)", label), {{"index", index}});
}

void log_write_failed(std::string_view label, std::uint8_t index, const device::DeviceError& error) {
  QF_WARN(kTarget, fmt::format("{} failed", label), {{"index", index}, {"error", error.to_string()}});
}

void log_spawn_failed(std::string_view label, const std::system_error& error) {
  QF_WARN(kTarget, fmt::format("failed to spawn thread: {}", error.what()), {{"label", label}});
}

}  // namespace quillfen::agent_core::hardware

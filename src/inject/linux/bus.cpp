/*
 * Opens each of the two connections once and runs blocking method calls over them. A call builds
 * the message, lets `append` fill it, waits for the reply and hands that to `read`. A negative
 * code before the reply ends the call and comes back as text.
 */
#include "inject/linux/bus.hpp"

#include <cstring>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "inject/linux/device.hpp"
#include "log/log.hpp"

namespace quillfen::inject::linux {

namespace {

std::string error_text(const sd_bus_error& error, int rc) {
  // Without a D-Bus error name, the text comes from rc, which sd-bus returns as a negated errno.
  if (error.name && error.message) return fmt::format("{}: {}", error.name, error.message);
  if (error.name) return error.name;
  return std::strerror(-rc);
}

Bus* open_bus(int (*open)(sd_bus**), const char* warn_format) {
  core::sdbus::Bus bus;
  int rc = open(core::out_ptr(bus));
  if (rc < 0) {
    QF_WARN(log_target, fmt::format(fmt::runtime(warn_format), std::strerror(-rc)));
    return nullptr;
  }
  return new Bus(std::move(bus));  // leaked: lives with the process
}

}  // namespace

std::expected<void, std::string> Bus::call(
    const char* destination, const char* path, const char* interface, const char* member,
    const BusTimings& timings, const std::function<int(sd_bus_message*)>& append,
    const std::function<std::expected<void, std::string>(sd_bus_message*)>& read) {
  // Held until `read` has returned, so a callback that calls the same Bus again would deadlock.
  std::lock_guard lock(mutex_);
  core::sdbus::Message message;
  int rc = sd_bus_message_new_method_call(bus_.get(), core::out_ptr(message), destination, path, interface, member);
  if (rc >= 0 && append) rc = append(message.get());
  if (rc < 0) return std::unexpected(std::string(std::strerror(-rc)));
  core::sdbus::Error error;
  core::sdbus::Message reply;
  rc = sd_bus_call(bus_.get(), message.get(), static_cast<std::uint64_t>(timings.call.count()), error.get(),
                   core::out_ptr(reply));
  if (rc < 0) return std::unexpected(error_text(*error, rc));
  if (read) return read(reply.get());
  return {};
}

Bus* session_bus() {
  // Initialised once even when first callers race; a null result is kept too, so a failed open is
  // not retried.
  static Bus* bus = open_bus(sd_bus_open_user, "D-Bus session bus unavailable: {}");
  return bus;
}

Bus* system_bus() {
  static Bus* bus = open_bus(sd_bus_open_system, "D-Bus system bus unavailable: {}");
  return bus;
}

}  // namespace quillfen::inject::linux

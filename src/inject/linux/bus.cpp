#include "inject/linux/bus.hpp"

#include <cstring>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "inject/linux/device.hpp"
#include "log/log.hpp"

namespace quillfen::inject::linux {

namespace {

std::string error_text(const sd_bus_error& error, int rc) {
  if (error.name && error.message) return fmt::format("{}: {}", error.name, error.message);
  if (error.name) return error.name;
  return std::strerror(-rc);
}

Bus* open_bus(int (*open)(sd_bus**), const char* warn_format) {
  sd_bus* bus = nullptr;
  int rc = open(&bus);
  if (rc < 0) {
    QF_WARN(log_target, fmt::format(fmt::runtime(warn_format), std::strerror(-rc)));
    return nullptr;
  }
  return new Bus(bus);  // leaked: lives with the process
}

}  // namespace

std::expected<void, std::string> Bus::call(
    const char* destination, const char* path, const char* interface, const char* member,
    const BusTimings& timings, const std::function<int(sd_bus_message*)>& append,
    const std::function<std::expected<void, std::string>(sd_bus_message*)>& read) {
  std::lock_guard lock(mutex_);
  sd_bus_message* message = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  std::expected<void, std::string> result;
  int rc = sd_bus_message_new_method_call(bus_, &message, destination, path, interface, member);
  if (rc >= 0 && append) rc = append(message);
  if (rc < 0) {
    result = std::unexpected(std::string(std::strerror(-rc)));
  } else {
    rc = sd_bus_call(bus_, message, static_cast<std::uint64_t>(timings.call.count()), &error, &reply);
    if (rc < 0) {
      result = std::unexpected(error_text(error, rc));
    } else if (read) {
      result = read(reply);
    }
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(message);
  return result;
}

Bus* session_bus() {
  static Bus* bus = open_bus(sd_bus_open_user, "D-Bus session bus unavailable: {}");
  return bus;
}

Bus* system_bus() {
  static Bus* bus = open_bus(sd_bus_open_system, "D-Bus system bus unavailable: {}");
  return bus;
}

}  // namespace quillfen::inject::linux

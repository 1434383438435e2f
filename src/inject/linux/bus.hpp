// The injector's own D-Bus connections: one to the session bus (media
// control) and one to the system bus (screen lock, suspend), each opened by
// its first user and then kept, or given up for good, for the process's life.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "core/sdbus.hpp"

namespace quillfen::inject::linux {

struct BusTimings {
  // How long one call waits for its reply: the caller is a button or action
  // worker, which the bus library's own 25 s default would stall.
  std::chrono::microseconds call = std::chrono::seconds(3);
};

class Bus {
 public:
  explicit Bus(core::sdbus::Bus bus) : bus_(std::move(bus)) {}
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Calls a method and waits (bounded) for its reply. `append` adds the
  // arguments; `read` takes the reply apart and gives an error text when it
  // has another shape. The error is the D-Bus error's text.
  std::expected<void, std::string> call(const char* destination, const char* path, const char* interface,
                                        const char* member, const BusTimings& timings,
                                        const std::function<int(sd_bus_message*)>& append = {},
                                        const std::function<std::expected<void, std::string>(sd_bus_message*)>& read = {});

 private:
  // sd-bus connections are not thread-safe: one call at a time.
  std::mutex mutex_;
  core::sdbus::Bus bus_;
};

// The shared connections, or nullptr when the bus could not be opened (the
// WARN is logged once, by the opener).
Bus* session_bus();
Bus* system_bus();

}  // namespace quillfen::inject::linux

/*
 * Locks the screen and suspends the machine by calling logind's manager object, each time over the
 * bus that system_bus gives. A lock that cannot go that way ends as a tapped key combo, while a
 * suspend has no substitute and is dropped with a warning. Neither function returns a result, so
 * the log is where an outcome shows.
 */
#include "inject/linux/logind.hpp"

#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <systemd/sd-bus.h>

#include "core/text.hpp"
#include "inject/linux/device.hpp"
#include "log/log.hpp"

namespace quillfen::inject::linux {

namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* login1_path = "/org/freedesktop/login1";
constexpr const char* login1_manager = "org.freedesktop.login1.Manager";

}  // namespace

void lock_screen(const BusTimings& timings) {
  // The bus is opened first, even when the session id then rules it out.
  Bus* bus = system_bus();
  const char* session = std::getenv("XDG_SESSION_ID");
  // A D-Bus string must be valid UTF-8, so an id that is not, like one that is unset, skips the
  // call and goes to the keys without a warning.
  if (bus != nullptr && session != nullptr && core::text::is_utf8(session)) {
    const std::string id(session);
    auto locked = bus->call(login1, login1_path, login1_manager, "LockSession", timings,
                            [&id](sd_bus_message* m) { return sd_bus_message_append(m, "s", id.c_str()); });
    if (locked) {
      QF_DEBUG(log_target, "LockScreen via logind");
      return;
    }
    // There is no return here: a failed call falls through to the key combo.
    QF_WARN(log_target, fmt::format("logind LockSession failed: {}", locked.error()));
  }
  QF_DEBUG(log_target, "LockScreen via Super+L key combo");
  tap_keys({KEY_LEFTMETA}, KEY_L);
}

void sleep_via_logind(const BusTimings& timings) {
  Bus* bus = system_bus();
  if (bus == nullptr) {
    QF_WARN(log_target, "no system bus — Sleep skipped");
    return;
  }
  // Never interactive: no authentication prompt.
  auto suspended = bus->call(login1, login1_path, login1_manager, "Suspend", timings,
                             [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 0); });
  if (suspended) {
    QF_DEBUG(log_target, "Sleep via logind Suspend");
  } else {
    QF_WARN(log_target, fmt::format("logind Suspend failed: {}", suspended.error()));
  }
}

}  // namespace quillfen::inject::linux

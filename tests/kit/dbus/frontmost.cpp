/*
 * Answers GetFocusedWmClass from a stored string and emits a signal when the focus is moved. The
 * method handler and the setters share one mutex, which guards the string and the bad-reply flag.
 */
#include "kit/dbus/frontmost.hpp"

namespace quillfen::kit::dbus {

ScriptedFrontmost::ScriptedFrontmost(const std::string& address, std::string focused)
    : ScriptedService(address, std::nullopt), focused_(std::move(focused)) {
  add_method(kFrontmostPath, kFrontmostName, "GetFocusedWmClass", [this](sd_bus_message* call, sd_bus_error*) {
    std::lock_guard lock(mutex_);
    if (bad_reply_) return sd_bus_reply_method_return(call, "ss", "a", "b");
    return sd_bus_reply_method_return(call, "s", focused_.c_str());
  });
  // The name comes last, so whoever sees it appear finds the method served.
  run([](sd_bus* bus) { sd_bus_request_name(bus, kFrontmostName, 0); });
}

void ScriptedFrontmost::set_focused(std::string v) {
  std::lock_guard lock(mutex_);
  focused_ = std::move(v);
}

void ScriptedFrontmost::set_bad_reply(bool b) {
  std::lock_guard lock(mutex_);
  bad_reply_ = b;
}

// Stores the value before the signal goes out, so a client that asks on hearing it gets the new
// one. The lock is already released when the signal is emitted.
void ScriptedFrontmost::focus(const std::string& v) {
  set_focused(v);
  emit_signal(kFrontmostPath, kFrontmostName, "FocusedWmClassChanged",
              [v](sd_bus_message* m) { return sd_bus_message_append(m, "s", v.c_str()); });
}

}  // namespace quillfen::kit::dbus

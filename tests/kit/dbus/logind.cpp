/*
 * Answers Inhibit, LockSession and Suspend with scripted replies and lets a test raise the sleep
 * signal. Handlers run on the service thread while tests act from their own, so mutex_ guards the
 * pipe descriptors and the failure list they share. A handler asks maybe_fail() first and goes on
 * only when it returns 0.
 */
#include "kit/dbus/logind.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace quillfen::kit::dbus {

ScriptedLogind::ScriptedLogind(std::string address) : ScriptedService(std::move(address), kLogindName) {
  set_property(kLogindPath, kLogindManager, "PreparingForSleep", false);
  add_method(kLogindPath, kLogindManager, "Inhibit", [this](sd_bus_message* call, sd_bus_error*) {
    // Asked before the pipe is made, so a scripted failure leaves no descriptor behind.
    if (int r = maybe_fail("Inhibit", call); r != 0) return r;
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(call, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lock(mutex_);
      // Stored before the reply goes out: a caller that has its answer finds the write end already
      // listed.
      inhibitors_.push_back(fds[1]);
    }
    // sd-bus sends its own copy of the descriptor.
    r = sd_bus_reply_method_return(call, "h", fds[0]);
    ::close(fds[0]);
    return r < 0 ? r : 1;
  });
  add_method(kLogindPath, kLogindManager, "LockSession", [this](sd_bus_message* call, sd_bus_error*) {
    if (int r = maybe_fail("LockSession", call); r != 0) return r;
    const char* id = nullptr;
    int r = sd_bus_message_read(call, "s", &id);
    if (r < 0) return r;
    r = sd_bus_reply_method_return(call, "");
    return r < 0 ? r : 1;
  });
  add_method(kLogindPath, kLogindManager, "Suspend", [this](sd_bus_message* call, sd_bus_error*) {
    if (int r = maybe_fail("Suspend", call); r != 0) return r;
    int interactive = 0;
    int r = sd_bus_message_read(call, "b", &interactive);
    if (r < 0) return r;
    r = sd_bus_reply_method_return(call, "");
    return r < 0 ? r : 1;
  });
}

ScriptedLogind::~ScriptedLogind() {
  std::lock_guard lock(mutex_);
  for (int fd : inhibitors_) ::close(fd);
}

void ScriptedLogind::prepare_for_sleep(bool value) {
  // Property first, so a listener that reads it on receiving the signal sees the same value.
  set_preparing_for_sleep(value);
  emit_prepare_for_sleep([value](sd_bus_message* m) { return append_value(m, value); });
}

void ScriptedLogind::set_preparing_for_sleep(bool value) {
  set_property(kLogindPath, kLogindManager, "PreparingForSleep", value);
}

void ScriptedLogind::emit_prepare_for_sleep(std::function<int(sd_bus_message*)> append) {
  emit_signal(kLogindPath, kLogindManager, "PrepareForSleep", std::move(append));
}

void ScriptedLogind::fail_method(const std::string& member, const std::string& error_name) {
  std::lock_guard lock(mutex_);
  // Dropping the old entry keeps at most one per member, so a second error name replaces the
  // first.
  std::erase_if(failures_, [&](const auto& f) { return f.first == member; });
  if (!error_name.empty()) failures_.emplace_back(member, error_name);
}

std::vector<int> ScriptedLogind::inhibitor_write_ends() const {
  std::lock_guard lock(mutex_);
  // Copies the numbers only; the destructor closes the descriptors, so callers must not.
  return inhibitors_;
}

int ScriptedLogind::maybe_fail(const std::string& member, sd_bus_message* call) {
  std::string error;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [m, e] : failures_) {
      if (m == member) error = e;
    }
  }
  if (error.empty()) return 0;
  int r = sd_bus_reply_method_errorf(call, error.c_str(), "scripted failure of %s", member.c_str());
  // Non-zero either way, so the handler returns at once and sends no second reply.
  return r < 0 ? r : 1;
}

}  // namespace quillfen::kit::dbus

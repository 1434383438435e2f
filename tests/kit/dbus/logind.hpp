// A scripted logind: owns org.freedesktop.login1 and serves the manager
// object /org/freedesktop/login1 with the parts the agent uses: the
// PrepareForSleep(b) signal and its PreparingForSleep property,
// Inhibit(ssss) -> h (a real pipe's read end; the write end stays here so a
// test can see when the caller lets go), LockSession(s) and Suspend(b).
// Every call is in the service's call log.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "kit/dbus/service.hpp"

namespace quillfen::kit::dbus {

inline constexpr const char* kLogindName = "org.freedesktop.login1";
inline constexpr const char* kLogindPath = "/org/freedesktop/login1";
inline constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

class ScriptedLogind : public ScriptedService {
 public:
  explicit ScriptedLogind(std::string address);
  ~ScriptedLogind() override;

  // Sets PreparingForSleep and emits PrepareForSleep(value), as logind does
  // around a sleep.
  void prepare_for_sleep(bool value);
  // Only the property (the state a listener reads after reconnecting).
  void set_preparing_for_sleep(bool value);
  // PrepareForSleep with any body (a wrong type, no argument, ...).
  void emit_prepare_for_sleep(std::function<int(sd_bus_message*)> append);

  // Every later call of `member` gets an error reply named `error_name`
  // (an empty name ends that).
  void fail_method(const std::string& member, const std::string& error_name);

  // The write ends of the pipes handed out by Inhibit, in call order.
  std::vector<int> inhibitor_write_ends() const;

 private:
  int maybe_fail(const std::string& member, sd_bus_message* call);

  mutable std::mutex mutex_;
  std::vector<int> inhibitors_;
  std::vector<std::pair<std::string, std::string>> failures_;
};

}  // namespace quillfen::kit::dbus

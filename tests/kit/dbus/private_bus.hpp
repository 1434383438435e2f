// A private dbus-daemon for tests: its own temporary configuration and
// socket, every name ownable and every message allowed. It stands in for the
// session bus and, through DBUS_SYSTEM_BUS_ADDRESS, for the system bus, and
// can be stopped and started again on the same socket path (a bus restart as
// its clients see it).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "kit/child.hpp"
#include "kit/env.hpp"
#include "kit/fs.hpp"

namespace quillfen::kit::dbus {

class PrivateBus {
 public:
  struct Options {
    bool as_session = true;  // sets DBUS_SESSION_BUS_ADDRESS for the object's life
    bool as_system = true;   // sets DBUS_SYSTEM_BUS_ADDRESS for the object's life
    bool start = true;       // start the daemon at once
  };

  PrivateBus() : PrivateBus(Options{}) {}
  explicit PrivateBus(Options options);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=<socket>"; the same across restarts.
  const std::string& address() const noexcept { return address_; }
  const std::string& socket_path() const noexcept { return socket_; }
  bool running() const noexcept { return daemon_ != nullptr; }
  pid_t daemon_pid() const noexcept;

  // Starts the daemon and returns once it accepts connections. Throws when
  // it cannot.
  void start();
  // Ends the daemon (its clients see their connections close) and removes
  // the socket, so connecting fails until the next start.
  void stop();
  void restart() {
    stop();
    start();
  }

 private:
  TempDir dir_;
  std::string socket_;
  std::string config_;
  std::string address_;
  ScopedEnv env_;
  std::unique_ptr<Process> daemon_;
};

}  // namespace quillfen::kit::dbus

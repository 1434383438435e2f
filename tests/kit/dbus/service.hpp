// A scripted D-Bus service for tests: one sd-bus connection on its own
// thread that owns a well-known name and answers the methods and properties
// a test registers, logs every method call it receives, and emits signals on
// request. Tests build their peers on it (see logind.hpp) or add their own
// objects with add_method / set_property.
//
// sd-bus connections are not thread-safe: handlers and everything that
// touches the bus run on the service's thread; the public calls post there
// and wait.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <variant>
#include <vector>

#include <systemd/sd-bus.h>

namespace quillfen::kit::dbus {

using namespace std::chrono_literals;

// A basic D-Bus value as the kit records and serves it. A file descriptor
// argument is recorded as Fd.
struct Fd {
  int fd;
  bool operator==(const Fd&) const = default;
};
struct ObjectPath {
  std::string path;
  bool operator==(const ObjectPath&) const = default;
};
using Value = std::variant<bool, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double, std::string,
                           ObjectPath, Fd>;

// One method call the service received.
struct Call {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  std::string signature;
  std::vector<Value> args;  // the top-level basic arguments, in order
};

class ScriptedService {
 public:
  // Runs on the service thread; must reply (sd_bus_reply_method_return...)
  // and return 1, or return a negative errno / set `error` for an error
  // reply.
  using Method = std::function<int(sd_bus_message* call, sd_bus_error* error)>;

  // Connects to `address` and owns `name` (none: only a unique name).
  // Throws when either fails.
  ScriptedService(std::string address, std::optional<std::string> name);
  virtual ~ScriptedService();
  ScriptedService(const ScriptedService&) = delete;
  ScriptedService& operator=(const ScriptedService&) = delete;

  // Registers (or replaces) a method handler.
  void add_method(const std::string& path, const std::string& interface, const std::string& member,
                  Method handler);
  // Serves the property through org.freedesktop.DBus.Properties Get/GetAll.
  void set_property(const std::string& path, const std::string& interface, const std::string& name, Value value);

  // Emits a signal built by `append` (which appends the body to the message);
  // with `destination` the signal is directed to that one peer.
  void emit_signal(const std::string& path, const std::string& interface, const std::string& member,
                   std::function<int(sd_bus_message*)> append,
                   const std::optional<std::string>& destination = std::nullopt);
  // The same signal directed to every other unique name on the bus (the
  // bus driver and this service aside): reaches a peer whose name the test
  // does not know. Returns how many peers it went to.
  int emit_signal_to_all_peers(const std::string& path, const std::string& interface, const std::string& member,
                               std::function<int(sd_bus_message*)> append);

  // Sets the properties and emits org.freedesktop.DBus.Properties
  // PropertiesChanged for them (nothing invalidated).
  void change_properties(const std::string& path, const std::string& interface,
                         const std::vector<std::pair<std::string, Value>>& changes);

  // Connects again (after a bus restart) and owns the name again; objects,
  // methods and properties stay registered. Throws when it fails.
  void reconnect();
  // True while the connection is up (false once the bus went away).
  bool connected();
  std::string unique_name();

  // Method calls received so far, in order (optionally only one member).
  std::vector<Call> calls(const std::string& member = {}) const;
  // Waits until `count` calls of `member` were received; true when they were.
  bool wait_for_calls(const std::string& member, std::size_t count = 1,
                      std::chrono::milliseconds timeout = 30s) const;

  // Runs `fn` with the bus on the service thread and returns when it ran.
  void run(std::function<void(sd_bus*)> fn);

 protected:
  std::string address_;
  std::optional<std::string> name_;

 private:
  using Key = std::tuple<std::string, std::string, std::string>;
  void loop();
  void connect_on_thread();
  static int on_message(sd_bus_message* m, void* userdata, sd_bus_error* error);
  int dispatch(sd_bus_message* m, sd_bus_error* error);
  int serve_properties(sd_bus_message* m, const std::string& member);
  void wake();

  std::thread thread_;
  int wake_fd_ = -1;
  bool stopping_ = false;  // service thread only, after the stop task

  sd_bus* bus_ = nullptr;  // service thread only
  sd_bus_slot* filter_ = nullptr;

  std::mutex tasks_mutex_;
  std::deque<std::function<void()>> tasks_;

  std::mutex tables_mutex_;
  std::map<Key, Method> methods_;
  std::map<Key, Value> properties_;

  mutable std::mutex calls_mutex_;
  mutable std::condition_variable calls_cv_;
  std::vector<Call> calls_;
};

// Appends one basic value to a message (for signal bodies and replies).
int append_value(sd_bus_message* m, const Value& value);
// The D-Bus type character of a value ("b", "s", ...).
char type_of(const Value& value);

}  // namespace quillfen::kit::dbus

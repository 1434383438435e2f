/*
 * Runs one sd-bus connection on a thread of its own and answers method calls from tables that a
 * test fills. Public calls that need the bus go through run(), which queues a task, wakes loop()
 * through an eventfd and blocks until the task has run, passing its exception back. Incoming
 * messages reach dispatch() through a filter; it logs the call, then serves a property or runs the
 * registered handler. Tasks, tables and call log each have their own mutex, while the bus pointer
 * belongs to the service thread. A lost connection keeps the tables and the log, and reconnect()
 * opens a new one.
 */
#include "kit/dbus/service.hpp"

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace quillfen::kit::dbus {

namespace {

std::runtime_error bus_error(const char* what, int r) {
  return std::runtime_error(std::string(what) + ": " + std::strerror(-r));
}

std::string or_empty(const char* s) { return s ? s : ""; }

// The top-level basic arguments of a message; containers are skipped.
std::vector<Value> read_args(sd_bus_message* m) {
  std::vector<Value> args;
  for (;;) {
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0) break;
    int r = 0;
    switch (type) {
      case 'b': {
        // sd-bus reads and writes a D-Bus boolean through an int, so a C++ bool would be too small
        // here.
        int v = 0;
        r = sd_bus_message_read_basic(m, 'b', &v);
        args.emplace_back(v != 0);
        break;
      }
      case 'i': {
        std::int32_t v = 0;
        r = sd_bus_message_read_basic(m, 'i', &v);
        args.emplace_back(v);
        break;
      }
      case 'u': {
        std::uint32_t v = 0;
        r = sd_bus_message_read_basic(m, 'u', &v);
        args.emplace_back(v);
        break;
      }
      case 'x': {
        std::int64_t v = 0;
        r = sd_bus_message_read_basic(m, 'x', &v);
        args.emplace_back(v);
        break;
      }
      case 't': {
        std::uint64_t v = 0;
        r = sd_bus_message_read_basic(m, 't', &v);
        args.emplace_back(v);
        break;
      }
      case 'd': {
        double v = 0;
        r = sd_bus_message_read_basic(m, 'd', &v);
        args.emplace_back(v);
        break;
      }
      case 's': {
        const char* v = nullptr;
        r = sd_bus_message_read_basic(m, 's', &v);
        args.emplace_back(or_empty(v));
        break;
      }
      case 'o': {
        const char* v = nullptr;
        r = sd_bus_message_read_basic(m, 'o', &v);
        args.emplace_back(ObjectPath{or_empty(v)});
        break;
      }
      case 'h': {
        int v = -1;
        r = sd_bus_message_read_basic(m, 'h', &v);
        // The message keeps ownership of the descriptor; only its number is recorded.
        args.emplace_back(Fd{v});
        break;
      }
      default:
        // Skipped arguments leave no gap: for the signature "sasu" the list holds just the string
        // and the number.
        r = sd_bus_message_skip(m, nullptr);
        break;
    }
    if (r < 0) break;
  }
  // Back to the start, because the handler or serve_properties() reads the same message again.
  sd_bus_message_rewind(m, 1);
  return args;
}

}  // namespace

char type_of(const Value& value) {
  // Indexed by the variant's alternative, so the order must match Value: index 6 is std::string
  // and gives 's'.
  static constexpr char kTypes[] = {'b', 'i', 'u', 'x', 't', 'd', 's', 'o', 'h'};
  return kTypes[value.index()];
}

int append_value(sd_bus_message* m, const Value& value) {
  return std::visit(
      [m](const auto& v) -> int {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          int b = v ? 1 : 0;
          return sd_bus_message_append_basic(m, 'b', &b);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return sd_bus_message_append_basic(m, 's', v.c_str());
        } else if constexpr (std::is_same_v<T, ObjectPath>) {
          return sd_bus_message_append_basic(m, 'o', v.path.c_str());
        } else if constexpr (std::is_same_v<T, Fd>) {
          return sd_bus_message_append_basic(m, 'h', &v.fd);
        } else {
          // Whatever is not matched here goes out as 'd', so a new alternative in Value needs its
          // own branch as well as an entry in type_of().
          static constexpr char kType = std::is_same_v<T, std::int32_t>    ? 'i'
                                        : std::is_same_v<T, std::uint32_t> ? 'u'
                                        : std::is_same_v<T, std::int64_t>  ? 'x'
                                        : std::is_same_v<T, std::uint64_t> ? 't'
                                                                           : 'd';
          return sd_bus_message_append_basic(m, kType, &v);
        }
      },
      value);
}

ScriptedService::ScriptedService(std::string address, std::optional<std::string> name)
    : address_(std::move(address)), name_(std::move(name)) {
  // Made before the thread starts, since loop() polls it; non-blocking, so the read there cannot
  // hang when only the bus had input.
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
  thread_ = std::thread([this] { loop(); });
  try {
    run([this](sd_bus*) { connect_on_thread(); });
  } catch (...) {
    // The destructor does not run when a constructor throws, so the thread is stopped and joined
    // here; destroying a joinable std::thread would end the process.
    run([this](sd_bus*) { stopping_ = true; });
    thread_.join();
    ::close(wake_fd_);
    throw;
  }
}

ScriptedService::~ScriptedService() {
  // The connection is closed on the thread that uses it, and the same task sets stopping_, so
  // loop() ends after this batch of tasks without touching the bus again.
  run([this](sd_bus*) {
    stopping_ = true;
    if (bus_) {
      sd_bus_slot_unref(filter_);
      filter_ = nullptr;
      sd_bus_flush_close_unref(bus_);
      bus_ = nullptr;
    }
  });
  thread_.join();
  ::close(wake_fd_);
  // Descriptors that replies handed out stay with the callers; ours go.
}

void ScriptedService::wake() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

void ScriptedService::run(std::function<void(sd_bus*)> fn) {
  // A handler that calls run() is already on the service thread; queuing the task and waiting
  // would block forever. bus_ may be null here and in the queued task after a lost connection, so
  // fn has to check.
  if (std::this_thread::get_id() == thread_.get_id()) {
    fn(bus_);
    return;
  }
  std::promise<void> done;
  auto future = done.get_future();
  {
    std::lock_guard lock(tasks_mutex_);
    tasks_.emplace_back([&] {
      try {
        fn(bus_);
        done.set_value();
      } catch (...) {
        // Hands the exception to the waiting caller instead of letting it escape the service
        // thread, which would terminate the program.
        done.set_exception(std::current_exception());
      }
    });
  }
  wake();
  future.get();
}

void ScriptedService::connect_on_thread() {
  // Closing the old connection first gives up its name, which the new one is about to request.
  if (bus_) {
    sd_bus_slot_unref(filter_);
    filter_ = nullptr;
    sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r < 0) throw bus_error("sd_bus_new", r);
  auto fail = [&](const char* what, int code) {
    sd_bus_flush_close_unref(bus);
    return bus_error(what, code);
  };
  if ((r = sd_bus_set_address(bus, address_.c_str())) < 0) throw fail("sd_bus_set_address", r);
  if ((r = sd_bus_set_bus_client(bus, 1)) < 0) throw fail("sd_bus_set_bus_client", r);
  if ((r = sd_bus_start(bus)) < 0) throw fail("sd_bus_start", r);
  sd_bus_slot* filter = nullptr;
  // Installed before the name is requested, so the first call sent to that name already meets the
  // filter.
  if ((r = sd_bus_add_filter(bus, &filter, &ScriptedService::on_message, this)) < 0) {
    throw fail("sd_bus_add_filter", r);
  }
  // With flags 0 the request neither queues nor replaces: a name held by another connection is an
  // error.
  if (name_ && (r = sd_bus_request_name(bus, name_->c_str(), 0)) < 0) {
    sd_bus_slot_unref(filter);
    throw fail("sd_bus_request_name", r);
  }
  // Stored only after every step worked, so a failure leaves bus_ null and run() still usable.
  bus_ = bus;
  filter_ = filter;
}

void ScriptedService::reconnect() {
  run([this](sd_bus*) { connect_on_thread(); });
}

bool ScriptedService::connected() {
  bool up = false;
  run([&](sd_bus* bus) { up = bus && sd_bus_is_open(bus) > 0; });
  return up;
}

std::string ScriptedService::unique_name() {
  std::string out;
  run([&](sd_bus* bus) {
    const char* name = nullptr;
    if (bus && sd_bus_get_unique_name(bus, &name) >= 0) out = or_empty(name);
  });
  return out;
}

void ScriptedService::add_method(const std::string& path, const std::string& interface, const std::string& member,
                                 Method handler) {
  std::lock_guard lock(tables_mutex_);
  methods_[{path, interface, member}] = std::move(handler);
}

void ScriptedService::set_property(const std::string& path, const std::string& interface, const std::string& name,
                                   Value value) {
  std::lock_guard lock(tables_mutex_);
  // Changes only what later reads return; change_properties() also tells listeners.
  properties_[{path, interface, name}] = std::move(value);
}

void ScriptedService::emit_signal(const std::string& path, const std::string& interface, const std::string& member,
                                  std::function<int(sd_bus_message*)> append,
                                  const std::optional<std::string>& destination) {
  run([&](sd_bus* bus) {
    if (!bus) throw std::runtime_error("emit_signal: not connected");
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_signal(bus, &m, path.c_str(), interface.c_str(), member.c_str());
    if (r < 0) throw bus_error("sd_bus_message_new_signal", r);
    if (r >= 0 && destination) r = sd_bus_message_set_destination(m, destination->c_str());
    if (r >= 0 && append) r = append(m);
    if (r >= 0) r = sd_bus_send(bus, m, nullptr);
    sd_bus_message_unref(m);
    if (r < 0) throw bus_error("emit_signal", r);
    // Writes out what is queued, so the signal has left this connection when the call returns;
    // peers may still have to read it.
    sd_bus_flush(bus);
  });
}

void ScriptedService::change_properties(const std::string& path, const std::string& interface,
                                        const std::vector<std::pair<std::string, Value>>& changes) {
  // Stored before the signal, so a listener that reads back at once gets the new values.
  for (const auto& [name, value] : changes) set_property(path, interface, name, value);
  emit_signal(path, "org.freedesktop.DBus.Properties", "PropertiesChanged", [&](sd_bus_message* m) {
    int r = sd_bus_message_append_basic(m, 's', interface.c_str());
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "{sv}");
    for (const auto& [name, value] : changes) {
      // A variant needs its content signature up front: the one type character and a terminator,
      // "b" for a bool.
      const char contents[2] = {type_of(value), 0};
      if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append_basic(m, 's', name.c_str());
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', contents);
      if (r >= 0) r = append_value(m, value);
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    // The count 0 makes the list of invalidated names empty.
    if (r >= 0) r = sd_bus_message_append(m, "as", 0);
    return r;
  });
}

int ScriptedService::emit_signal_to_all_peers(const std::string& path, const std::string& interface,
                                              const std::string& member,
                                              std::function<int(sd_bus_message*)> append) {
  std::vector<std::string> peers;
  run([&](sd_bus* bus) {
    if (!bus) throw std::runtime_error("emit_signal_to_all_peers: not connected");
    char** names = nullptr;
    int r = sd_bus_list_names(bus, &names, nullptr);
    if (r < 0) throw bus_error("sd_bus_list_names", r);
    const char* self = nullptr;
    sd_bus_get_unique_name(bus, &self);
    for (char** n = names; n && *n; ++n) {
      // Unique names start with ':', which leaves out well-known names and the bus driver. With
      // ":1.0", ":1.1" and "org.freedesktop.DBus" listed and ":1.1" our own, only ":1.0" is kept.
      if ((*n)[0] == ':' && (!self || std::strcmp(*n, self) != 0)) peers.emplace_back(*n);
      std::free(*n);
    }
    std::free(names);
  });
  // append runs once for each peer, so it must be able to build the body repeatedly.
  for (const auto& peer : peers) emit_signal(path, interface, member, append, peer);
  return static_cast<int>(peers.size());
}

std::vector<Call> ScriptedService::calls(const std::string& member) const {
  std::lock_guard lock(calls_mutex_);
  if (member.empty()) return calls_;
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (c.member == member) out.push_back(c);
  }
  return out;
}

bool ScriptedService::wait_for_calls(const std::string& member, std::size_t count,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lock(calls_mutex_);
  return calls_cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    // Counts from the start of the log, so calls received before the wait count too. An empty
    // member is not a wildcard here, unlike in calls().
    for (const auto& c : calls_) n += c.member == member ? 1 : 0;
    return n >= count;
  });
}

int ScriptedService::on_message(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  return static_cast<ScriptedService*>(userdata)->dispatch(m, error);
}

int ScriptedService::dispatch(sd_bus_message* m, sd_bus_error* error) {
  std::uint8_t type = 0;
  // Returning 0 from a filter lets sd-bus go on with the message; 1 marks it as handled.
  if (sd_bus_message_get_type(m, &type) < 0 || type != SD_BUS_MESSAGE_METHOD_CALL) return 0;
  Call call{or_empty(sd_bus_message_get_sender(m)), or_empty(sd_bus_message_get_path(m)),
            or_empty(sd_bus_message_get_interface(m)), or_empty(sd_bus_message_get_member(m)),
            or_empty(sd_bus_message_get_signature(m, 1)), read_args(m)};
  // The peer interface is sd-bus's own.
  if (call.interface == "org.freedesktop.DBus.Peer") return 0;
  {
    std::lock_guard lock(calls_mutex_);
    // Logged before any answer is sent, so wait_for_calls() may return while the handler is still
    // running.
    calls_.push_back(call);
  }
  calls_cv_.notify_all();
  if (call.interface == "org.freedesktop.DBus.Properties") return serve_properties(m, call.member);
  Method handler;
  {
    std::lock_guard lock(tables_mutex_);
    auto it = methods_.find({call.path, call.interface, call.member});
    if (it == methods_.end()) return 0;  // sd-bus answers UnknownMethod
    // Copied out and run without the lock, so a handler may call add_method() or set_property()
    // without deadlocking on tables_mutex_.
    handler = it->second;
  }
  return handler(m, error);
}

int ScriptedService::serve_properties(sd_bus_message* m, const std::string& member) {
  const std::string path = or_empty(sd_bus_message_get_path(m));
  if (member == "Get") {
    const char* iface = nullptr;
    const char* name = nullptr;
    if (sd_bus_message_read(m, "ss", &iface, &name) < 0) return 0;
    std::optional<Value> value;
    {
      std::lock_guard lock(tables_mutex_);
      auto it = properties_.find({path, or_empty(iface), or_empty(name)});
      if (it != properties_.end()) value = it->second;
    }
    if (!value) {
      return sd_bus_reply_method_errorf(m, "org.freedesktop.DBus.Error.UnknownProperty", "no property %s",
                                        or_empty(name).c_str());
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    const char contents[2] = {type_of(*value), 0};
    if (r >= 0) r = sd_bus_message_open_container(reply, 'v', contents);
    if (r >= 0) r = append_value(reply, *value);
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
  }
  if (member == "GetAll") {
    const char* iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0) return 0;
    std::vector<std::pair<std::string, Value>> values;
    {
      std::lock_guard lock(tables_mutex_);
      for (const auto& [key, value] : properties_) {
        // An unknown path or interface matches nothing and gets an empty dictionary, where Get
        // answers with an error.
        if (std::get<0>(key) == path && std::get<1>(key) == or_empty(iface)) values.emplace_back(std::get<2>(key), value);
      }
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sv}");
    for (const auto& [name, value] : values) {
      const char contents[2] = {type_of(value), 0};
      if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append_basic(reply, 's', name.c_str());
      if (r >= 0) r = sd_bus_message_open_container(reply, 'v', contents);
      if (r >= 0) r = append_value(reply, value);
      if (r >= 0) r = sd_bus_message_close_container(reply);
      if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
  }
  // Other members, Set among them, are left for sd-bus to answer.
  return 0;
}

void ScriptedService::loop() {
  while (!stopping_) {
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(tasks_mutex_);
      // Taken in one swap so tasks run without the lock; a task queued while they run leaves the
      // eventfd readable and ends the next poll at once.
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    if (stopping_) break;

    if (bus_) {
      for (;;) {
        // Repeated until it returns 0: messages already read into sd-bus's queue would not make
        // the descriptor readable again, and poll would sleep on them.
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0 || sd_bus_is_open(bus_) <= 0) {
          // The bus went away: keep the tables, drop the connection.
          sd_bus_slot_unref(filter_);
          filter_ = nullptr;
          sd_bus_close_unref(bus_);
          bus_ = nullptr;
          break;
        }
        if (r == 0) break;
      }
    }

    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {-1, 0, 0}};
    int timeout_ms = -1;
    if (bus_) {
      fds[1].fd = sd_bus_get_fd(bus_);
      int events = sd_bus_get_events(bus_);
      fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
      std::uint64_t until = 0;
      if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                               static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        // The deadline is absolute monotonic time in microseconds, while poll wants milliseconds
        // from now. Rounding up avoids waking early: 1500 microseconds left gives (1500 + 999) /
        // 1000 = 2 ms, and a past deadline gives 0.
        timeout_ms = until <= now_us ? 0 : static_cast<int>((until - now_us + 999) / 1000);
      }
    }
    ::poll(fds, bus_ ? 2 : 1, timeout_ms);
    std::uint64_t count = 0;
    // One read resets the counter, however many wakes were added; run() queues its task before
    // wake(), so none is missed.
    [[maybe_unused]] auto n = ::read(wake_fd_, &count, sizeof count);
  }
}

}  // namespace quillfen::kit::dbus

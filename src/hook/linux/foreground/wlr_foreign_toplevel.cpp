/*
 * Talks to the compositor over a private Wayland connection and keeps a table of open toplevels,
 * from which it answers with the app_id of the activated one. `open_connection` finds the socket,
 * loads the library, binds the manager and makes two round trips, after which the table holds the
 * initial windows. Events are then read from the socket, dispatched on the connection's own queue
 * and applied by the static handlers of `WlrConnection`. `query` drains them for a short time,
 * while `observe` sleeps on the socket and the stop pipe, reports after each dispatch and
 * reconnects after a failure.
 */
#include "hook/linux/foreground/wlr_foreign_toplevel.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <wayland-util.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/unique_fd.hpp"
#include "hook/linux/targets.hpp"
#include "log/log.hpp"

struct wl_proxy;
struct wl_display;
struct wl_event_queue;

namespace quillfen::hook::linux::foreground {

namespace {

// The protocol's two interfaces at version 3, written from its
// description: Debian ships no client tables for it. Types of objects of
// other interfaces (wl_seat, wl_surface, wl_output) stay null.
extern const wl_interface kHandleInterface;

// The `n` argument of `toplevel` is an object the compositor creates; libwayland makes its proxy
// by itself and takes the interface from this entry.
const wl_interface* kManagerToplevelTypes[] = {&kHandleInterface};
const wl_message kManagerRequests[] = {{"stop", "", nullptr}};
const wl_message kManagerEvents[] = {{"toplevel", "n", kManagerToplevelTypes}, {"finished", "", nullptr}};
const wl_interface kManagerInterface = {"zwlr_foreign_toplevel_manager_v1", 3, 1, kManagerRequests, 2, kManagerEvents};

// Message tables need one type entry per argument. Five nulls cover the longest signature here,
// `oiiii`, and shorter ones use the front of the array.
const wl_interface* kNullTypes[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_interface* kParentTypes[] = {&kHandleInterface};
// A request's position is its number on the wire, so the order must not change: `destroy` is at
// index 7, which is `kHandleDestroy`. A leading digit in a signature is the version that
// introduced the message, and `?` marks an argument that may be null.
const wl_message kHandleRequests[] = {
    {"set_maximized", "", nullptr},   {"unset_maximized", "", nullptr},
    {"set_minimized", "", nullptr},   {"unset_minimized", "", nullptr},
    {"activate", "o", kNullTypes},    {"close", "", nullptr},
    {"set_rectangle", "oiiii", kNullTypes}, {"destroy", "", nullptr},
    {"set_fullscreen", "2?o", kNullTypes},  {"unset_fullscreen", "2", nullptr},
};
// Positions are event numbers too, and `kHandleListener` must list its handlers in this same
// order.
const wl_message kHandleEvents[] = {
    {"title", "s", kNullTypes},        {"app_id", "s", kNullTypes}, {"output_enter", "o", kNullTypes},
    {"output_leave", "o", kNullTypes}, {"state", "a", kNullTypes},  {"done", "", nullptr},
    {"closed", "", nullptr},           {"parent", "3?o", kParentTypes},
};
constexpr wl_interface kHandleInterface = {"zwlr_foreign_toplevel_handle_v1", 3, 10, kHandleRequests, 8, kHandleEvents};

constexpr std::uint32_t kHandleDestroy = 7;
constexpr std::uint32_t kMarshalDestroy = 1;  // WL_MARSHAL_FLAG_DESTROY
// Value in the `state` array that marks a toplevel as the active one.
constexpr std::uint32_t kActivated = 2;
constexpr std::string_view kManagerName = "zwlr_foreign_toplevel_manager_v1";

// libwayland-client, loaded once and kept for the life of the process.
struct Lib {
  wl_display* (*display_connect_to_fd)(int);
  void (*display_disconnect)(wl_display*);
  int (*display_get_fd)(wl_display*);
  wl_event_queue* (*display_create_queue)(wl_display*);
  int (*display_flush)(wl_display*);
  int (*display_dispatch_queue_pending)(wl_display*, wl_event_queue*);
  int (*display_prepare_read_queue)(wl_display*, wl_event_queue*);
  int (*display_read_events)(wl_display*);
  void (*display_cancel_read)(wl_display*);
  void (*event_queue_destroy)(wl_event_queue*);
  wl_proxy* (*proxy_marshal_flags)(wl_proxy*, std::uint32_t, const wl_interface*, std::uint32_t, std::uint32_t, ...);
  int (*proxy_add_listener)(wl_proxy*, void (**)(void), void*);
  void (*proxy_destroy)(wl_proxy*);
  void* (*proxy_create_wrapper)(void*);
  void (*proxy_wrapper_destroy)(void*);
  void (*proxy_set_queue)(wl_proxy*, wl_event_queue*);
  std::uint32_t (*proxy_get_version)(wl_proxy*);
  const wl_interface* registry_interface;
  const wl_interface* callback_interface;
};

// Deduces the pointer type from the field it fills, so the cast cannot drift from the declaration
// in `Lib`. A missing symbol leaves the field null and yields false.
template <class F>
bool sym(void* h, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(h, name));
  return out != nullptr;
}

// The initialiser of the static runs once even when several threads call, and a null result is
// kept as well: a library or symbol that is missing on the first call counts as missing until the
// process ends.
const Lib* load_lib() {
  static const Lib* lib = [] () -> const Lib* {
    void* h = ::dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) h = ::dlopen("libwayland-client.so", RTLD_NOW | RTLD_LOCAL);
    if (!h) return nullptr;
    auto* l = new Lib{};
    bool ok = sym(h, "wl_display_connect_to_fd", l->display_connect_to_fd) &&
              sym(h, "wl_display_disconnect", l->display_disconnect) && sym(h, "wl_display_get_fd", l->display_get_fd) &&
              sym(h, "wl_display_create_queue", l->display_create_queue) &&
              sym(h, "wl_display_flush", l->display_flush) &&
              sym(h, "wl_display_dispatch_queue_pending", l->display_dispatch_queue_pending) &&
              sym(h, "wl_display_prepare_read_queue", l->display_prepare_read_queue) &&
              sym(h, "wl_display_read_events", l->display_read_events) &&
              sym(h, "wl_display_cancel_read", l->display_cancel_read) &&
              sym(h, "wl_event_queue_destroy", l->event_queue_destroy) &&
              sym(h, "wl_proxy_marshal_flags", l->proxy_marshal_flags) &&
              sym(h, "wl_proxy_add_listener", l->proxy_add_listener) && sym(h, "wl_proxy_destroy", l->proxy_destroy) &&
              sym(h, "wl_proxy_create_wrapper", l->proxy_create_wrapper) &&
              sym(h, "wl_proxy_wrapper_destroy", l->proxy_wrapper_destroy) &&
              sym(h, "wl_proxy_set_queue", l->proxy_set_queue) &&
              sym(h, "wl_proxy_get_version", l->proxy_get_version);
    // These two are data, not functions: the addresses of the library's own interface tables,
    // needed to create registry and callback proxies.
    l->registry_interface = static_cast<const wl_interface*>(::dlsym(h, "wl_registry_interface"));
    l->callback_interface = static_cast<const wl_interface*>(::dlsym(h, "wl_callback_interface"));
    if (!ok || !l->registry_interface || !l->callback_interface) {
      delete l;
      return nullptr;  // the handle stays open: harmless, and never retried
    }
    return l;
  }();
  return lib;
}

constexpr std::string_view kGarbage = "WAYLAND_SOCKET was set but contained garbage";
constexpr std::string_view kNoCompositor = "Could not find wayland compositor";
constexpr std::string_view kNoLibrary = "The wayland library could not be loaded";

// Reads an optional sign and then decimal digits only, with no spaces or trailing text. `+7` gives
// 7, while an empty text, a lone `-` and `7x` give nothing.
std::optional<int> parse_fd(const char* text) {
  std::string_view s(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    // Stops long before `long long` could overflow. The limit is one above INT_MAX so that
    // 2147483648 survives until the sign is applied: with a minus it is INT_MIN and accepted,
    // without one the range check below rejects it.
    if (v > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > INT_MAX || v < INT_MIN) return std::nullopt;
  return static_cast<int>(v);
}

// The compositor's socket from the environment, or the error text.
std::expected<core::UniqueFd, std::string_view> open_socket() {
  {
    // unsetenv races getenv in other threads; at least our own readers
    // take the variable one at a time, and only once.
    static std::mutex guard;
    std::lock_guard lock(guard);
    // The variable names a socket that is already connected and so serves one connection only.
    // Once it has been parsed it is unset, and a later reconnect goes through WAYLAND_DISPLAY
    // instead.
    if (const char* value = std::getenv("WAYLAND_SOCKET")) {
      auto parsed = parse_fd(value);
      if (!parsed) return std::unexpected(kGarbage);
      ::unsetenv("WAYLAND_SOCKET");
      core::UniqueFd fd(*parsed);
      // Reading the flags also proves that the number is an open descriptor. Close-on-exec is then
      // added, so that child processes do not inherit the socket.
      int flags = ::fcntl(fd.get(), F_GETFD);
      if (flags < 0 || ::fcntl(fd.get(), F_SETFD, flags | FD_CLOEXEC) < 0) return std::unexpected(kGarbage);
      return fd;
    }
  }
  const char* display = std::getenv("WAYLAND_DISPLAY");
  if (!display) return std::unexpected(kNoCompositor);
  std::string path;
  // An absolute value is the socket path itself. Otherwise it is a name inside the runtime
  // directory: `wayland-0` with `/run/user/1000` gives `/run/user/1000/wayland-0`.
  if (display[0] == '/') {
    path = display;
  } else {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || runtime[0] != '/') return std::unexpected(kNoCompositor);
    path = std::string(runtime) + "/" + display;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below includes the terminating NUL: a 108-byte
  // `sun_path` holds at most 107 characters.
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(kNoCompositor);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(kNoCompositor);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(kNoCompositor);
  return fd;
}

// State of one toplevel in two layers. Events write the pending fields, and `on_done` copies them
// to the current ones, so readers do not see a half-applied update.
struct ToplevelInfo {
  std::optional<std::string> app_id;
  std::optional<std::string> pending_app_id;
  bool activated = false;
  bool pending_activated = false;
};

}  // namespace

// One connection with all its proxies and the state its handlers write. The listeners hold a raw
// pointer to this object, so it must stay at the same address while they are attached;
// `open_connection` therefore creates it on the heap.
class WlrConnection {
 public:
  const Lib* lib = nullptr;
  wl_display* display = nullptr;
  wl_event_queue* queue = nullptr;
  void* display_wrapper = nullptr;
  wl_proxy* registry = nullptr;
  // The dispatch state the handlers update.
  wl_proxy* manager = nullptr;
  // Keyed by the handle proxy. The entries own their proxies: one leaves the table through
  // `on_closed` or is destroyed with the connection.
  std::unordered_map<wl_proxy*, ToplevelInfo> toplevels;
  // Set when the compositor ends the manager. No new toplevels will be announced after that, so
  // `query` and `observe` drop the connection.
  bool finished = false;
  bool round_trip_done = false;

  // Also cleans up a connection that was only partly opened, hence the null tests. The order
  // matters: proxies and the wrapper go before the queue they are attached to, and the display
  // goes last because everything else belongs to it.
  ~WlrConnection() {
    if (!lib) return;
    for (auto& [h, _] : toplevels) lib->proxy_destroy(h);
    if (manager) lib->proxy_destroy(manager);
    if (registry) lib->proxy_destroy(registry);
    if (display_wrapper) lib->proxy_wrapper_destroy(display_wrapper);
    if (queue) lib->event_queue_destroy(queue);
    if (display) lib->display_disconnect(display);
  }

  int fd() const { return lib->display_get_fd(display); }
  // EAGAIN means that the socket's send buffer is full. The unsent requests stay buffered for a
  // later flush, so it does not count as a failure.
  bool flush() { return lib->display_flush(display) >= 0 || errno == EAGAIN; }
  // Runs the handlers for events already on the queue; it does not read the socket.
  bool dispatch_pending() { return lib->display_dispatch_queue_pending(display, queue) >= 0; }

  // An activated toplevel that has not sent an app_id gives an empty result, just as having no
  // activated toplevel does. If several are activated, the first in the map's unspecified order is
  // used.
  std::optional<std::string> active_app_id() const {
    for (const auto& [_, info] : toplevels) {
      if (info.activated) return info.app_id;
    }
    return std::nullopt;
  }

  // Handlers, in the protocol's event order.
  static void on_global(void* data, wl_proxy* registry, std::uint32_t name, const char* interface,
                        std::uint32_t version) {
    auto& c = *static_cast<WlrConnection*>(data);
    if (!interface || kManagerName != interface) return;
    // The tables above describe version 3, so nothing newer may be bound: an offer of 5 is bound
    // as 3, an offer of 2 as 2.
    const std::uint32_t v = std::min<std::uint32_t>(version, 3);
    // Request 0 of the registry is `bind`. Its new object has no fixed type, so the interface name
    // and version travel as arguments ahead of the null placeholder for the new id.
    wl_proxy* m = c.lib->proxy_marshal_flags(registry, 0, &kManagerInterface, v, 0, name, kManagerInterface.name, v,
                                             nullptr);
    if (!m) return;
    // If the manager is announced again, the newer one replaces the proxy held so far.
    if (c.manager) c.lib->proxy_destroy(c.manager);
    c.manager = m;
    c.lib->proxy_add_listener(m, const_cast<void (**)(void)>(kManagerListener), &c);
  }
  static void on_global_remove(void*, wl_proxy*, std::uint32_t) {}
  static void on_sync_done(void* data, wl_proxy* callback, std::uint32_t) {
    auto& c = *static_cast<WlrConnection*>(data);
    c.round_trip_done = true;
    // A sync callback fires once, so its proxy is released here.
    c.lib->proxy_destroy(callback);
  }
  static void on_toplevel(void* data, wl_proxy*, wl_proxy* handle) {
    auto& c = *static_cast<WlrConnection*>(data);
    if (!handle) return;
    // A new handle starts with no app_id and not activated; its details follow as separate events.
    // Any older entry under the same address is overwritten.
    c.toplevels.insert_or_assign(handle, ToplevelInfo{});
    // The handle inherits the private queue from its manager, so its events are dispatched with
    // the others. The listener must be attached now, before any of those events is dispatched.
    c.lib->proxy_add_listener(handle, const_cast<void (**)(void)>(kHandleListener), &c);
  }
  static void on_finished(void* data, wl_proxy*) {
    auto& c = *static_cast<WlrConnection*>(data);
    QF_WARN(kWlrTarget, "wlr-foreign-toplevel: compositor sent Finished — will reconnect");
    c.finished = true;
    // The manager object is released without a request.
    if (c.manager) c.lib->proxy_destroy(c.manager);
    c.manager = nullptr;
  }
  static void on_title(void*, wl_proxy*, const char*) {}
  static void on_app_id(void* data, wl_proxy* h, const char* id) {
    auto& c = *static_cast<WlrConnection*>(data);
    // Kept as pending until `done`; a null text is stored as an empty one.
    if (auto it = c.toplevels.find(h); it != c.toplevels.end()) it->second.pending_app_id = id ? id : "";
  }
  static void on_output(void*, wl_proxy*, wl_proxy*) {}
  // The array carries the full set of states each time, so activation is worked out afresh and a
  // missing value means that focus is gone. For example, 8 bytes holding 0 and 2 are two entries,
  // and the second one activates the toplevel.
  static void on_state(void* data, wl_proxy* h, wl_array* state) {
    auto& c = *static_cast<WlrConnection*>(data);
    auto it = c.toplevels.find(h);
    if (it == c.toplevels.end()) return;
    bool activated = false;
    if (state && state->data) {
      const std::size_t n = state->size / sizeof(std::uint32_t);
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t v;
        // Copied bytewise, so the read does not depend on the alignment of the array's data.
        std::memcpy(&v, static_cast<const char*>(state->data) + i * sizeof v, sizeof v);
        activated |= v == kActivated;
      }
    }
    it->second.pending_activated = activated;
  }
  static void on_done(void* data, wl_proxy* h) {
    auto& c = *static_cast<WlrConnection*>(data);
    auto it = c.toplevels.find(h);
    if (it == c.toplevels.end()) return;
    // The app_id changes only if one has been received. When a window loses focus, a `state`
    // without the activated value followed by `done` clears the flag and keeps the app_id.
    if (it->second.pending_app_id) it->second.app_id = it->second.pending_app_id;
    it->second.activated = it->second.pending_activated;
  }
  static void on_closed(void* data, wl_proxy* h) {
    auto& c = *static_cast<WlrConnection*>(data);
    // Erased first, because the request below also frees the proxy through its destroy flag; an
    // entry left behind would make the destructor free it a second time.
    c.toplevels.erase(h);
    c.lib->proxy_marshal_flags(h, kHandleDestroy, nullptr, c.lib->proxy_get_version(h), kMarshalDestroy);
  }
  static void on_parent(void*, wl_proxy*, wl_proxy*) {}

  static void (*const kRegistryListener[])(void);
  static void (*const kCallbackListener[])(void);
  static void (*const kManagerListener[])(void);
  static void (*const kHandleListener[])(void);
};

using Fn = void (*)(void);
// libwayland picks a handler by event number, so each of these tables must follow the order of its
// interface's events. Unused events still need an empty handler, since libwayland aborts on a null
// entry.
void (*const WlrConnection::kRegistryListener[])(void) = {reinterpret_cast<Fn>(&WlrConnection::on_global),
                                                          reinterpret_cast<Fn>(&WlrConnection::on_global_remove)};
void (*const WlrConnection::kCallbackListener[])(void) = {reinterpret_cast<Fn>(&WlrConnection::on_sync_done)};
void (*const WlrConnection::kManagerListener[])(void) = {reinterpret_cast<Fn>(&WlrConnection::on_toplevel),
                                                         reinterpret_cast<Fn>(&WlrConnection::on_finished)};
void (*const WlrConnection::kHandleListener[])(void) = {
    reinterpret_cast<Fn>(&WlrConnection::on_title),  reinterpret_cast<Fn>(&WlrConnection::on_app_id),
    reinterpret_cast<Fn>(&WlrConnection::on_output), reinterpret_cast<Fn>(&WlrConnection::on_output),
    reinterpret_cast<Fn>(&WlrConnection::on_state),  reinterpret_cast<Fn>(&WlrConnection::on_done),
    reinterpret_cast<Fn>(&WlrConnection::on_closed), reinterpret_cast<Fn>(&WlrConnection::on_parent)};

namespace {

using Clock = std::chrono::steady_clock;

// Whole milliseconds to the deadline, rounded down; none when less than 1 ms is left.
std::optional<int> millis_left(Clock::time_point deadline) {
  // Rounding down makes 0.6 ms count as expired, which keeps callers from polling with a zero
  // timeout. The cap fits the result to poll's `int` argument.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left < 1) return std::nullopt;
  return static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Waits for input on the connection until the deadline; false on a time-out
// or a poll failure.
bool poll_until(int fd, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so a run of interrupting signals cannot stretch the wait beyond the
    // deadline.
    auto ms = millis_left(deadline);
    if (!ms) return false;
    pollfd p{fd, POLLIN | POLLERR, 0};
    int n = ::poll(&p, 1, *ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Sends a `sync` request and dispatches until its callback fires. The compositor answers requests
// in order, so by then the events caused by earlier requests have been handled. False means a
// time-out or a connection error.
bool round_trip_until(WlrConnection& c, Clock::time_point deadline) {
  c.round_trip_done = false;
  // Request 0 of the display is `sync`. Sending it through the wrapper puts the callback on the
  // private queue from the start; on the default queue it would not be dispatched here.
  wl_proxy* cb = c.lib->proxy_marshal_flags(static_cast<wl_proxy*>(c.display_wrapper), 0, c.lib->callback_interface,
                                            c.lib->proxy_get_version(static_cast<wl_proxy*>(c.display_wrapper)), 0,
                                            nullptr);
  if (!cb) return false;
  c.lib->proxy_add_listener(cb, const_cast<void (**)(void)>(WlrConnection::kCallbackListener), &c);
  for (;;) {
    if (!c.flush()) return false;
    if (!c.dispatch_pending()) return false;
    // Tested before the deadline, so an answer that has already been dispatched counts even if
    // time has just run out.
    if (c.round_trip_done) return true;
    if (!millis_left(deadline)) return false;
    // Non-zero means that the queue still holds events, which must be dispatched before reading.
    // After a zero, the announced read must end in either `display_read_events` or
    // `display_cancel_read`.
    if (c.lib->display_prepare_read_queue(c.display, c.queue) != 0) continue;
    if (!poll_until(c.fd(), deadline)) {
      c.lib->display_cancel_read(c.display);
      return false;
    }
    if (c.lib->display_read_events(c.display) < 0) return false;
  }
}

// Returns a connection whose toplevel table is already filled, or null after logging the cause.
// Each early return once `c` exists leaves the clean-up to its destructor.
std::unique_ptr<WlrConnection> open_connection(const WlrTimings& timings) {
  auto fd = open_socket();
  std::string_view error;
  const Lib* lib = nullptr;
  if (fd) {
    lib = load_lib();
    if (!lib) {
      fd->reset();
      error = kNoLibrary;
    }
  } else {
    error = fd.error();
  }
  if (!lib) {
    QF_DEBUG(kWlrTarget, fmt::format("wlr-foreign-toplevel: no Wayland connection: {}", error));
    return nullptr;
  }
  auto c = std::make_unique<WlrConnection>();
  c->lib = lib;
  c->display = lib->display_connect_to_fd(fd->release());  // closes the socket when it fails
  if (!c->display) {
    QF_DEBUG(kWlrTarget, fmt::format("wlr-foreign-toplevel: no Wayland connection: {}", kNoCompositor));
    return nullptr;
  }
  c->queue = lib->display_create_queue(c->display);
  c->display_wrapper = lib->proxy_create_wrapper(c->display);
  if (!c->queue || !c->display_wrapper) return nullptr;
  // Must precede the registry request: new proxies inherit the queue of the object that creates
  // them, so from here on everything lands on the private queue.
  lib->proxy_set_queue(static_cast<wl_proxy*>(c->display_wrapper), c->queue);
  auto* wrapper = static_cast<wl_proxy*>(c->display_wrapper);
  // Request 1 of the display is `get_registry`.
  c->registry = lib->proxy_marshal_flags(wrapper, 1, lib->registry_interface, lib->proxy_get_version(wrapper), 0,
                                         nullptr);
  if (!c->registry) return nullptr;
  lib->proxy_add_listener(c->registry, const_cast<void (**)(void)>(WlrConnection::kRegistryListener), c.get());

  // One deadline covers both round trips: with the default of 5 s, a first trip of 4 s leaves 1 s
  // for the second.
  const auto deadline = Clock::now() + timings.round_trip_deadline;
  if (!round_trip_until(*c, deadline)) {
    QF_DEBUG(kWlrTarget, "wlr-foreign-toplevel: registry round-trip timed out or failed");
    return nullptr;
  }
  // The first round trip has delivered the list of globals, so a manager still missing here is not
  // offered.
  if (!c->manager) {
    QF_DEBUG(kWlrTarget, "wlr-foreign-toplevel: compositor does not advertise the protocol");
    return nullptr;
  }
  // The manager was bound during the first round trip, so it takes a second one to receive the
  // existing toplevels and their details.
  if (!round_trip_until(*c, deadline)) {
    QF_DEBUG(kWlrTarget, "wlr-foreign-toplevel: initial toplevel round-trip timed out or failed");
    return nullptr;
  }
  return c;
}

constexpr const char* kDrainError = "wlr-foreign-toplevel: connection error while draining — will reconnect";

}  // namespace

WlrForeignToplevelBackend::WlrForeignToplevelBackend(std::unique_ptr<WlrConnection> c, WlrTimings t)
    : connection_(std::move(c)), timings_(t) {}
WlrForeignToplevelBackend::~WlrForeignToplevelBackend() = default;

std::unique_ptr<WlrForeignToplevelBackend> WlrForeignToplevelBackend::connect(WlrTimings timings) {
  auto c = open_connection(timings);
  if (!c) return nullptr;
  return std::unique_ptr<WlrForeignToplevelBackend>(new WlrForeignToplevelBackend(std::move(c), timings));
}

std::optional<std::string> WlrForeignToplevelBackend::query() {
  // Reopens a connection lost or finished earlier, which can block for up to the round-trip
  // deadline.
  if (!connection_ || connection_->finished) {
    connection_.reset();
    connection_ = open_connection(timings_);
    if (!connection_) return std::nullopt;
  }
  auto& c = *connection_;
  // Sends requests left by the handlers, such as the destroy of a closed handle, and empties the
  // queue so that a read can be prepared.
  if (!c.flush() || !c.dispatch_pending()) {
    QF_WARN(kWlrTarget, kDrainError);
    connection_.reset();
    return std::nullopt;
  }
  const auto deadline = Clock::now() + timings_.query_wait;
  if (c.lib->display_prepare_read_queue(c.display, c.queue) == 0) {
    // A time-out is no failure here: on a quiet connection the call waits the full `query_wait`,
    // 25 ms by default, and then answers from the table as it stands.
    if (poll_until(c.fd(), deadline)) {
      if (c.lib->display_read_events(c.display) < 0 || !c.dispatch_pending()) {
        QF_WARN(kWlrTarget, kDrainError);
        connection_.reset();
        return std::nullopt;
      }
    } else {
      c.lib->display_cancel_read(c.display);
    }
  }
  // The manager may have ended during the dispatch just above; the next call then opens a new
  // connection.
  if (c.finished) {
    connection_.reset();
    return std::nullopt;
  }
  return c.active_app_id();
}

// The outer loop runs once per connection, the inner one once per batch of events. An existing
// connection is used first, and any failure leads to an empty report, a back-off and a new
// attempt.
std::unique_ptr<ForegroundBackend> WlrForeignToplevelBackend::observe(std::unique_ptr<ForegroundBackend> self,
                                                                      StopSignal stop, Report report) {
  for (;;) {
    if (!connection_) {
      if (stop.is_stopped()) break;
      connection_ = open_connection(timings_);
      if (!connection_) {
        report(std::nullopt);
        if (stop.wait_timeout()) break;
        continue;
      }
      QF_DEBUG(kWlrTarget, "wlr-foreign-toplevel: reconnected");
    }
    auto& c = *connection_;
    bool failed = false;
    bool stopped = false;
    while (!failed && !stopped) {
      if (!c.flush() || !c.dispatch_pending() || c.finished) {
        failed = true;
        break;
      }
      // Reports after each dispatch, whether or not the answer changed, so the receiver may get
      // the same app_id several times.
      report(c.active_app_id());
      if (c.lib->display_prepare_read_queue(c.display, c.queue) != 0) continue;
      // A read has been prepared at this point, so each outcome must either read or cancel it.
      switch (wait_readable(c.fd(), stop.stop_fd())) {
        case Readiness::Readable:
          if (c.lib->display_read_events(c.display) < 0) failed = true;
          break;
        case Readiness::StopRequested:
          c.lib->display_cancel_read(c.display);
          stopped = true;
          break;
        case Readiness::NothingReady: c.lib->display_cancel_read(c.display); break;
        case Readiness::PollFailed:
          c.lib->display_cancel_read(c.display);
          failed = true;
          break;
      }
    }
    connection_.reset();
    if (stopped) break;
    // Withdraws the last app_id, which could otherwise stay in force through the outage.
    report(std::nullopt);
    if (stop.wait_timeout()) break;
  }
  connection_.reset();
  // Hands the backend back with its connection closed; a later `query` opens a new one.
  return self;
}

}  // namespace quillfen::hook::linux::foreground

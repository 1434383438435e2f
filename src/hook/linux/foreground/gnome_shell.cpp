/*
 * Learns the focused window class from a GNOME Shell extension over the session bus. probe yields
 * a backend only if the extension answers, query asks once over a kept connection, and observe
 * repeats watch cycles until the stop. A cycle subscribes to signals before it reads the current
 * owner and class, so a change in between is queued rather than lost, and then polls the bus
 * together with an eventfd that the stop writes to. A cycle that ends for another reason drops the
 * connection, reports none and is retried after the back-off.
 */
#include "hook/linux/foreground/gnome_shell.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "hook/linux/targets.hpp"
#include "log/log.hpp"

namespace quillfen::hook::linux::foreground {

namespace {

constexpr const char* kName = "org.quillfen.Frontmost";
constexpr const char* kPath = "/org/quillfen/Frontmost";
constexpr const char* kInterface = "org.quillfen.Frontmost";
constexpr const char* kBusDriver = "org.freedesktop.DBus";
constexpr const char* kOwnerMatch =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.quillfen.Frontmost'";

// sd-bus reports failure as a negated errno, so the sign is turned back before the lookup.
std::string errno_text(int negative) { return std::strerror(-negative); }

// Prefers the D-Bus error's name and message, and falls back to the errno when the error carries
// neither.
std::string error_text(const sd_bus_error& e, int r) {
  if (e.message && *e.message) return e.name ? fmt::format("{}: {}", e.name, e.message) : std::string(e.message);
  if (e.name) return e.name;
  return errno_text(r);
}

core::sdbus::Bus connect_session_bus() {
  core::sdbus::Bus bus;
  int r = sd_bus_open_user(core::out_ptr(bus));
  if (r == -ENOMEDIUM) {
    QF_DEBUG(kGnomeShellTarget, fmt::format("gnome-shell: no session bus: {}", errno_text(r)));
    return nullptr;
  }
  if (r < 0) {
    QF_DEBUG(kGnomeShellTarget, fmt::format("gnome-shell: connection build failed: {}", errno_text(r)));
    return nullptr;
  }
  return bus;
}

// One string from a reply or signal body; the error text otherwise.
std::expected<std::optional<std::string>, std::string> read_class(sd_bus_message* m) {
  // Checked before reading, so that a reply of another shape is reported with the signature it
  // really had.
  if (sd_bus_message_has_signature(m, "s") <= 0) {
    const char* sig = sd_bus_message_get_signature(m, 1);
    return std::unexpected(fmt::format("expected a body of signature 's', got '{}'", sig ? sig : ""));
  }
  const char* text = nullptr;
  if (int r = sd_bus_message_read(m, "s", &text); r < 0) return std::unexpected(errno_text(r));
  // Empty text is a valid answer, meaning no class is focused, and is kept apart from the error
  // case.
  if (!text || !*text) return std::optional<std::string>();
  // The text points into the message, so it is copied before the message is released.
  return std::optional<std::string>(text);
}

std::expected<std::optional<std::string>, std::string> snapshot(sd_bus* bus) {
  core::sdbus::Error err;
  core::sdbus::Message reply;
  // A blocking call; signals that arrive meanwhile stay queued for the next sd_bus_process.
  int r = sd_bus_call_method(bus, kName, kPath, kInterface, "GetFocusedWmClass", err.get(), core::out_ptr(reply), "");
  if (r < 0) return std::unexpected(error_text(*err, r));
  return read_class(reply.get());
}

// The state of one watch cycle, shared with its signal handlers.
struct Watch {
  // Borrowed from the caller of watch, which outlives the cycle.
  const Report* report;
  std::optional<std::string> owner;  // the extension's unique name
  bool recover = false;

  static int on_focus(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& w = *static_cast<Watch*>(userdata);
    // A well-known sender in a match only narrows what the bus routes; any
    // peer can still send us this signal directly. Only the owner counts.
    const char* sender = sd_bus_message_get_sender(m);
    if (!w.owner || !sender || *w.owner != sender) return 0;
    auto cls = read_class(m);
    if (!cls) {
      QF_WARN(kGnomeShellTarget, fmt::format("gnome-shell: malformed focus signal: {}", cls.error()));
      return 0;
    }
    (*w.report)(std::move(*cls));
    return 0;
  }

  static int on_owner(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto& w = *static_cast<Watch*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    // Only the bus driver may announce owners; a direct message from another peer would otherwise
    // change whose focus signals are accepted.
    if (!sender || std::strcmp(sender, kBusDriver) != 0) return 0;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || std::strcmp(name, kName) != 0) return 0;
    // An empty new owner means the name has left the bus. Clearing recover cancels a snapshot
    // still due for an owner that is now gone.
    if (!new_owner || !*new_owner) {
      w.owner.reset();
      w.recover = false;
      (*w.report)(std::nullopt);
    } else {
      // A new owner may already have a focused window and send no signal for it, so a snapshot is
      // requested. The handler only sets the flag, and the loop makes the blocking call after
      // sd_bus_process returns.
      w.owner = new_owner;
      w.recover = true;
    }
    return 0;
  }
};

// One observation cycle; true when it ended for a reason that calls for a
// new attempt, false when the stop fired.
bool watch(sd_bus* bus, const StopSignal& stop, int stop_event, const Report& report) {
  Watch w{&report, std::nullopt, false};
  // Declared after the state they point to, so the handlers are unregistered before that state is
  // destroyed.
  core::sdbus::Slot focus, owner;
  if (int r = sd_bus_match_signal(bus, core::out_ptr(focus), kName, kPath, kInterface, "FocusedWmClassChanged",
                                  Watch::on_focus, &w);
      r < 0) {
    QF_DEBUG(kGnomeShellTarget, fmt::format("gnome-shell: focus-signal subscription failed: {}", errno_text(r)));
    return true;
  }
  if (int r = sd_bus_add_match(bus, core::out_ptr(owner), kOwnerMatch, Watch::on_owner, &w); r < 0) {
    QF_DEBUG(kGnomeShellTarget, fmt::format("gnome-shell: owner-change subscription failed: {}", errno_text(r)));
    return true;
  }
  {
    core::sdbus::Error err;
    core::sdbus::Message reply;
    int r = sd_bus_call_method(bus, kBusDriver, "/org/freedesktop/DBus", kBusDriver, "GetNameOwner", err.get(),
                               core::out_ptr(reply), "s", kName);
    // Signals carry the sender's unique name, such as ":1.42", not the well-known one, so on_focus
    // needs this name to compare with.
    if (r >= 0) {
      const char* unique = nullptr;
      if (sd_bus_message_read(reply.get(), "s", &unique) >= 0 && unique) w.owner = unique;
    } else if (!sd_bus_error_has_name(err.get(), "org.freedesktop.DBus.Error.NameHasNoOwner")) {
      QF_DEBUG(kGnomeShellTarget, fmt::format("gnome-shell: owner-change subscription failed: {}", error_text(*err, r)));
      return true;
    }
  }
  auto initial = snapshot(bus);
  if (!initial) {
    QF_DEBUG(kGnomeShellTarget, fmt::format("gnome-shell: initial snapshot failed: {}", initial.error()));
    return true;
  }
  report(std::move(*initial));

  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    // An error seen after the stop fired ends the observation; otherwise it asks for a new
    // attempt.
    if (r < 0) return !stop.is_stopped();
    // Handled before the next message, so the snapshot follows the owner change that asked for it.
    if (w.recover) {
      w.recover = false;
      if (auto now = snapshot(bus)) {
        report(std::move(*now));
      } else {
        QF_DEBUG(kGnomeShellTarget, fmt::format("gnome-shell: recovery snapshot failed: {}", now.error()));
      }
      continue;
    }
    // A positive result means there may be more queued work. Polling before it is used up could
    // sleep on messages already read from the socket.
    if (r > 0) continue;
    // Asked for anew on each pass, since the bus wants write readiness only while it has output
    // pending.
    const int events = sd_bus_get_events(bus);
    if (events < 0) return !stop.is_stopped();
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(events), 0}, {stop_event, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return !stop.is_stopped();
    if (fds[1].revents != 0) return false;
  }
}

}  // namespace

std::unique_ptr<GnomeShellBackend> GnomeShellBackend::probe() {
  core::sdbus::Bus bus = connect_session_bus();
  if (!bus) return nullptr;
  auto value = snapshot(bus.get());
  if (!value) {
    QF_DEBUG(kGnomeShellTarget, fmt::format("gnome-shell: Quillfen extension not reachable: {}", value.error()));
    return nullptr;
  }
  return std::unique_ptr<GnomeShellBackend>(new GnomeShellBackend(std::move(bus)));
}

std::optional<std::string> GnomeShellBackend::query() {
  if (!bus_) bus_ = connect_session_bus();
  if (!bus_) return std::nullopt;
  auto value = snapshot(bus_.get());
  if (!value) {
    QF_DEBUG(kGnomeShellTarget, fmt::format("gnome-shell: snapshot failed: {}", value.error()));
    // Dropped after a failure, so the next query starts on a fresh connection.
    bus_.reset();
    return std::nullopt;
  }
  return std::move(*value);
}

std::unique_ptr<ForegroundBackend> GnomeShellBackend::observe(std::unique_ptr<ForegroundBackend> self, StopSignal stop,
                                                              Report report) {
  // The stop's asynchronous wait wakes a cycle through this eventfd; the
  // waker keeps it open for as long as it may still run.
  auto event = std::make_shared<core::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  bool stopped = stop.is_stopped();
  if (*event && !stopped) {
    stopped = stop.wait_async([event] {
      // An eventfd takes a write of eight bytes. The counter is never read back, so the descriptor
      // stays readable and a poll that begins after the stop still returns at once.
      const std::uint64_t one = 1;
      (void)!::write(event->get(), &one, sizeof one);
    });
  }
  while (!stopped && !stop.is_stopped()) {
    if (!bus_) bus_ = connect_session_bus();
    if (bus_ && *event) {
      const bool restart = watch(bus_.get(), stop, event->get(), report);
      // Each cycle starts on a new connection, so nothing queued for an old cycle reaches the
      // next.
      bus_.reset();
      if (!restart) break;
    }
    // Clears the last known class while the extension cannot be watched, so that subscribers do
    // not keep a stale one through the back-off.
    report(std::nullopt);
    if (stop.wait_timeout()) break;
  }
  bus_.reset();
  return self;
}

}  // namespace quillfen::hook::linux::foreground

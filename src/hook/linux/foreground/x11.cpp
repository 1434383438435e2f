/*
 * Finds the focused window through the root window's `_NET_ACTIVE_WINDOW` property and answers
 * with the class part of that window's WM_CLASS. `X11Backend::create` opens the session and looks
 * up the atom once; `query` then makes one round trip for the window and another for its class.
 * `observe` subscribes to property changes on the root window and queries again after each
 * relevant change. When the connection fails, it replaces the connection, root and atom together,
 * since they are valid only with each other.
 */
#include "hook/linux/foreground/x11.hpp"

#include <fcntl.h>

#include "core/text.hpp"
#include "hook/linux/targets.hpp"
#include <fmt/format.h>

#include "log/log.hpp"

namespace quillfen::hook::linux::foreground::x11 {

namespace {

// The X protocol predefines these atoms with the same numbers on every server, so they need no
// lookup.
constexpr xcb_atom_t kWmClass = 67;
constexpr xcb_atom_t kString = 31;
constexpr xcb_atom_t kWindow = 33;
constexpr std::uint32_t kClassLength = 2048;  // 32-bit units: 8192 bytes

std::string connection_error_text(int code) {
  switch (code) {
    case XCB_CONN_ERROR: return "connection error (socket, pipe or stream failure)";
    case XCB_CONN_CLOSED_EXT_NOTSUPPORTED: return "extension not supported";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT: return "insufficient memory";
    case XCB_CONN_CLOSED_REQ_LEN_EXCEED: return "request length exceeded";
    case XCB_CONN_CLOSED_PARSE_ERR: return "could not parse the display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN: return "the display has no such screen";
    case XCB_CONN_CLOSED_FDPASSING_FAILED: return "file descriptor passing failed";
    default: return fmt::format("connection error {}", code);
  }
}

}  // namespace

// The value holds two NUL-terminated texts, the instance and then the class. For `term`, NUL,
// `Term`, NUL the first NUL is at 4, the rest from 5 on is `Term` plus its NUL, and the result is
// `Term`. A value without a NUL, an empty class or invalid UTF-8 gives nothing.
std::optional<std::string> class_from_wm_class(std::string_view value) {
  auto nul = value.find('\0');
  if (nul == std::string_view::npos) return std::nullopt;
  std::string_view cls = value.substr(nul + 1);
  if (!cls.empty() && cls.back() == '\0') cls.remove_suffix(1);
  if (cls.empty() || !core::text::is_utf8(cls)) return std::nullopt;
  return std::string(cls);
}

std::optional<std::string> window_class(xcb_connection_t* c, xcb_window_t window) {
  auto cookie = xcb_get_property(c, 0, window, kWmClass, kString, 0, kClassLength);
  const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
  // The window can vanish between the two requests; the server then answers with an error, and the
  // reply is null. Format 8 means that the data is plain bytes.
  if (!reply || reply->type == XCB_NONE || reply->type != kString || reply->format != 8) return std::nullopt;
  const auto* data = static_cast<const char*>(xcb_get_property_value(reply.get()));
  auto len = static_cast<std::size_t>(xcb_get_property_value_length(reply.get()));
  return class_from_wm_class(std::string_view(data, len));
}

std::optional<XcbSession> connect(std::string* error) {
  int screen_number = 0;
  // A null name makes libxcb use DISPLAY. The call returns an object even on failure, so success
  // has to be tested separately.
  XcbConnection c(xcb_connect(nullptr, &screen_number));
  if (int code = xcb_connection_has_error(c.get()); code != 0) {
    if (error) *error = connection_error_text(code);
    return std::nullopt;
  }
  // libxcb's own socket must not leak into the children we start.
  ::fcntl(xcb_get_file_descriptor(c.get()), F_SETFD, FD_CLOEXEC);
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  // Walks to the screen named by the display: `:0.1` sets `screen_number` to 1 and takes one step.
  // Running out of screens is reported as an invalid screen.
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem <= 0 || !it.data) {
    if (error) *error = connection_error_text(XCB_CONN_CLOSED_INVALID_SCREEN);
    return std::nullopt;
  }
  return XcbSession{std::move(c), it.data->root};
}

}  // namespace quillfen::hook::linux::foreground::x11

namespace quillfen::hook::linux::foreground {

using x11::XcbReply;

std::unique_ptr<X11Backend> X11Backend::create() {
  std::string error;
  auto session = x11::connect(&error);
  if (!session) {
    QF_DEBUG(kX11Target, fmt::format("X11 not available, frontmost will return None: {}", error));
    return nullptr;
  }
  static constexpr std::string_view kName = "_NET_ACTIVE_WINDOW";
  auto* c = session->connection.get();
  // The zero asks the server to create the atom if it does not exist yet, so the backend also
  // works when started before a window manager has used it.
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(kName.size()), kName.data());
  const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
  if (!reply) return nullptr;
  return std::unique_ptr<X11Backend>(new X11Backend(std::move(session->connection), session->root, reply->atom));
}

std::optional<std::string> X11Backend::query() {
  auto* c = connection_.get();
  auto cookie = xcb_get_property(c, 0, root_, active_window_atom_, x11::kWindow, 0, 1);
  const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
  // The value length is in bytes, so 4 is one 32-bit window id. A property that is not set has
  // format 0 and ends here too.
  if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) < 4) return std::nullopt;
  xcb_window_t window = *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  if (window == 0) return std::nullopt;
  return x11::window_class(c, window);
}

// Replaces this client's event mask on the root window; 0 ends the subscription. The checked
// request waits for the server's verdict, so an error arrives here and not in the event queue.
// `error` must not be null.
bool X11Backend::set_root_mask(std::uint32_t mask, std::string* error) {
  auto* c = connection_.get();
  auto cookie = xcb_change_window_attributes_checked(c, root_, XCB_CW_EVENT_MASK, &mask);
  if (const XcbReply<xcb_generic_error_t> e{xcb_request_check(c, cookie)}) {
    *error = fmt::format("X11 error {} (request {}.{})", e->error_code, e->major_code, e->minor_code);
    return false;
  }
  // A broken connection yields no error object, so it is tested apart.
  if (int code = xcb_connection_has_error(c); code != 0) {
    *error = x11::connection_error_text(code);
    return false;
  }
  return true;
}

// Runs as a small state machine: subscribe, wait until stopped, unsubscribe. Failures pass through
// `Recover`, which waits and then subscribes again.
std::unique_ptr<ForegroundBackend> X11Backend::observe(std::unique_ptr<ForegroundBackend> self, StopSignal stop,
                                                       Report report) {
  enum class Step { Subscribe, Wait, Recover, Unsubscribe, End };
  Step step = Step::Subscribe;
  while (step != Step::End) {
    switch (step) {
      case Step::Subscribe: {
        std::string error;
        if (!set_root_mask(XCB_EVENT_MASK_PROPERTY_CHANGE, &error)) {
          QF_DEBUG(kX11Target, fmt::format("frontmost: failed to subscribe to X11 root changes: {}", error));
          step = Step::Recover;
          break;
        }
        // Queried after subscribing, so a change in between raises an event and is not missed.
        report(query());
        step = Step::Wait;
        break;
      }
      case Step::Wait: {
        auto* c = connection_.get();
        // Events that arrived while a reply was awaited sit in libxcb's queue
        // with nothing left on the socket: drain them before sleeping.
        bool lost = false;
        // Repeats until a pass finds no change, because `query` waits for replies and may bring in
        // new events meanwhile. Several changes found in one pass lead to a single report.
        for (;;) {
          bool changed = false;
          while (const XcbReply<xcb_generic_event_t> ev{xcb_poll_for_event(c)}) {
            // The top bit marks events sent by another client and is masked off: 0x9c and 0x1c
            // both count as 28, the property notification.
            if ((ev->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
              auto* pn = reinterpret_cast<xcb_property_notify_event_t*>(ev.get());
              if (pn->window == root_ && pn->atom == active_window_atom_) changed = true;
            }
          }
          if (int code = xcb_connection_has_error(c); code != 0) {
            QF_DEBUG(kX11Target, fmt::format("frontmost: X11 connection lost: {}", x11::connection_error_text(code)));
            lost = true;
            break;
          }
          if (!changed) break;
          report(query());
        }
        if (lost) {
          step = Step::Recover;
          break;
        }
        switch (wait_readable(xcb_get_file_descriptor(c), stop.stop_fd())) {
          case Readiness::StopRequested: step = Step::Unsubscribe; break;
          case Readiness::NothingReady:
          case Readiness::Readable: break;
          case Readiness::PollFailed: step = Step::Recover; break;
        }
        break;
      }
      case Step::Recover: {
        report(std::nullopt);
        if (stop.wait_timeout()) {
          step = Step::End;
          break;
        }
        // If no new session can be opened, the old one stays; `Subscribe` then tests it and
        // returns here if it still fails.
        if (auto fresh = create()) {
          QF_DEBUG(kX11Target, "frontmost: X11 connection restored");
          connection_ = std::move(fresh->connection_);
          root_ = fresh->root_;
          active_window_atom_ = fresh->active_window_atom_;
        }
        step = Step::Subscribe;
        break;
      }
      case Step::Unsubscribe: {
        std::string error;
        if (!set_root_mask(0, &error)) {
          // Only logged, since the worker is ending anyway.
          QF_DEBUG(kX11Target, fmt::format("frontmost: failed to unsubscribe from X11 root changes: {}", error));
        }
        step = Step::End;
        break;
      }
      case Step::End: break;
    }
  }
  return self;
}

}  // namespace quillfen::hook::linux::foreground

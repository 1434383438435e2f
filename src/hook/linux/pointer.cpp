/*
 * Finds the client window under the pointer and later checks whether that same window is the
 * active one, through blocking xcb requests. The server only names the root's direct child under
 * the pointer, often a window manager's frame, so window_under_pointer climbs from each listed
 * client towards the root until it meets that child. The pid and window it returns are what
 * active_window_matches compares.
 */
#include "hook/linux/pointer.hpp"

#include <algorithm>
#include <ranges>

#include "hook/linux/foreground/x11.hpp"
#include "hook/linux/session.hpp"

namespace quillfen::hook::linux::pointer {

namespace {

// Predefined atoms of the X protocol, equal on every server, so they need no intern request.
constexpr xcb_atom_t kAtom = 4;
constexpr xcb_atom_t kCardinal = 6;
constexpr xcb_atom_t kWindowType = 33;
// Bounds the climb below, where each step costs a round trip to the server.
constexpr int kMaxParentSteps = 32;

using foreground::x11::XcbReply;

// The 0 lets the server create a missing atom, so an unknown name still gives an atom and its
// absence shows up only when the property is read.
std::optional<xcb_atom_t> intern(xcb_connection_t* c, std::string_view name) {
  auto cookie = xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data());
  const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
  if (!reply) return std::nullopt;
  return reply->atom;
}

using Kind = PointerTarget::Kind;

PointerWindow unknown() { return PointerWindow{std::nullopt, PointerTarget::of(Kind::Unknown)}; }

// The property's 32-bit values; none when the atom cannot be interned, the
// request fails or the format is not 32 (as for a missing property).
std::optional<std::vector<std::uint32_t>> get_u32_property(xcb_connection_t* c, xcb_window_t window,
                                                           std::string_view name, xcb_atom_t type) {
  auto atom = intern(c, name);
  if (!atom) return std::nullopt;
  // Offset 0 and the largest length fetch the whole property in one reply.
  auto cookie = xcb_get_property(c, 0, window, *atom, type, 0, 0xFFFFFFFFu);
  const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(c, cookie, nullptr));
  if (!reply) return std::nullopt;
  if (reply->format != 32) return std::nullopt;
  const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
  // The length is in bytes: 12 bytes are 3 values. They are copied out because the reply's memory
  // goes with `reply`.
  auto n = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
  return std::vector<std::uint32_t>(data, data + n);
}

// `Window` with the window's positive _NET_WM_PID; none otherwise.
std::optional<PointerTarget> window_pid_target(xcb_connection_t* c, xcb_window_t window) {
  auto pid = get_u32_property(c, window, "_NET_WM_PID", kCardinal);
  // Read as signed, so 0xFFFFFFFF is -1 and refused like 0.
  if (!pid || pid->empty() || static_cast<std::int32_t>(pid->front()) <= 0) return std::nullopt;
  return PointerTarget{Kind::Window, pid->front(), window};
}

}  // namespace

// Unsupported means no X11 session, NoWindow means bare root or the desktop, and Unknown covers
// every failure on the way.
PointerWindow window_under_pointer() {
  if (session_kind() != SessionKind::X11) return PointerWindow{std::nullopt, PointerTarget::of(Kind::Unsupported)};
  auto session = foreground::x11::connect(nullptr);
  if (!session) return unknown();
  auto* c = session->connection.get();
  // The default screen's root, as the connection chose it.
  const xcb_window_t root = session->root;

  const XcbReply<xcb_query_pointer_reply_t> pointer(xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
  if (!pointer) return unknown();
  if (!pointer->same_screen) return unknown();
  const xcb_window_t child = pointer->child;
  if (child == XCB_WINDOW_NONE) return PointerWindow{std::nullopt, PointerTarget::of(Kind::NoWindow)};

  auto stacking = get_u32_property(c, root, "_NET_CLIENT_LIST_STACKING", kWindowType);
  if (!stacking || stacking->empty()) return unknown();

  std::optional<xcb_window_t> match;
  // The list runs from bottom to top, so the reverse walk tries the topmost client first.
  for (xcb_window_t w : std::views::reverse(*stacking)) {
    xcb_window_t x = w;
    // With client C inside frame F and F as the child, step 0 sees C, moves to its parent F, and
    // step 1 matches C. An undecorated client matches at step 0.
    for (int step = 0; step < kMaxParentSteps; ++step) {
      if (x == child) {
        match = w;
        break;
      }
      const XcbReply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, x), nullptr));
      if (!tree) return unknown();
      x = tree->parent;
      // Reaching the root means this client sits under another top-level window, so the next one
      // is tried.
      if (x == root || x == XCB_WINDOW_NONE) break;
    }
    if (match) break;
  }
  if (!match) return unknown();

  auto desktop = intern(c, "_NET_WM_WINDOW_TYPE_DESKTOP");
  if (!desktop) return unknown();
  // A window without the property counts as an ordinary one, not as a desktop.
  auto types = get_u32_property(c, *match, "_NET_WM_WINDOW_TYPE", kAtom).value_or(std::vector<std::uint32_t>{});
  if (std::ranges::find(types, *desktop) != types.end()) {
    return PointerWindow{std::nullopt, PointerTarget::of(Kind::NoWindow)};
  }
  auto cls = foreground::x11::window_class(c, *match);
  if (!cls) return unknown();
  auto target = window_pid_target(c, *match);
  if (!target) return unknown();
  return PointerWindow{ForegroundApp::from_id(std::move(*cls)), *target};
}

bool active_window_matches(const PointerTarget& target) {
  if (target.kind != Kind::Window || session_kind() != SessionKind::X11) return false;
  auto session = foreground::x11::connect(nullptr);
  if (!session) return false;
  auto* c = session->connection.get();
  auto active = get_u32_property(c, session->root, "_NET_ACTIVE_WINDOW", kWindowType);
  if (!active || active->empty() || active->front() == 0) return false;
  auto pid = get_u32_property(c, active->front(), "_NET_WM_PID", kCardinal);
  if (!pid || pid->empty()) return false;
  const auto p = static_cast<std::int32_t>(pid->front());
  // Both must agree: one process can own several windows, and a window id can be reused by another
  // process.
  return p > 0 && pid->front() == target.pid && active->front() == target.window;
}

}  // namespace quillfen::hook::linux::pointer

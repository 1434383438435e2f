// The X11 foreground backend: the WM_CLASS class of the window that the
// window manager names in the root's _NET_ACTIVE_WINDOW, re-read whenever
// that property changes.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/c_handle.hpp"
#include "hook/linux/foreground.hpp"

namespace quillfen::hook::linux::foreground::x11 {

// The class part of a raw WM_CLASS value (instance NUL class [NUL]); none
// when it is empty or not UTF-8.
std::optional<std::string> class_from_wm_class(std::string_view value);

// The window's WM_CLASS class; none on any failure.
std::optional<std::string> window_class(xcb_connection_t* connection, xcb_window_t window);

using XcbConnection = core::CHandle<xcb_connection_t, &xcb_disconnect>;

// What libxcb hands over for the caller to free: a reply, an error, an event.
inline void free_xcb_memory(void* p) noexcept { std::free(p); }
template <class T>
using XcbReply = core::CHandle<T, &free_xcb_memory>;

// Connects to the display `DISPLAY` names; also gives the root of the
// screen the name selects. The error text is the connection's failure.
struct XcbSession {
  XcbConnection connection;
  xcb_window_t root = 0;
};
std::optional<XcbSession> connect(std::string* error);

}  // namespace quillfen::hook::linux::foreground::x11

namespace quillfen::hook::linux::foreground {

class X11Backend final : public ForegroundBackend {
 public:
  // A backend with a live connection, or none (logged).
  static std::unique_ptr<X11Backend> create();

  std::optional<std::string> query() override;
  std::unique_ptr<ForegroundBackend> observe(std::unique_ptr<ForegroundBackend> self, StopSignal stop,
                                             Report report) override;
  std::string_view name() const noexcept override { return "x11"; }

 private:
  X11Backend(x11::XcbConnection c, xcb_window_t root, xcb_atom_t atom)
      : connection_(std::move(c)), root_(root), active_window_atom_(atom) {}
  bool set_root_mask(std::uint32_t mask, std::string* error);

  x11::XcbConnection connection_;
  xcb_window_t root_;
  xcb_atom_t active_window_atom_;
};

}  // namespace quillfen::hook::linux::foreground

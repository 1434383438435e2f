// A private Xvfb server for tests, and a small xcb client that plays the
// window manager and the applications: windows with WM_CLASS, _NET_WM_PID,
// window types and frames, the root's EWMH properties, pointer moves.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/child.hpp"
#include "kit/env.hpp"

namespace quillfen::kit {

// Xvfb on a free display, with DISPLAY set to it while the object lives.
class XServer {
 public:
  XServer();
  ~XServer();
  // False (with the reason) when Xvfb cannot be started here.
  bool ok() const noexcept { return process_ != nullptr; }
  const std::string& error() const noexcept { return error_; }
  const std::string& display() const noexcept { return display_; }

  void stop();
  // Starts the server again on the same display.
  bool restart();

 private:
  bool start(std::optional<std::string> display);
  std::unique_ptr<Process> process_;
  std::string display_;
  std::string error_;
  ScopedEnv env_;
};

class XClient {
 public:
  XClient();  // connects to DISPLAY
  ~XClient();
  bool ok() const noexcept { return c_ != nullptr; }
  xcb_connection_t* connection() const noexcept { return c_; }
  xcb_window_t root() const noexcept { return root_; }

  xcb_atom_t atom(std::string_view name);
  // A mapped window at (x, y), a child of `parent` (the root by default).
  xcb_window_t create_window(int16_t x, int16_t y, uint16_t w, uint16_t h, xcb_window_t parent = 0,
                             bool override_redirect = false);
  void set_property(xcb_window_t w, std::string_view name, xcb_atom_t type, uint8_t format, const void* data,
                    uint32_t count);
  void set_wm_class(xcb_window_t w, std::string_view raw, xcb_atom_t type = 31);
  void set_u32(xcb_window_t w, std::string_view name, xcb_atom_t type, const std::vector<uint32_t>& values);
  void remove_property(xcb_window_t w, std::string_view name);
  void set_active(xcb_window_t w) { set_u32(root_, "_NET_ACTIVE_WINDOW", 33, {w}); }
  void set_stacking(const std::vector<uint32_t>& windows) { set_u32(root_, "_NET_CLIENT_LIST_STACKING", 33, windows); }
  void warp_pointer(int16_t x, int16_t y);
  // Waits until the server has handled everything sent so far.
  void sync();

 private:
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
};

}  // namespace quillfen::kit

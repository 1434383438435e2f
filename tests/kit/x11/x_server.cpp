/*
 * Starts a private Xvfb, points DISPLAY at it and offers an xcb client that makes windows and
 * properties there. An XServer must be up before an XClient is built, as the client finds it
 * through DISPLAY. The client's changing calls end in sync(), so their effect is visible to other
 * X clients on return.
 */
#include "kit/x11/x_server.hpp"

#include <unistd.h>

#include <csignal>

#include <cstdlib>

namespace quillfen::kit {

// A display number of this process's own, so a restart finds it free even
// while other test processes start servers of their own; any free one else.
XServer::XServer() {
  // The number lies between 200 and 20199: pid 20150 gives :350. If only the second attempt works,
  // error_ still holds the first one's reason, so ok() is the test to use.
  if (!start(":" + std::to_string(200 + ::getpid() % 20000))) start(std::nullopt);
}
XServer::~XServer() { stop(); }

bool XServer::start(std::optional<std::string> display) {
  std::vector<std::string> argv{"Xvfb"};
  if (display) argv.push_back(*display);
  // Descriptor 1 sends the display number to standard output, where Process captures it; -ac lets
  // clients in without an authority file.
  for (const char* a : {"-displayfd", "1", "-nolisten", "tcp", "-ac", "-screen", "0", "640x480x24"}) argv.emplace_back(a);
  try {
    process_ = std::make_unique<Process>(Process::spawn(argv, {}));
  } catch (const std::exception& e) {
    error_ = std::string("cannot start Xvfb: ") + e.what();
    process_.reset();
    return false;
  }
  // -displayfd writes the display number once the server accepts clients.
  if (!process_->wait_for_stdout("\n", 30s)) {
    error_ = "Xvfb did not come up: " + process_->err();
    process_.reset();
    return false;
  }
  std::string out = process_->out();
  // An output of "350" and a newline becomes ":350".
  display_ = ":" + out.substr(0, out.find('\n'));
  env_.set("DISPLAY", display_);
  return true;
}

// display_ and DISPLAY are left as they are, so restart() can return to the same number. Waiting
// for the exit lets the old server release the display first.
void XServer::stop() {
  if (!process_) return;
  process_->kill(SIGTERM);
  process_->wait(30s);
  process_.reset();
}

bool XServer::restart() {
  stop();
  return start(display_);
}

XClient::XClient() {
  int screen = 0;
  c_ = xcb_connect(nullptr, &screen);
  // xcb_connect returns an object even on failure, and that object still has to be disconnected.
  if (xcb_connection_has_error(c_)) {
    xcb_disconnect(c_);
    c_ = nullptr;
    return;
  }
  root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
}

XClient::~XClient() {
  if (c_) xcb_disconnect(c_);
}

xcb_atom_t XClient::atom(std::string_view name) {
  // The 0 asks the server to create the atom if it is new. xcb allocates the reply with malloc, so
  // it is released with free, which accepts the null of a failed request.
  auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.data()), nullptr);
  xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

xcb_window_t XClient::create_window(int16_t x, int16_t y, uint16_t w, uint16_t h, xcb_window_t parent,
                                    bool override_redirect) {
  xcb_window_t id = xcb_generate_id(c_);
  // One value for the one bit set in the mask below.
  uint32_t values[] = {override_redirect ? 1u : 0u};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, parent ? parent : root_, x, y, w, h, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c_, id);
  sync();
  return id;
}

void XClient::set_property(xcb_window_t w, std::string_view name, xcb_atom_t type, uint8_t format, const void* data,
                           uint32_t count) {
  // count is in items of `format` bits, not bytes: three 32-bit values make 3.
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, atom(name), type, format, count, data);
  sync();
}

void XClient::set_wm_class(xcb_window_t w, std::string_view raw, xcb_atom_t type) {
  // raw is sent with its exact size and nothing added, so zero bytes that end the strings must be
  // in it already.
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, type, 8, static_cast<uint32_t>(raw.size()),
                      raw.data());
  sync();
}

void XClient::set_u32(xcb_window_t w, std::string_view name, xcb_atom_t type, const std::vector<uint32_t>& values) {
  set_property(w, name, type, 32, values.data(), static_cast<uint32_t>(values.size()));
}

void XClient::remove_property(xcb_window_t w, std::string_view name) {
  xcb_delete_property(c_, w, atom(name));
  sync();
}

void XClient::warp_pointer(int16_t x, int16_t y) {
  // With no source window the move is unconditional, and the root as destination makes x and y
  // absolute.
  xcb_warp_pointer(c_, XCB_WINDOW_NONE, root_, 0, 0, 0, 0, x, y);
  sync();
}

// The server handles one client's requests in order, so a reply to this cheap query means the
// earlier ones are done.
void XClient::sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

}  // namespace quillfen::kit

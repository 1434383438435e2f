// A tiny xdg-shell client for the Wayland tests: one 64x64 window with the
// app_id given as its argument. It says "mapped" on standard output once the
// compositor has its first buffer, then lives until it is killed or the
// compositor goes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

namespace {

// Null until global() binds them during main's first round trip.
wl_compositor* compositor = nullptr;
wl_shm* shm = nullptr;
xdg_wm_base* wm_base = nullptr;
bool configured = false;

// Called for each object the compositor announces; interfaces other than these three are ignored.
void global(void*, wl_registry* r, uint32_t name, const char* iface, uint32_t) {
  if (std::strcmp(iface, wl_compositor_interface.name) == 0) {
    compositor = static_cast<wl_compositor*>(wl_registry_bind(r, name, &wl_compositor_interface, 4));
  } else if (std::strcmp(iface, wl_shm_interface.name) == 0) {
    shm = static_cast<wl_shm*>(wl_registry_bind(r, name, &wl_shm_interface, 1));
  } else if (std::strcmp(iface, xdg_wm_base_interface.name) == 0) {
    wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(r, name, &xdg_wm_base_interface, 1));
  }
}
void global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener registry_listener = {global, global_remove};

// A compositor may treat a client that leaves pings unanswered as hung.
void ping(void*, xdg_wm_base* b, uint32_t serial) { xdg_wm_base_pong(b, serial); }
const xdg_wm_base_listener wm_base_listener = {ping};

void surface_configure(void*, xdg_surface* s, uint32_t serial) {
  // The configure has to be acknowledged before a buffer is committed.
  xdg_surface_ack_configure(s, serial);
  configured = true;
}
const xdg_surface_listener surface_listener = {surface_configure};

// The suggested size is ignored, as the buffer is fixed at 64x64.
void toplevel_configure(void*, xdg_toplevel*, int32_t, int32_t, wl_array*) {}
void toplevel_close(void*, xdg_toplevel*) {}
// The last two events belong to later protocol versions; wm_base is bound at version 1, so they
// cannot arrive.
const xdg_toplevel_listener toplevel_listener = {toplevel_configure, toplevel_close, nullptr, nullptr};

}  // namespace

int main(int argc, char** argv) {
  // Each failing step has its own exit code, 2 to 6, which tells where setup stopped.
  if (argc < 2) return 2;
  wl_display* display = wl_display_connect(nullptr);
  if (!display) return 3;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, nullptr);
  // Returns once the announcements have been delivered, so a pointer still null means the
  // interface is not offered.
  wl_display_roundtrip(display);
  if (!compositor || !shm || !wm_base) return 4;
  xdg_wm_base_add_listener(wm_base, &wm_base_listener, nullptr);
  wl_surface* surface = wl_compositor_create_surface(compositor);
  xdg_surface* xs = xdg_wm_base_get_xdg_surface(wm_base, surface);
  xdg_surface_add_listener(xs, &surface_listener, nullptr);
  xdg_toplevel* top = xdg_surface_get_toplevel(xs);
  xdg_toplevel_add_listener(top, &toplevel_listener, nullptr);
  xdg_toplevel_set_app_id(top, argv[1]);
  // This first commit carries no buffer on purpose: it asks for the initial configure, and
  // xdg-shell makes attaching a buffer before that an error.
  wl_surface_commit(surface);
  while (!configured) {
    if (wl_display_dispatch(display) < 0) return 5;
  }
  // Four bytes a pixel: a stride of 256 and a size of 16384.
  const int w = 64, h = 64, stride = w * 4, size = stride * h;
  int fd = memfd_create("quillfen-test-buffer", MFD_CLOEXEC);
  // The new memory reads as zeros, so nothing needs to be drawn.
  if (fd < 0 || ftruncate(fd, size) != 0) return 6;
  wl_shm_pool* pool = wl_shm_create_pool(shm, fd, size);
  wl_buffer* buffer = wl_shm_pool_create_buffer(pool, 0, w, h, stride, WL_SHM_FORMAT_XRGB8888);
  wl_surface_attach(surface, buffer, 0, 0);
  wl_surface_commit(surface);
  // Returns after the compositor has handled the commit, which makes the message below true.
  wl_display_roundtrip(display);
  std::printf("mapped\n");
  // Standard output to a pipe is buffered, so without the flush the waiting test would not see the
  // line.
  std::fflush(stdout);
  // Also keeps pings answered while the window is up.
  while (wl_display_dispatch(display) >= 0) {
  }
  return 0;
}

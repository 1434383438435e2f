/*
 * Hooks each scanned mouse by grabbing it on a thread of its own and re-emitting what the handler
 * leaves through a uinput copy. install_mouse_hook builds the copy before the thread starts, so a
 * mouse is not grabbed until there is somewhere to write its events. In the thread, poll wakes
 * drain, drain reads events, handle routes each through translate, and flush writes the kept ones
 * when a frame ends. HookHandle and its threads share one stop flag, and a pipe per thread breaks
 * the wait in poll.
 */
#include "hook/linux/hook.hpp"

#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "hook/linux/stop_pipe.hpp"
#include "hook/linux/targets.hpp"
#include "log/log.hpp"

namespace quillfen::hook::linux {

using core::binding::BindingButton;
using Form = BindingButton::Form;

std::string HookError::to_string() const {
  if (kind_ == Kind::NoMouseDevice) {
    return "no mouse device found under /dev/input; ensure a pointing device is connected and the process has read "
           "permission (add user to the `input` group or add a udev rule)";
  }
  return "Linux input error: " + error_.to_string();
}

// Pure mapping from raw event to handler event, with three outcomes: an event to offer, an empty
// result that passes through unseen, or `dropped`.
Translation translate(std::uint16_t type, std::uint16_t code, std::int32_t value, bool wheel_hi_res) {
  if (type == EV_KEY && code >= BTN_LEFT && code <= BTN_TASK) {
    // Indexed from BTN_LEFT, in kernel code order, so the range check above must match its eight
    // entries. BTN_EXTRA, for one, is BTN_LEFT + 4 and gives Forward. Side and back share Back,
    // extra and forward share Forward.
    static constexpr Form table[] = {Form::LeftClick, Form::RightClick, Form::MiddleClick, Form::Back,
                                     Form::Forward,   Form::Forward,    Form::Back,        Form::DpiToggle};
    return {ButtonEvent{table[code - BTN_LEFT], value != 0}, false};
  }
  if (type != EV_REL) return {};
  if (code == REL_X) return {MotionEvent{value, 0}, false};
  if (code == REL_Y) return {MotionEvent{0, value}, false};
  const double v = value;
  if (wheel_hi_res) {
    // High-resolution wheels count 120 units to a detent, so a value of 60 becomes half a line and
    // -120 one whole line the other way.
    if (code == REL_WHEEL_HI_RES) return {ScrollEvent{core::ScrollDelta::lines(0, v / 120.0)}, false};
    if (code == REL_HWHEEL_HI_RES) return {ScrollEvent{core::ScrollDelta::lines(v / 120.0, 0)}, false};
    // The low-resolution twins would scroll a second time.
    if (code == REL_WHEEL || code == REL_HWHEEL) return {std::nullopt, true};
    return {};
  }
  // Without the high-resolution codes one unit is already one detent, so the value is used as
  // lines unscaled.
  if (code == REL_WHEEL) return {ScrollEvent{core::ScrollDelta::lines(0, v)}, false};
  if (code == REL_HWHEEL) return {ScrollEvent{core::ScrollDelta::lines(v, 0)}, false};
  return {};
}

namespace {

// The uinput device goes before the descriptor it writes through.
struct VirtualMouse {
  // Declared first because members are destroyed in reverse order; swapping the two would close
  // the descriptor while the uinput device still needs it.
  core::UniqueFd fd;
  evdev::Uinput uinput;
};

// Copies only the key and relative codes that the source has, so passed-through events of those
// types are ones the virtual device has enabled. The source is read, not changed.
std::expected<std::unique_ptr<VirtualMouse>, core::IoError> create_virtual_mouse(libevdev* source,
                                                                                 const std::string& uinput_path) {
  const evdev::Device proto(libevdev_new());
  libevdev* p = proto.get();
  libevdev_set_name(p, "Quillfen virtual mouse");
  libevdev_set_id_bustype(p, BUS_USB);
  libevdev_set_id_vendor(p, 0x1234);
  libevdev_set_id_product(p, 0x5678);
  libevdev_set_id_version(p, 0x0111);
  for (unsigned type : {EV_KEY, EV_REL}) {
    if (!libevdev_has_event_type(source, type)) continue;
    libevdev_enable_event_type(p, type);
    for (unsigned code = 0; code <= static_cast<unsigned>(libevdev_event_type_get_max(type)); ++code) {
      if (libevdev_has_event_code(source, type, code)) libevdev_enable_event_code(p, type, code, nullptr);
    }
  }
  core::UniqueFd fd(::open(uinput_path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return std::unexpected(core::IoError::from_errno(errno));
  // Taken only on success: a failed create leaves nothing to destroy.
  libevdev_uinput* uinput = nullptr;
  const int rc = libevdev_uinput_create_from_device(p, fd.get(), &uinput);
  // libevdev returns a negated errno, hence the sign change.
  if (rc < 0) return std::unexpected(core::IoError::from_errno(-rc));
  return std::make_unique<VirtualMouse>(std::move(fd), evdev::Uinput(uinput));
}

// Everything one hook thread works on. It is filled before the thread starts and afterwards used
// by that thread alone, except for the handler, on_stop and stop_flag, which the threads share.
struct HookThreadState {
  std::string path;
  std::unique_ptr<EvdevDevice> device;
  std::unique_ptr<VirtualMouse> virtual_mouse;
  HookHandler handler;
  HookStopped on_stop;
  std::shared_ptr<std::atomic<bool>> stop_flag;
  core::UniqueFd stop_read;
  bool wheel_hi_res = false;
  // Events of the current frame that nobody consumed, held until its SYN arrives.
  std::vector<input_event> pending;
};

// One frame's end: the pending events and one SYN_REPORT in a single write.
bool flush(HookThreadState& s) {
  // A frame whose events were all consumed or dropped writes nothing, not even a bare SYN_REPORT.
  if (s.pending.empty()) return true;
  input_event syn{};
  syn.type = EV_SYN;
  syn.code = SYN_REPORT;
  s.pending.push_back(syn);
  const int fd = libevdev_uinput_get_fd(s.virtual_mouse->uinput.get());
  const auto* bytes = reinterpret_cast<const char*>(s.pending.data());
  std::size_t left = s.pending.size() * sizeof(input_event);
  // A short write moves on by the bytes taken and retries the rest.
  while (left > 0) {
    ssize_t n = ::write(fd, bytes, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes sets no errno, so it is reported as EIO; retrying it could loop for
    // good.
    if (n <= 0) {
      QF_ERROR(kLinuxTarget, fmt::format("uinput emit failed on {}: {} — stopping hook for this device", s.path,
                                         core::IoError::from_errno(n < 0 ? errno : EIO).to_string()));
      s.pending.clear();
      return false;
    }
    bytes += n;
    left -= static_cast<std::size_t>(n);
  }
  s.pending.clear();
  return true;
}

// The incoming SYN is not forwarded, since flush adds its own. False comes only from a failed
// flush, so a consumed or dropped event still counts as success.
bool handle(HookThreadState& s, const input_event& ev) {
  if (ev.type == EV_SYN) return flush(s);
  auto t = translate(ev.type, ev.code, ev.value, s.wheel_hi_res);
  if (t.dropped) return true;
  if (t.event && (*s.handler)(*t.event)) return true;
  s.pending.push_back(ev);
  return true;
}

// Everything the kernel holds, re-synchronising after SYN_DROPPED. False
// when the thread must stop.
bool drain(HookThreadState& s) {
  libevdev* dev = s.device->get();
  unsigned flags = LIBEVDEV_READ_FLAG_NORMAL;
  for (;;) {
    input_event ev;
    int rc = libevdev_next_event(dev, flags, &ev);
    if (rc == LIBEVDEV_READ_STATUS_SYNC) {
      // The SYN_DROPPED itself comes first; then the differences.
      flags = LIBEVDEV_READ_FLAG_SYNC;
      // Skipped before handle, which would take this EV_SYN for the end of a frame and flush a
      // partial one.
      if (ev.type == EV_SYN && ev.code == SYN_DROPPED) continue;
      if (!handle(s, ev)) return false;
      continue;
    }
    if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
      if (!handle(s, ev)) return false;
      continue;
    }
    if (rc == -EAGAIN) {
      // In sync mode -EAGAIN means only that the differences are used up. Reading goes back to
      // normal mode, and just an -EAGAIN there means the kernel has nothing left.
      if (flags == LIBEVDEV_READ_FLAG_SYNC) {
        flags = LIBEVDEV_READ_FLAG_NORMAL;
        continue;
      }
      return true;
    }
    QF_ERROR(kLinuxTarget, fmt::format("read error on {}: {}", s.path, core::IoError::from_errno(-rc).to_string()));
    return false;
  }
}

// Returns on a stop request, a lost device or an I/O error. A failed grab returns before any event
// is read, since reading without the grab would deliver each movement twice, from the real mouse
// and from its copy.
void run_hook_thread(HookThreadState& s) {
  if (int err = s.device->grab(); err != 0) {
    QF_WARN(kLinuxTarget, fmt::format("failed to grab {} exclusively: {} — skipping (left un-hooked)", s.path,
                                      core::IoError::from_errno(err).to_string()));
    return;
  }
  s.wheel_hi_res = libevdev_has_event_code(s.device->get(), EV_REL, REL_WHEEL_HI_RES);
  QF_DEBUG(kLinuxTarget, fmt::format("hook started on {}", s.path));
  // The acquire pairs with the release store in stop_and_join.
  while (!s.stop_flag->load(std::memory_order_acquire)) {
    // There is no timeout, so an idle thread sleeps until the mouse or the stop pipe wakes it.
    pollfd fds[2] = {{s.device->fd(), POLLIN, 0}, {s.stop_read.get(), POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      QF_ERROR(kLinuxTarget, fmt::format("poll() failed: {}", core::IoError::from_errno(errno).to_string()));
      break;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      QF_WARN(kLinuxTarget, "hooked device closed or errored; stopping its thread");
      break;
    }
    // Any condition on the stop descriptor counts, a hang-up as well as data, and it is tested
    // before drain so that a stop wins over waiting input.
    if (fds[1].revents != 0) break;
    if ((fds[0].revents & POLLIN) && !drain(s)) break;
  }
  QF_DEBUG(kLinuxTarget, fmt::format("hook stopped on {}", s.path));
}

}  // namespace

HookHandle::~HookHandle() { stop_and_join(); }

// Blocks until each thread has finished, its on_stop call included. A second call finds no threads
// left to join.
void HookHandle::stop_and_join() {
  if (!stop_flag_) return;  // moved from
  stop_flag_->store(true, std::memory_order_release);
  // Every pipe is signalled before the first join, so the threads wind down together rather than
  // one after another.
  for (const auto& w : stop_writes_) signal_stop_pipe(w.get());
  for (auto& t : threads_) {
    if (t.thread.joinable()) t.thread.join();
    if (t.panicked->exchange(false)) QF_ERROR(kLinuxTarget, "hook thread panicked on shutdown: Any { .. }");
  }
  threads_.clear();
}

// The handler must be set, as the threads call it unchecked, while on_stop may be empty. An error
// on any mouse undoes the whole install. A grab that fails later on the thread is only logged, so
// success does not promise that every mouse is hooked.
std::expected<HookHandle, HookError> install_mouse_hook(HookHandler handler, HookStopped on_stop,
                                                        const HookOptions& options) {
  auto mice = scan_mice(options.input_dir);
  if (mice.empty()) return std::unexpected(HookError::no_mouse_device());
  HookHandle handle;
  for (auto& mouse : mice) {
    // Needs the scanned device, so it has to come before the move into the state below.
    auto vm = create_virtual_mouse(mouse.device->get(), options.uinput_path);
    if (!vm) return std::unexpected(HookError::input(vm.error()));  // the handle stops what started
    auto pipe = new_stop_pipe();
    if (!pipe) return std::unexpected(HookError::input(pipe.error()));
    auto state = std::make_shared<HookThreadState>();
    state->path = mouse.path;
    state->device = std::move(mouse.device);
    state->virtual_mouse = std::move(*vm);
    state->handler = handler;
    state->on_stop = on_stop;
    // One flag for all threads, so a single store stops them all.
    state->stop_flag = handle.stop_flag_;
    state->stop_read = std::move(pipe->read);
    // Shared, because the thread may set it while the handle that reads it is being moved.
    auto panicked = std::make_shared<std::atomic<bool>>(false);
    auto thread = rt::spawn_thread("quillfen-hook:" + mouse.path, [state, panicked] {
      try {
        run_hook_thread(*state);
      } catch (...) {
        panicked->store(true);
      }
      // Discard, release, then tell the runtime: the virtual mouse going
      // releases the presses it passed; the consumed ones are the runtime's.
      state->pending.clear();
      // Reset by hand because the lambda keeps the state alive until after on_stop, which must
      // find the devices already released.
      state->stop_read.reset();
      state->virtual_mouse.reset();
      state->device.reset();
      if (state->on_stop && *state->on_stop) {
        try {
          (*state->on_stop)(state->path);
        } catch (...) {
          panicked->store(true);
        }
      }
    });
    if (!thread) return std::unexpected(HookError::input(core::IoError{thread.error(), {}}));
    handle.stop_writes_.push_back(std::move(pipe->write));
    handle.threads_.push_back(HookHandle::Thread{std::move(*thread), std::move(panicked)});
  }
  return handle;
}

}  // namespace quillfen::hook::linux

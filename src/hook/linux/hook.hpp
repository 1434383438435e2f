// The Linux mouse hook: each scanned mouse is grabbed on a thread of its
// own, its button, motion and wheel events are shown to a handler, and
// everything the handler does not take is written to the mouse's own
// virtual mouse, so a hooked mouse keeps working as a mouse.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/binding/button.hpp"
#include "core/io_error.hpp"
#include "core/scroll.hpp"
#include "core/unique_fd.hpp"
#include "hook/linux/scan.hpp"
#include "rt/thread.hpp"

namespace quillfen::hook::linux {

struct ButtonEvent {
  core::binding::BindingButton button;
  bool pressed;  // a press or an auto-repeat
  friend bool operator==(const ButtonEvent&, const ButtonEvent&) = default;
};
struct ScrollEvent {
  core::ScrollDelta delta;  // always the Lines form, in the kernel's direction
  friend bool operator==(const ScrollEvent&, const ScrollEvent&) = default;
};
struct MotionEvent {
  std::int32_t dx;
  std::int32_t dy;
  friend bool operator==(const MotionEvent&, const MotionEvent&) = default;
};
using HookEvent = std::variant<ButtonEvent, ScrollEvent, MotionEvent>;

// Called from every hook thread at once; true when it consumed the event.
using HookHandler = std::shared_ptr<std::function<bool(const HookEvent&)>>;
// Called on a hook thread as it ends, on every path, with its node path:
// presses the handler consumed from that mouse are then released by nobody
// else.
using HookStopped = std::shared_ptr<std::function<void(std::string_view path)>>;

class HookError {
 public:
  enum class Kind { NoMouseDevice, Input };
  static HookError no_mouse_device() { return HookError(Kind::NoMouseDevice, {}); }
  static HookError input(core::IoError e) { return HookError(Kind::Input, std::move(e)); }
  Kind kind() const noexcept { return kind_; }
  std::string to_string() const;

 private:
  HookError(Kind k, core::IoError e) : kind_(k), error_(std::move(e)) {}
  Kind kind_;
  core::IoError error_;
};

struct HookOptions {
  std::string input_dir = std::string(kInputDir);
  std::string uinput_path = "/dev/uinput";
};

class HookHandle {
 public:
  HookHandle() = default;
  HookHandle(HookHandle&&) noexcept = default;
  HookHandle& operator=(HookHandle&&) noexcept = default;
  ~HookHandle();
  void stop_and_join();
  std::size_t thread_count() const noexcept { return threads_.size(); }

 private:
  friend std::expected<HookHandle, HookError> install_mouse_hook(HookHandler, HookStopped, const HookOptions&);
  struct Thread {
    rt::Thread thread;
    std::shared_ptr<std::atomic<bool>> panicked;
  };
  std::shared_ptr<std::atomic<bool>> stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  std::vector<core::UniqueFd> stop_writes_;
  std::vector<Thread> threads_;
};

std::expected<HookHandle, HookError> install_mouse_hook(HookHandler handler, HookStopped on_stop,
                                                        const HookOptions& options = {});

// What one hook thread does with one read event: the handler's event, or
// none when it passes through; `dropped` when it is neither shown nor written.
struct Translation {
  std::optional<HookEvent> event;
  bool dropped = false;
};
Translation translate(std::uint16_t type, std::uint16_t code, std::int32_t value, bool wheel_hi_res);

}  // namespace quillfen::hook::linux

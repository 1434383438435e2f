/*
 * Makes one uinput device on the first emit and writes event batches to it. A chord goes from
 * tap_chord through usage_to_key and modifier_keys to tap_keys, then through key_batch and
 * emit_events to write_events. Callers share one Slot, whose state moves once from Undecided to
 * Present or Absent under one lock, while a second lock keeps written batches whole. The two test
 * functions take effect only before that move.
 */
#include "inject/linux/device.hpp"

#include <atomic>
#include <bitset>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/ioctl.h>
#include <unistd.h>

#include <linux/uinput.h>

#include <fmt/format.h>

#include "core/binding/shortcut.hpp"
#include "core/unique_fd.hpp"
#include "log/log.hpp"

namespace quillfen::inject::linux {

// The kernel drops events for keys a device has not announced, so any key that usage_to_key or
// another emitter can produce has to be listed here too, and the array size has to follow.
const std::array<std::uint16_t, 97> action_device_keys{
    // letters A to Z
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M, KEY_N, KEY_O,
    KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z,
    // digits
    KEY_0, KEY_1, KEY_2, KEY_3, KEY_4, KEY_5, KEY_6, KEY_7, KEY_8, KEY_9,
    // punctuation
    KEY_MINUS, KEY_EQUAL, KEY_LEFTBRACE, KEY_RIGHTBRACE, KEY_BACKSLASH, KEY_SEMICOLON, KEY_APOSTROPHE,
    KEY_GRAVE, KEY_COMMA, KEY_DOT, KEY_SLASH,
    // navigation
    KEY_LEFT, KEY_RIGHT, KEY_UP, KEY_DOWN, KEY_HOME, KEY_END, KEY_PAGEUP, KEY_PAGEDOWN,
    // editing and control
    KEY_TAB, KEY_ENTER, KEY_BACKSPACE, KEY_DELETE, KEY_ESC, KEY_SPACE,
    // modifiers: chords only ever press the left-hand ones
    KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_LEFTALT, KEY_LEFTMETA,
    // function keys
    KEY_F1, KEY_F2, KEY_F3, KEY_F4, KEY_F5, KEY_F6, KEY_F7, KEY_F8, KEY_F9, KEY_F10, KEY_F11, KEY_F12,
    KEY_F13, KEY_F14, KEY_F15, KEY_F16, KEY_F17, KEY_F18, KEY_F19, KEY_F20,
    // system
    KEY_SYSRQ,
    // media and volume
    KEY_PLAYPAUSE, KEY_NEXTSONG, KEY_PREVIOUSSONG, KEY_VOLUMEUP, KEY_VOLUMEDOWN, KEY_MUTE,
    // mouse buttons
    BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA,
};

namespace {

enum class State : int { Undecided = 0, Present = 1, Absent = 2 };

// Decided once per process, then never changed: a failed creation is final.
// Leaked on purpose, so no static destructor races a late emit.
struct Slot {
  std::mutex decide;  // held while the device is being made
  std::atomic<State> state{State::Undecided};
  int fd = -1;
  std::string uinput_path = "/dev/uinput";
  bool adopted = false;  // fd came from use_action_device_fd_for_test
  std::mutex write;      // whole batches, so two never interleave
};

Slot& slot() {
  static Slot* s = new Slot;
  return *s;
}

// Settles the device once and returns the outcome. Threads that arrive during the creation wait on
// the lock, then find the state set and return it without making a second device.
State decide(Slot& s) {
  std::lock_guard lock(s.decide);
  State st = s.state.load(std::memory_order_acquire);
  if (st != State::Undecided) return st;
  if (s.adopted) {
    st = State::Present;
  } else if (auto fd = create_action_device(s.uinput_path.c_str())) {
    s.fd = *fd;
    st = State::Present;
  } else {
    QF_WARN(log_target, fmt::format("failed to create uinput action device: {}", fd.error().to_string()));
    // Stored like a success, so later emits return early instead of trying again, and the warning
    // appears once.
    st = State::Absent;
  }
  // Pairs with the acquire load in emit_events: a thread that sees Present also sees the fd
  // written before it.
  s.state.store(st, std::memory_order_release);
  return st;
}

bool set_ioctl(int fd, unsigned long request, int value) { return ::ioctl(fd, request, value) == 0; }

}  // namespace

// Follows the order uinput requires: event types and codes first, then the setup record, then
// creation, after which the capabilities are fixed. A failing step returns its errno, and `owned`
// closes the descriptor on the way out.
std::expected<int, core::IoError> create_action_device(const char* uinput_path) {
  core::UniqueFd owned(::open(uinput_path, O_RDWR | O_CLOEXEC));
  if (!owned) return std::unexpected(core::IoError::from_errno(errno));
  const int fd = owned.get();
  auto fail = [] { return std::unexpected(core::IoError::from_errno(errno)); };

  std::bitset<KEY_CNT> keys;
  for (auto code : action_device_keys) keys.set(code);

  if (!set_ioctl(fd, UI_SET_EVBIT, EV_KEY)) return fail();
  for (std::size_t code = 0; code < keys.size(); ++code) {
    if (keys.test(code) && !set_ioctl(fd, UI_SET_KEYBIT, static_cast<int>(code))) return fail();
  }
  if (!set_ioctl(fd, UI_SET_EVBIT, EV_REL)) return fail();
  for (auto axis : action_device_axes) {
    if (!set_ioctl(fd, UI_SET_RELBIT, axis)) return fail();
  }

  uinput_setup setup{};
  setup.id.bustype = action_device_bus;
  setup.id.vendor = action_device_vendor;
  setup.id.product = action_device_product;
  setup.id.version = action_device_version;
  // Copies at most one byte less than the field holds; the zero-initialised record supplies the
  // terminator even for a name cut short.
  std::strncpy(setup.name, action_device_name, UINPUT_MAX_NAME_SIZE - 1);
  setup.ff_effects_max = 0;
  if (::ioctl(fd, UI_DEV_SETUP, &setup) != 0) return fail();
  if (::ioctl(fd, UI_DEV_CREATE) != 0) return fail();
  // Ownership passes to the caller, because closing the descriptor would destroy the device.
  return owned.release();
}

bool use_action_device_fd_for_test(int fd) {
  auto& s = slot();
  std::lock_guard lock(s.decide);
  if (s.state.load(std::memory_order_acquire) != State::Undecided) return false;
  s.fd = fd;
  s.adopted = true;
  return true;
}

bool use_uinput_path_for_test(std::string path) {
  auto& s = slot();
  std::lock_guard lock(s.decide);
  if (s.state.load(std::memory_order_acquire) != State::Undecided) return false;
  s.uinput_path = std::move(path);
  return true;
}

std::expected<void, core::IoError> write_events(int fd, std::span<const input_event> batch) {
  const char* p = reinterpret_cast<const char*>(batch.data());
  std::size_t left = batch.size_bytes();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(core::IoError::from_errno(errno));
    }
    // A zero return sets no errno and could repeat forever, so it becomes an error of its own.
    if (n == 0) return std::unexpected(core::IoError::custom(std::errc::io_error, "failed to write whole buffer"));
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

void emit_events(std::span<const input_event> batch) {
  auto& s = slot();
  State st = s.state.load(std::memory_order_acquire);
  if (st == State::Undecided) st = decide(s);
  if (st == State::Absent) {
    QF_DEBUG(log_target, "uinput action device unavailable — action skipped");
    return;
  }
  // Covers the whole retry loop of write_events, but not a press together with its release: those
  // are two calls, and another thread's batch may come between them.
  std::lock_guard lock(s.write);
  if (auto written = write_events(s.fd, batch); !written) {
    QF_WARN(log_target, fmt::format("uinput action emit failed: {}", written.error().to_string()));
  }
}

// For Ctrl, Shift, Z the press batch is Ctrl, Shift, Z and a report, and the release batch is Z,
// Shift, Ctrl and a report, so the modifiers enclose the key. Empty codes give just the report.
EventBatch key_batch(std::span<const std::uint16_t> codes, KeyEdge edge) {
  EventBatch batch;
  batch.reserve(codes.size() + 1);
  if (edge == KeyEdge::Press) {
    for (auto code : codes) batch.push_back(make_event(EV_KEY, code, 1));
  } else {
    for (auto it = codes.rbegin(); it != codes.rend(); ++it) batch.push_back(make_event(EV_KEY, *it, 0));
  }
  batch.push_back(sync_report());
  return batch;
}

void tap_keys(std::span<const std::uint16_t> modifiers, std::uint16_t key) {
  std::vector<std::uint16_t> codes(modifiers.begin(), modifiers.end());
  codes.push_back(key);
  emit_events(key_batch(codes, KeyEdge::Press));
  emit_events(key_batch(codes, KeyEdge::Release));
}

// Computes a key only where both numberings run in step and leaves the rest to the switch. A usage
// in neither, such as 0x32, gives no key.
std::optional<std::uint16_t> usage_to_key(std::uint8_t usage) noexcept {
  // Linux letter codes follow the keyboard rows, not the alphabet, so the alphabetical usages need
  // a table.
  static constexpr std::array<std::uint16_t, 26> letters{
      KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
      KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
  if (usage >= 0x04 && usage <= 0x1D) return letters[usage - 0x04];
  // Usage 0x26 gives KEY_1 + 8, which is KEY_9; zero follows nine in both numberings and has its
  // own case below.
  if (usage >= 0x1E && usage <= 0x26) return static_cast<std::uint16_t>(KEY_1 + (usage - 0x1E));
  // Ends at 0x43, which gives KEY_F1 + 9, or KEY_F10; KEY_F11 does not follow KEY_F10 in the
  // kernel's numbering, so it and KEY_F12 have their own cases.
  if (usage >= 0x3A && usage <= 0x43) return static_cast<std::uint16_t>(KEY_F1 + (usage - 0x3A));
  if (usage >= 0x68 && usage <= 0x6F) return static_cast<std::uint16_t>(KEY_F13 + (usage - 0x68));
  switch (usage) {
    case 0x27: return KEY_0;
    case 0x28: return KEY_ENTER;
    case 0x29: return KEY_ESC;
    case 0x2A: return KEY_BACKSPACE;
    case 0x2B: return KEY_TAB;
    case 0x2C: return KEY_SPACE;
    case 0x2D: return KEY_MINUS;
    case 0x2E: return KEY_EQUAL;
    case 0x2F: return KEY_LEFTBRACE;
    case 0x30: return KEY_RIGHTBRACE;
    case 0x31: return KEY_BACKSLASH;
    case 0x33: return KEY_SEMICOLON;
    case 0x34: return KEY_APOSTROPHE;
    case 0x35: return KEY_GRAVE;
    case 0x36: return KEY_COMMA;
    case 0x37: return KEY_DOT;
    case 0x38: return KEY_SLASH;
    case 0x44: return KEY_F11;
    case 0x45: return KEY_F12;
    case 0x4A: return KEY_HOME;
    case 0x4B: return KEY_PAGEUP;
    case 0x4C: return KEY_DELETE;
    case 0x4D: return KEY_END;
    case 0x4E: return KEY_PAGEDOWN;
    case 0x4F: return KEY_RIGHT;
    case 0x50: return KEY_LEFT;
    case 0x51: return KEY_DOWN;
    case 0x52: return KEY_UP;
    default: return std::nullopt;
  }
}

std::vector<std::uint16_t> modifier_keys(std::uint8_t modifiers) {
  namespace bit = core::binding::shortcut::modifier;
  std::vector<std::uint16_t> keys;
  // One test for both bits, so a chord with Command and Control set presses KEY_LEFTCTRL once.
  if (modifiers & (bit::Command | bit::Control)) keys.push_back(KEY_LEFTCTRL);
  if (modifiers & bit::Shift) keys.push_back(KEY_LEFTSHIFT);
  if (modifiers & bit::Alt) keys.push_back(KEY_LEFTALT);
  if (modifiers & bit::Super) keys.push_back(KEY_LEFTMETA);
  return keys;
}

void tap_chord(std::uint8_t modifiers, std::uint8_t usage) {
  auto key = usage_to_key(usage);
  // Checked before any output, so an unmapped key does not turn into a tap of the bare modifiers.
  if (!key) {
    QF_WARN(log_target, "shortcut usage has no Linux mapping — press ignored", {{"usage", usage}});
    return;
  }
  tap_keys(modifier_keys(modifiers), *key);
}

}  // namespace quillfen::inject::linux

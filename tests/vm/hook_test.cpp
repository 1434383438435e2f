// The input hook against the real kernel's evdev and uinput: which
// uinput-made devices the scan keeps, and a grabbed mouse mirrored through
// its "Quillfen virtual mouse".
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "hook/linux/hook.hpp"
#include "hook/linux/scan.hpp"
#include "kit/fs.hpp"
#include "vm/fake_input.hpp"
#include "log/capture.hpp"

namespace quillfen::hook::linux {
namespace {

namespace fs = std::filesystem;
using testkit::FakeInput;
using testkit::InputDir;
using testkit::has_uinput;
using Form = core::binding::BindingButton::Form;

// Makes uinput devices, puts them in a private input directory and runs the scan or the whole hook
// on that directory. The scan test tries one device shape at a time and compares both the result
// and the DEBUG message. The hook tests install a handler and a stop callback, emit raw events or
// unplug a mouse, and then check what the handler saw, what the virtual mouse wrote, which paths
// were reported as stopped and what was logged. The callbacks run on the hook's threads, so what
// they record goes through Seen and its mutex. Each test skips when uinput is missing.
TEST(VmScan, KeepsOnlyManagedLogitechMice) {
  if (!has_uinput()) GTEST_SKIP() << "no uinput";
  using Shape = FakeInput::Shape;
  struct Case {
    const char* name;
    Shape shape;
    bool kept;
    const char* message;  // the DEBUG message's tail, or null
  };
  Shape touchpad;
  // BTN_LEFT stays in the key list on purpose: the device still counts as having mouse buttons, so
  // its refusal is expected to be logged and not silent.
  touchpad.keys = {BTN_LEFT, BTN_TOUCH, BTN_TOOL_FINGER};
  touchpad.props = {INPUT_PROP_BUTTONPAD};
  Shape mt;
  mt.abs = {ABS_MT_POSITION_X, ABS_MT_POSITION_Y};
  Shape stick;
  stick.props = {INPUT_PROP_POINTING_STICK};
  Shape other;
  other.vendor = 0x045E;
  Shape own;
  own.name = "Quillfen virtual mouse";
  Shape keyboard;
  // No mouse buttons and no relative axes: the scan is expected to pass over such a device without
  // a message, hence the null in its case.
  keyboard.keys = {KEY_A, KEY_B};
  keyboard.rels = {};
  const Case cases[] = {
      {"mouse", Shape{}, true, nullptr},
      {"touchpad", touchpad, false, "has mouse buttons but is not a managed Logitech relative-pointer mouse"},
      {"multi-touch", mt, false, "has mouse buttons but is not a managed Logitech relative-pointer mouse"},
      {"pointing stick", stick, false, "has mouse buttons but is not a managed Logitech relative-pointer mouse"},
      {"other vendor", other, false, "not a Logitech device"},
      {"own device", own, false, "has mouse buttons but is not a managed Logitech relative-pointer mouse"},
      {"keyboard", keyboard, false, nullptr},
  };
  for (const auto& c : cases) {
    FakeInput dev(c.shape);
    ASSERT_TRUE(dev.ok()) << c.name;
    InputDir dir;
    // Both names lead to the same device. If the scan also took mouse7, the case would give two
    // kept mice or two messages, and the counts below would fail.
    dir.add(dev, "event7");
    dir.add(dev, "mouse7");  // never opened
    // A new capture for each case starts the event count at zero, so a message from an earlier
    // shape can't satisfy a later one.
    log::ScopedCapture capture;
    auto kept = scan_mice(dir.dir.path());
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.name;
    if (c.kept && !kept.empty()) {
      EXPECT_EQ(kept[0].path, dir.dir.path() + "/event7");
    }
    const std::string want = c.message ? fmt::format("not hooking {}/event7 ({}): {}", dir.dir.path(), c.shape.name, c.message) : "";
    // The total is checked as well as the text: a kept mouse and a keyboard must log nothing, and
    // a refused one must log exactly one line.
    EXPECT_EQ(capture.events().size(), c.message ? 1u : 0u) << c.name;
    if (c.message) {
      EXPECT_EQ(capture.count(want), 1u) << c.name;
    }
  }
}

// The virtual mouse the hook made, read from its own node.
class VirtualReader {
 public:
  // Searches /dev/input again and again until the virtual mouse shows up, for at most 10 seconds.
  // On a timeout fd_ stays -1 and dev_ null, which ok() reports, so callers must check it before
  // they use dev(), gone() or frame().
  VirtualReader() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && fd_ < 0) {
      for (const auto& e : fs::directory_iterator("/dev/input")) {
        if (!e.path().filename().string().starts_with("event")) continue;
        // Non-blocking, so that a read without data returns -EAGAIN and the loops below can watch
        // their deadlines.
        int fd = ::open(e.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        libevdev* d = nullptr;
        if (libevdev_new_from_fd(fd, &d) == 0 && std::string_view(libevdev_get_name(d)) == "Quillfen virtual mouse" &&
            libevdev_get_id_vendor(d) == 0x1234) {
          fd_ = fd;
          dev_ = d;
          break;
        }
        // Reached only for devices that didn't match; the match has left the loop with both
        // handles kept. After a failed libevdev_new_from_fd there is no device to free, but the
        // descriptor still has to be closed.
        if (d) libevdev_free(d);
        ::close(fd);
      }
      if (fd_ < 0) std::this_thread::yield();
    }
  }
  ~VirtualReader() {
    if (dev_) libevdev_free(dev_);
    // libevdev_free leaves the descriptor open, so it is closed separately, after the libevdev
    // object that uses it.
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  libevdev* dev() const { return dev_; }
  // True once reading says the device is gone.
  bool gone() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      input_event ev;
      // Events still queued are read and dropped here, so the caller needn't empty the device
      // first. Only -ENODEV counts as the end; other results go round again until the deadline.
      int rc = libevdev_next_event(dev_, LIBEVDEV_READ_FLAG_NORMAL, &ev);
      if (rc == -ENODEV) return true;
      if (rc == -EAGAIN) {
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, 100);
      }
    }
    return false;
  }
  // The events of the next frame (up to its SYN_REPORT).
  std::vector<std::pair<unsigned, int>> frame() {
    std::vector<std::pair<unsigned, int>> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      input_event ev;
      int rc = libevdev_next_event(dev_, LIBEVDEV_READ_FLAG_NORMAL, &ev);
      if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
        // The report itself isn't added to the result. A report with nothing before it therefore
        // gives an empty vector, which lets a caller notice a frame that should not have been
        // written.
        if (ev.type == EV_SYN) return out;
        // Type and code share one number, type in the upper 16 bits: EV_REL (2) with REL_Y (1)
        // becomes 0x20001. ev() packs expected values the same way, so the two must change
        // together.
        out.emplace_back(ev.type << 16 | ev.code, ev.value);
        continue;
      }
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, 100);
    }
    // On a timeout the events read so far are returned, so a missing report shows up as a failed
    // comparison and not as a hang.
    return out;
  }

 private:
  int fd_ = -1;
  libevdev* dev_ = nullptr;
};

// Counts by the start of the message, for lines that end in an error text the test doesn't want to
// depend on. Each comparison adds 0 or 1.
std::size_t test_count_prefix(const log::ScopedCapture& capture, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& e : capture.events()) n += e.message.starts_with(prefix);
  return n;
}

std::pair<unsigned, int> ev(unsigned type, unsigned code, int value) { return {type << 16 | code, value}; }

// What the hook's callbacks leave for the test thread. The mutex guards both vectors. The
// callbacks hold a pointer or reference to this object, so it has to outlive the hook; the tests
// declare it before the hook for that reason.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<HookEvent> events;
  std::vector<std::string> stopped;
  HookStopped on_stop() {
    return std::make_shared<std::function<void(std::string_view)>>([this](std::string_view p) {
      std::lock_guard lock(mutex);
      stopped.emplace_back(p);
      cv.notify_all();
    });
  }
  bool wait_stopped(std::size_t n) {
    std::unique_lock lock(mutex);
    // The predicate looks at the count itself, so a stop reported before the wait began isn't
    // missed. The result is false if fewer than n stops came within 20 seconds.
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return stopped.size() >= n; });
  }
};

TEST(VmHook, GrabsAndMirrorsThroughTheVirtualMouse) {
  if (!has_uinput()) GTEST_SKIP() << "no uinput";
  FakeInput::Shape shape;
  shape.rels = {REL_X, REL_Y, REL_WHEEL, REL_WHEEL_HI_RES};
  FakeInput mouse(shape);
  ASSERT_TRUE(mouse.ok());
  InputDir dir;
  dir.add(mouse, "event3");
  Seen seen;
  // Takes the back button; shows everything.
  auto handler = std::make_shared<std::function<bool(const HookEvent&)>>([&](const HookEvent& e) {
    std::lock_guard lock(seen.mutex);
    seen.events.push_back(e);
    auto* b = std::get_if<ButtonEvent>(&e);
    // The pressed flag isn't looked at, so the press and the release of the back button are both
    // consumed. Other events return false and pass through.
    return b && b->button == core::binding::BindingButton(Form::Back);
  });
  auto stopped = seen.on_stop();
  log::ScopedCapture capture;
  // The hook scans the private directory, which lists only the fake mouse, so real input devices
  // of the machine aren't grabbed.
  auto hook = install_mouse_hook(handler, stopped, HookOptions{dir.dir.path(), "/dev/uinput"});
  ASSERT_TRUE(hook) << hook.error().to_string();
  // Opened before anything is emitted: an evdev reader gets only the events that arrive after its
  // open.
  VirtualReader out;
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(libevdev_has_event_code(out.dev(), EV_REL, REL_WHEEL_HI_RES));
  EXPECT_FALSE(libevdev_has_event_code(out.dev(), EV_ABS, ABS_X));

  // Wait until the thread holds the grab: another grab is then refused.
  {
    int fd = ::open(mouse.node().c_str(), O_RDONLY | O_CLOEXEC);
    libevdev* d = nullptr;
    ASSERT_EQ(libevdev_new_from_fd(fd, &d), 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exclusive = false;
    while (!exclusive && std::chrono::steady_clock::now() < deadline) {
      // The kernel lets one client at a time hold the grab. If this attempt succeeds, the hook
      // doesn't have it yet, so it is given back at once; keeping it would make the hook's own
      // grab fail.
      if (libevdev_grab(d, LIBEVDEV_GRAB) == 0) {
        libevdev_grab(d, LIBEVDEV_UNGRAB);
        std::this_thread::yield();
      } else {
        exclusive = true;
      }
    }
    EXPECT_TRUE(exclusive) << "the hook holds the device exclusively";
    libevdev_free(d);
    ::close(fd);
  }

  // Motion with a consumed press: the motion only.
  mouse.emit(EV_REL, REL_X, 5);
  mouse.emit(EV_REL, REL_Y, -2);
  mouse.emit(EV_KEY, BTN_SIDE, 1);
  mouse.syn();
  // A frame the handler consumed whole writes nothing, not even a report.
  mouse.emit(EV_KEY, BTN_SIDE, 0);
  mouse.syn();
  // Hi-res wheel: shown as lines, passed on; its low-resolution twin dropped.
  mouse.emit(EV_REL, REL_WHEEL, 1);
  // The low-resolution step comes first in the frame, so the hook has to drop it before it has
  // seen the high-resolution event beside it.
  mouse.emit(EV_REL, REL_WHEEL_HI_RES, 120);
  mouse.syn();
  mouse.emit(EV_KEY, BTN_LEFT, 1);
  mouse.syn();
  // Four reports went in and three frames must come out. Had the consumed release left an empty
  // report behind, the second frame() would return an empty vector instead of the wheel event.
  EXPECT_EQ(out.frame(), (std::vector{ev(EV_REL, REL_X, 5), ev(EV_REL, REL_Y, -2)}));
  EXPECT_EQ(out.frame(), (std::vector{ev(EV_REL, REL_WHEEL_HI_RES, 120)}));
  EXPECT_EQ(out.frame(), (std::vector{ev(EV_KEY, BTN_LEFT, 1)}));
  {
    // The left press has already come out of the virtual mouse, and it gets there only after the
    // handler has let it through, so all six events are recorded by now.
    std::lock_guard lock(seen.mutex);
    // Each axis arrives as its own MotionEvent, so 5 and -2 give {5, 0} and {0, -2}. The 120
    // high-resolution units make one line, and the REL_WHEEL step adds no second ScrollEvent.
    const std::vector<HookEvent> want{MotionEvent{5, 0}, MotionEvent{0, -2}, ButtonEvent{Form::Back, true},
                                      ButtonEvent{Form::Back, false}, ScrollEvent{core::ScrollDelta::lines(0, 1.0)},
                                      ButtonEvent{Form::LeftClick, true}};
    EXPECT_EQ(seen.events, want);
  }

  // Unplugged: its thread ends by itself and says so.
  mouse.unplug();
  ASSERT_TRUE(seen.wait_stopped(1));
  EXPECT_EQ(seen.stopped[0], dir.dir.path() + "/event3");
  EXPECT_EQ(capture.count("hooked device closed or errored; stopping its thread"), 1u);
  // The left press went through and is still down. The virtual mouse goes
  // with the thread: its readers get no release to read, only the device's
  // end, on which they drop whatever it held down.
  EXPECT_TRUE(out.gone());
  hook->stop_and_join();
  // Stopping a hook whose only thread has already ended must not report the same device a second
  // time.
  EXPECT_EQ(seen.stopped.size(), 1u);
}

TEST(VmHook, StopThroughThePipeEndsEveryThread) {
  if (!has_uinput()) GTEST_SKIP() << "no uinput";
  FakeInput a(FakeInput::Shape{}), b(FakeInput::Shape{});
  ASSERT_TRUE(a.ok() && b.ok());
  InputDir dir;
  dir.add(a, "event1");
  dir.add(b, "event2");
  Seen seen;
  auto handler = std::make_shared<std::function<bool(const HookEvent&)>>([](const HookEvent&) { return false; });
  auto stopped = seen.on_stop();
  log::ScopedCapture capture;
  auto hook = install_mouse_hook(handler, stopped, HookOptions{dir.dir.path(), "/dev/uinput"});
  ASSERT_TRUE(hook);
  // One thread for each mouse kept by the scan, which is what lets one end while the other goes
  // on.
  EXPECT_EQ(hook->thread_count(), 2u);
  a.unplug();  // one of two: only its thread ends
  ASSERT_TRUE(seen.wait_stopped(1));
  EXPECT_EQ(seen.stopped[0], dir.dir.path() + "/event1");
  hook->stop_and_join();  // the idle one wakes through its pipe
  // The callback also runs for a stop that was asked for, so the count goes from one to two.
  ASSERT_TRUE(seen.wait_stopped(2));
  EXPECT_EQ(capture.count("hook stopped on " + dir.dir.path() + "/event2"), 1u);
}

TEST(VmHook, RefusedGrabLeavesTheMouseToTheDesktopAndStillReportsTheEnd) {
  if (!has_uinput()) GTEST_SKIP() << "no uinput";
  FakeInput mouse(FakeInput::Shape{});
  ASSERT_TRUE(mouse.ok());
  // Someone else holds the grab.
  int fd = ::open(mouse.node().c_str(), O_RDONLY | O_CLOEXEC);
  libevdev* other = nullptr;
  ASSERT_EQ(libevdev_new_from_fd(fd, &other), 0);
  // Taken before the hook is installed, so that the hook's own grab is certain to be refused.
  ASSERT_EQ(libevdev_grab(other, LIBEVDEV_GRAB), 0);
  InputDir dir;
  dir.add(mouse, "event4");
  Seen seen;
  log::ScopedCapture capture;
  auto hook = install_mouse_hook(std::make_shared<std::function<bool(const HookEvent&)>>([](const HookEvent&) { return true; }),
                                 seen.on_stop(), HookOptions{dir.dir.path(), "/dev/uinput"});
  ASSERT_TRUE(hook) << "the installation still succeeds";
  ASSERT_TRUE(seen.wait_stopped(1));
  EXPECT_EQ(test_count_prefix(capture, "failed to grab " + dir.dir.path() + "/event4 exclusively: "), 1u);
  // A thread that never got its grab reports its end through the callback but must not log the
  // line of an orderly stop.
  EXPECT_EQ(capture.count("hook stopped on " + dir.dir.path() + "/event4"), 0u);
  // The holder still reads the mouse.
  mouse.emit(EV_REL, REL_X, 3);
  mouse.syn();
  input_event ev{};
  // Starting at -EAGAIN makes the loop read at least once. It ends at the first other result, so
  // ev holds the REL_X event and not the report that follows it.
  int rc = -EAGAIN;
  for (int i = 0; i < 1000 && rc == -EAGAIN; ++i) {
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    rc = libevdev_next_event(other, LIBEVDEV_READ_FLAG_NORMAL, &ev);
  }
  EXPECT_EQ(rc, LIBEVDEV_READ_STATUS_SUCCESS);
  EXPECT_EQ(ev.code, REL_X);
  libevdev_free(other);
  ::close(fd);
}

}  // namespace
}  // namespace quillfen::hook::linux

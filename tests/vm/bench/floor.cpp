// The floor the agent is measured against: the least any program must do to
// turn a HID++ device's diverted input into uinput events. One feature
// lookup and one divert write, then a blocking read of the hidraw node and
// one write to its own uinput device per report.
//
//   vmfloor <hidraw node> <control id in hex> [threads [runtime]]   a press taps Ctrl+Shift+K
//   vmfloor <hidraw node> thumbwheel [threads [runtime]]            a turn scrolls
//
// With `threads` above 1 each report crosses that many threads, each
// handing it to the next through a queue it sleeps on, before the last one
// writes: the hand-offs the agent's own design makes (the channel's reader,
// the watcher, the worker), with nothing else. With `runtime` the second
// thread is an io_context run by its thread, with a timer pending as the
// watcher's loop always has one: the hand-off into the agent's watcher
// runtime, which the reader posts to.
//
// Says "ready" on standard error once diverted. Directly attached devices
// only (device index 0xFF).
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

constexpr std::uint8_t kLong = 0x11;
constexpr std::uint8_t kDirect = 0xFF;
// Not the kernel driver's 1, nor the agent's lowest lease.
constexpr std::uint8_t kSoftwareId = 0x0E;

// Writes a long request and reads until its answer; the answer's first
// parameter, or -1 on an error report or a failed read.
int call(int fd, std::uint8_t feature, std::uint8_t function, const std::uint8_t* params, std::size_t n) {
  std::uint8_t r[20] = {kLong, kDirect, feature, static_cast<std::uint8_t>(function << 4 | kSoftwareId)};
  std::memcpy(r + 4, params, n);
  if (::write(fd, r, sizeof r) != static_cast<ssize_t>(sizeof r)) return -1;
  for (;;) {
    std::uint8_t in[20];
    if (::read(fd, in, sizeof in) < 7) return -1;
    if (in[1] != kDirect) continue;
    if (in[2] == 0xFF && in[3] == feature && in[4] == r[3]) return -1;
    if (in[2] == feature && in[3] == r[3]) return in[4];
  }
}

void emit(int fd, const input_event* events, std::size_t n) {
  [[maybe_unused]] auto written = ::write(fd, events, n * sizeof *events);
}

input_event event(unsigned type, unsigned code, int value) {
  input_event e{};
  e.type = static_cast<std::uint16_t>(type);
  e.code = static_cast<std::uint16_t>(code);
  e.value = value;
  return e;
}

using Report = std::array<std::uint8_t, 20>;

// One hand-off: the receiving thread sleeps until a report or the end.
class Hop {
 public:
  void push(std::optional<Report> r) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(r);
    }
    ready_.notify_one();
  }
  std::optional<Report> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return !queue_.empty(); });
    auto r = queue_.front();
    queue_.pop_front();
    return r;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::optional<Report>> queue_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) return 2;
  const int threads = argc >= 4 ? std::atoi(argv[3]) : 1;
  if (threads < 1 || threads > 8) return 2;
  const bool runtime = argc == 5;
  if (runtime && (std::strcmp(argv[4], "runtime") != 0 || threads < 2)) return 2;
  const bool wheel = std::strcmp(argv[2], "thumbwheel") == 0;
  const auto cid = static_cast<std::uint16_t>(std::strtoul(argv[2], nullptr, 16));
  const int hid = ::open(argv[1], O_RDWR | O_CLOEXEC);
  if (hid < 0) return 1;

  // Root getFeature: REPROG_CONTROLS_V4 or THUMBWHEEL.
  const std::uint16_t id = wheel ? 0x2150 : 0x1B04;
  const std::uint8_t lookup[] = {static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id)};
  const int feature = call(hid, 0x00, 0, lookup, sizeof lookup);
  if (feature <= 0) return 1;
  const auto index = static_cast<std::uint8_t>(feature);
  // setCidReporting: divert, with its valid bit. setThumbwheelReporting: divert, not inverted.
  const std::uint8_t divert_cid[] = {static_cast<std::uint8_t>(cid >> 8), static_cast<std::uint8_t>(cid), 0x03};
  const std::uint8_t divert_wheel[] = {0x01, 0x00};
  if ((wheel ? call(hid, index, 2, divert_wheel, sizeof divert_wheel)
             : call(hid, index, 3, divert_cid, sizeof divert_cid)) < 0) {
    return 1;
  }

  const int out = ::open("/dev/uinput", O_WRONLY | O_CLOEXEC);
  if (out < 0) return 1;
  ::ioctl(out, UI_SET_EVBIT, EV_KEY);
  for (int key : {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_K}) ::ioctl(out, UI_SET_KEYBIT, key);
  ::ioctl(out, UI_SET_EVBIT, EV_REL);
  for (int rel : {REL_WHEEL, REL_WHEEL_HI_RES}) ::ioctl(out, UI_SET_RELBIT, rel);
  uinput_setup setup{};
  setup.id.bustype = BUS_VIRTUAL;
  std::strcpy(setup.name, "Quillfen bench floor");
  if (::ioctl(out, UI_DEV_SETUP, &setup) != 0 || ::ioctl(out, UI_DEV_CREATE) != 0) return 1;
  std::fputs("ready\n", stderr);

  const input_event down[] = {event(EV_KEY, KEY_LEFTCTRL, 1), event(EV_KEY, KEY_LEFTSHIFT, 1),
                              event(EV_KEY, KEY_K, 1), event(EV_SYN, SYN_REPORT, 0)};
  const input_event up[] = {event(EV_KEY, KEY_K, 0), event(EV_KEY, KEY_LEFTSHIFT, 0),
                            event(EV_KEY, KEY_LEFTCTRL, 0), event(EV_SYN, SYN_REPORT, 0)};
  bool held = false;
  // Turns one report into output; on the last thread.
  auto handle = [&](const Report& r) {
    // Events carry function 0 and software id 0.
    if (r[0] != kLong || r[1] != kDirect || r[2] != index || r[3] != 0) return;
    if (wheel) {
      const auto rotation = static_cast<std::int16_t>(r[4] << 8 | r[5]);
      if (rotation == 0) return;
      const input_event scroll[] = {event(EV_REL, REL_WHEEL_HI_RES, rotation), event(EV_SYN, SYN_REPORT, 0)};
      emit(out, scroll, 2);
      return;
    }
    bool now = false;
    for (int i = 4; i < 12; i += 2) now = now || (r[i] << 8 | r[i + 1]) == cid;
    // A press taps the chord, as the agent's shortcut does; the release writes nothing.
    if (now && !held) {
      emit(out, down, 4);
      emit(out, up, 4);
    }
    held = now;
  };

  std::vector<Hop> hops(static_cast<std::size_t>(threads - 1));
  // Hands a report (none: the end) on from hop `i`.
  auto forward = [&](std::size_t i, const std::optional<Report>& r) {
    if (i + 1 < hops.size()) {
      hops[i + 1].push(r);
    } else if (r) {
      handle(*r);
    }
  };
  std::vector<std::thread> workers;
  for (std::size_t i = runtime ? 1 : 0; i < hops.size(); ++i) {
    workers.emplace_back([&, i] {
      while (auto r = hops[i].pop()) forward(i, r);
      forward(i, std::nullopt);
    });
  }
  // The watcher's runtime, with `runtime` only.
  std::optional<asio::io_context> ctx;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<asio::steady_timer> pending;
  std::thread watcher;
  if (runtime) {
    ctx.emplace(1);
    work.emplace(ctx->get_executor());
    pending.emplace(*ctx, std::chrono::hours(1));
    pending->async_wait([](const std::error_code&) {});
    watcher = std::thread([&] { ctx->run(); });
  }
  auto into = [&](const std::optional<Report>& r) {
    if (hops.empty()) {
      if (r) handle(*r);
    } else if (runtime) {
      asio::post(*ctx, [&forward, r] { forward(0, r); });
    } else {
      hops.front().push(r);
    }
  };
  Report r{};
  while (::read(hid, r.data(), r.size()) >= 8) into(r);
  into(std::nullopt);
  if (runtime) {
    asio::post(*ctx, [&] {
      pending->cancel();
      work.reset();
    });
    watcher.join();
  }
  for (auto& w : workers) w.join();
  return 0;
}

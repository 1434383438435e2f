// A press to the application: the shipped agent against the floor (vmfloor,
// a bare program that diverts the same control and writes the same events),
// with the same emulated device and tap schedule, in the same boot.
//
// - A USB mouse's gesture button bound to Ctrl+Shift+K: press to the
//   chord's first key-down and to its last key-up on the output device (a
//   bound shortcut is tapped whole on the press; the release writes
//   nothing, in the agent as in the floor).
// - The same mouse's thumb wheel bound to vertical scrolling: turn to the
//   first scroll event.
// - A USB keyboard's Mission Control key bound to Ctrl+Shift+K, through its
//   key session.
// - Presses lost (no output before the next press), and each process's CPU
//   time over the taps.
// - The same floor with each report crossing as many threads as in the
//   agent (the channel's reader, the watcher, and for a press the button
//   worker): what those hand-offs cost by themselves, and the agent against
//   that. Once through queues a thread sleeps on, once with the watcher's
//   hop on an io_context, where the agent's watcher runtime has it.
// - The agent with the mouse attached and untouched for 30 s: wakeups and
//   CPU per second, per thread.
//
// Each report is stamped on CLOCK_MONOTONIC as it is written to /dev/uhid;
// the output node's clock is set to CLOCK_MONOTONIC, so each event carries
// the time the kernel took it. The figures that matter are the ratios: TCG
// inflates every absolute time. QUILLFEN_VM_TAPS sets the taps per run.
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kit/emulator/emulator.hpp"
#include "vm/action_node.hpp"
#include "vm/bench/measure.hpp"
#include "vm/fake_input.hpp"
#include "vm/uhid_port.hpp"

namespace quillfen::testkit {
namespace {

namespace em = kit::emulator;
using namespace std::chrono_literals;
using bench::Clock;
using bench::kStepLimit;
using bench::print;

constexpr std::uint16_t kGestureCid = 0x00C3;
constexpr std::uint16_t kMissionControlKey = 0x00E0;
constexpr std::uint16_t kMouseProduct = 0xC08B;
constexpr std::uint16_t kKeyboardProduct = 0xC350;
constexpr int kDefaultTaps = 300;
constexpr int kWarmUpTaps = 5;
constexpr std::int16_t kTurn = 10;
constexpr auto kSettle = 5s;
constexpr auto kIdleWindow = 30s;
constexpr std::string_view kFloorName = "Quillfen bench floor";

constexpr std::string_view kMouseConfig =
    "schema_version = 7\n"
    "[app_settings]\n"
    "launch_at_login = false\n"
    "[devices.'serial:EMUMOUSE0001'.bindings]\n"
    "GestureButton = { CustomShortcut = 'Ctrl+Shift+K' }\n"
    "ThumbwheelScrollUp = 'ScrollUp'\n"
    "ThumbwheelScrollDown = 'ScrollDown'\n";
constexpr std::string_view kKeyboardConfig =
    "schema_version = 7\n"
    "[app_settings]\n"
    "launch_at_login = false\n"
    "[devices.'serial:EMUKEYS00001'.bindings]\n"
    "'control:0x00e0' = { CustomShortcut = 'Ctrl+Shift+K' }\n";

std::int64_t monotonic_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct Event {
  std::int64_t ns;
  std::uint16_t type;
  std::uint16_t code;
  std::int32_t value;
};

// Every event of one output device, read on a thread of its own.
class Recorder {
 public:
  explicit Recorder(std::string_view device) : node_(device), stop_(::eventfd(0, EFD_CLOEXEC)) {
    int clock = CLOCK_MONOTONIC;
    if (node_.fd < 0 || ::ioctl(node_.fd, EVIOCSCLOCKID, &clock) != 0) return;
    // What came before is stamped on the old clock.
    input_event e[64];
    while (::read(node_.fd, e, sizeof e) > 0) {
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Recorder() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(stop_);
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  bool ok() const { return thread_.joinable(); }
  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Until `count` events satisfy `match`, bounded.
  bool wait_for(const std::function<bool(const Event&)>& match, std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::ranges::count_if(events_, match)) >= count;
    });
  }

 private:
  void run() {
    for (;;) {
      pollfd p[2] = {{node_.fd, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents != 0) return;
      input_event e[64];
      const ssize_t n = ::read(node_.fd, e, sizeof e);
      if (n <= 0) continue;
      {
        std::lock_guard lock(mutex_);
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof *e); ++i) {
          events_.push_back({static_cast<std::int64_t>(e[i].input_event_sec) * 1'000'000'000 +
                                 static_cast<std::int64_t>(e[i].input_event_usec) * 1000,
                             e[i].type, e[i].code, e[i].value});
        }
      }
      arrived_.notify_all();
    }
  }

  Node node_;
  int stop_;
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Event> events_;
  std::thread thread_;
};

bool chord_start(const Event& e) { return e.type == EV_KEY && e.code == KEY_LEFTCTRL && e.value == 1; }
bool chord_end(const Event& e) { return e.type == EV_KEY && e.code == KEY_LEFTCTRL && e.value == 0; }
bool scroll(const Event& e) {
  return e.type == EV_REL && (e.code == REL_WHEEL || e.code == REL_WHEEL_HI_RES || e.code == REL_HWHEEL ||
                              e.code == REL_HWHEEL_HI_RES);
}

// The hand: press, hold, release, pause; or turn, pause. The same seed
// gives every run the same schedule.
struct Schedule {
  int taps;
  std::vector<std::chrono::milliseconds> holds, pauses;
  explicit Schedule(int n) : taps(n) {
    std::mt19937 random(59);
    std::uniform_int_distribution<int> hold(20, 40), pause(50, 100);
    for (int i = 0; i < n; ++i) {
      holds.emplace_back(hold(random));
      pauses.emplace_back(pause(random));
    }
  }
};

// One run's figures: milliseconds per tap (none when the tap was lost).
struct Run {
  std::vector<std::optional<double>> first, last;
  double cpu_s = 0;
  std::string threads;

  std::size_t lost() const {
    return static_cast<std::size_t>(std::ranges::count_if(first, [](const auto& x) { return !x; }));
  }
};

std::vector<double> taken(const std::vector<std::optional<double>>& v) {
  std::vector<double> out;
  for (const auto& x : v)
    if (x) out.push_back(*x);
  std::ranges::sort(out);
  return out;
}

// Nearest rank; none of an empty list.
std::optional<double> quantile(const std::vector<double>& sorted, double q) {
  if (sorted.empty()) return std::nullopt;
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// For each stamp, the first event matching `match` from it up to the next
// stamp (or the end), in ms after the stamp.
std::vector<std::optional<double>> latencies(const std::vector<std::int64_t>& stamps, const std::vector<Event>& events,
                                             const std::function<bool(const Event&)>& match) {
  std::vector<std::optional<double>> out;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    const std::int64_t end = i + 1 < stamps.size() ? stamps[i + 1] : INT64_MAX;
    const auto it = std::ranges::find_if(events, [&](const Event& e) { return match(e) && e.ns >= stamps[i] && e.ns < end; });
    if (it == events.end()) {
      out.emplace_back();
    } else {
      out.emplace_back(static_cast<double>(it->ns - stamps[i]) / 1e6);
    }
  }
  return out;
}

// Taps `cid` (or turns the thumb wheel) on the schedule, waiting through
// `child` so that its output is read meanwhile.
Run run_taps(bench::Child& child, Recorder& out, em::HidppDevice& device, std::optional<std::uint16_t> cid,
             const Schedule& schedule) {
  std::vector<std::int64_t> stamps;
  const auto cpu0 = bench::cpu_seconds(child.pid());
  const auto threads0 = bench::thread_times(child.pid());
  int sign = 1;
  for (int i = 0; i < schedule.taps; ++i) {
    stamps.push_back(monotonic_ns());
    if (cid) {
      device.press(*cid);
      child.idle(schedule.holds[static_cast<std::size_t>(i)]);
      device.release(*cid);
    } else {
      device.turn_thumbwheel(static_cast<std::int16_t>(sign * kTurn));
      sign = -sign;
    }
    child.idle(schedule.pauses[static_cast<std::size_t>(i)]);
  }
  const auto done = cid ? chord_end : scroll;
  out.wait_for([&](const Event& e) { return e.ns >= stamps.front() && done(e); },
               static_cast<std::size_t>(schedule.taps), 5s);
  Run run;
  run.cpu_s = bench::cpu_seconds(child.pid()).value_or(0) - cpu0.value_or(0);
  run.threads = bench::cpu_spent(threads0, bench::thread_times(child.pid()));
  const auto events = out.events();
  run.first = latencies(stamps, events, cid ? chord_start : scroll);
  if (cid) run.last = latencies(stamps, events, chord_end);
  return run;
}

std::string ms(std::optional<double> v) { return v ? fmt::format("{:.2f} ms", *v) : std::string("-"); }
std::string ratio(std::optional<double> a, std::optional<double> b) {
  return a && b && *b > 0 ? fmt::format("{:.1f}x", *a / *b) : std::string("-");
}

void report_latency(const std::string& what, const std::vector<std::optional<double>>& agent,
                    const std::vector<std::optional<double>>& floor) {
  const auto a = taken(agent), f = taken(floor);
  std::string ratios, agent_ms, floor_ms;
  struct Rank {
    const char* name;
    double q;
  };
  for (const auto& [name, q] : {Rank{"p50", 0.5}, Rank{"p90", 0.9}, Rank{"p99", 0.99}, Rank{"max", 1.0}}) {
    const auto sep = ratios.empty() ? "" : ", ";
    ratios += fmt::format("{}{} {}", sep, name, ratio(quantile(a, q), quantile(f, q)));
    agent_ms += fmt::format("{}{} {}", sep, name, ms(quantile(a, q)));
    floor_ms += fmt::format("{}{} {}", sep, name, ms(quantile(f, q)));
  }
  print(fmt::format("{}: agent/floor {}", what, ratios));
  print(fmt::format("  (TCG-inflated) agent {}; floor {}", agent_ms, floor_ms));
}

// A floor whose reports cross `threads` threads (`how`), against the plain
// floor and against the agent: p50, p99 and CPU.
void report_design(const Run& agent, const Run& floor, const Run& design, const std::string& name,
                   const std::string& how) {
  const auto a = taken(agent.first), f = taken(floor.first), d = taken(design.first);
  print(fmt::format("  the floor crossing {}: its own cost {}/floor p50 {}, p99 {}, CPU {}; agent/{} p50 {}, p99 {}, "
                    "CPU {}; lost {}",
                    how, name, ratio(quantile(d, 0.5), quantile(f, 0.5)), ratio(quantile(d, 0.99), quantile(f, 0.99)),
                    ratio(design.cpu_s, floor.cpu_s), name, ratio(quantile(a, 0.5), quantile(d, 0.5)),
                    ratio(quantile(a, 0.99), quantile(d, 0.99)), ratio(agent.cpu_s, design.cpu_s), design.lost()));
}

// The agent's threads a press crosses, and a turn.
constexpr int kPressThreads = 3;
constexpr int kTurnThreads = 2;

// The plain floor; the floor crossing the agent's threads through queues
// (floor-N); and the same with the watcher's hop on an io_context, as the
// agent's watcher runtime is (floor-Nrt).
struct Floors {
  Run plain, design, runtime;
};

void report_designs(const Run& agent, const Floors& floors, int threads) {
  report_design(agent, floors.plain, floors.design, fmt::format("floor-{}", threads),
                fmt::format("{} threads, as the agent does", threads));
  report_design(agent, floors.plain, floors.runtime, fmt::format("floor-{}rt", threads),
                fmt::format("{} threads, the watcher's an io_context", threads));
}

void report(const std::string& what, const Run& agent, const Floors& floors, int taps) {
  const Run& floor = floors.plain;
  print(fmt::format("{} ({} taps each):", what, taps));
  report_latency("  press -> key-down", agent.first, floor.first);
  if (!agent.last.empty()) report_latency("  press -> key-up (chord done)", agent.last, floor.last);
  print(fmt::format("  lost: agent {}, floor {}", agent.lost(), floor.lost()));
  print(fmt::format("  CPU over the taps: agent/floor {} (TCG-inflated: agent {:.2f} s, floor {:.2f} s)",
                    ratio(agent.cpu_s, floor.cpu_s), agent.cpu_s, floor.cpu_s));
  print("  agent's threads over the taps: " + agent.threads);
  report_designs(agent, floors, kPressThreads);
}

void report_turns(const std::string& what, const Run& agent, const Floors& floors, int turns) {
  const Run& floor = floors.plain;
  print(fmt::format("{} ({} turns each):", what, turns));
  report_latency("  turn -> first scroll event", agent.first, floor.first);
  print(fmt::format("  lost: agent {}, floor {}", agent.lost(), floor.lost()));
  print(fmt::format("  CPU over the turns: agent/floor {} (TCG-inflated: agent {:.2f} s, floor {:.2f} s)",
                    ratio(agent.cpu_s, floor.cpu_s), agent.cpu_s, floor.cpu_s));
  print("  agent's threads over the turns: " + agent.threads);
  report_designs(agent, floors, kTurnThreads);
}

// The hidraw node the kernel made for a uhid device of this product.
std::optional<std::string> hidraw_node(std::uint16_t bus, std::uint16_t product) {
  const auto id = fmt::format("HID_ID={:04X}:{:08X}:{:08X}", bus, 0x046D, product);
  const auto deadline = Clock::now() + kStepLimit;
  while (Clock::now() < deadline) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/class/hidraw", ec)) {
      std::ifstream uevent(entry.path() / "device" / "uevent");
      for (std::string line; std::getline(uevent, line);) {
        const auto node = "/dev/" + entry.path().filename().string();
        if (line == id && ::access(node.c_str(), R_OK | W_OK) == 0) return node;
      }
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// A few taps, then a pause before the measured ones.
void warm_up(bench::Child& child, em::HidppDevice& device, std::uint16_t cid) {
  for (int i = 0; i < kWarmUpTaps; ++i) {
    device.press(cid);
    child.idle(30ms);
    device.release(cid);
    child.idle(70ms);
  }
  child.idle(kSettle);
}

// The floor on `node`, diverting `what` (a control id in hex, or
// "thumbwheel"), its reports crossing `threads` threads, the second an
// io_context with `runtime`; none when it did not get ready.
std::unique_ptr<bench::Child> start_floor(const std::string& node, const std::string& what, int threads, bool runtime) {
  const auto bin = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "vmfloor";
  std::vector<std::string> argv{bin.string(), node, what, std::to_string(threads)};
  if (runtime) argv.emplace_back("runtime");
  auto floor = std::make_unique<bench::Child>(kit::Process::spawn(argv));
  if (!floor->wait_log("ready") || !wait_for_action_device(kStepLimit, kFloorName)) return nullptr;
  return floor;
}

// The floors' runs on `node`: a press of `cid`, or a turn without one.
std::optional<Floors> run_floors(const std::string& node, em::HidppDevice& device, std::optional<std::uint16_t> cid,
                                 const Schedule& schedule) {
  Floors floors;
  for (Run* run : {&floors.plain, &floors.design, &floors.runtime}) {
    const int threads = run == &floors.plain ? 1 : cid ? kPressThreads : kTurnThreads;
    auto floor = start_floor(node, cid ? fmt::format("{:04x}", *cid) : std::string("thumbwheel"), threads,
                             run == &floors.runtime);
    if (!floor) {
      print("the floor did not get ready");
      return std::nullopt;
    }
    Recorder out(kFloorName);
    if (!out.ok()) {
      print("the floor's device did not open");
      return std::nullopt;
    }
    if (cid) warm_up(*floor, device, *cid);
    *run = run_taps(*floor, out, device, cid, schedule);
  }
  return floors;
}

// The agent armed on the device, with its action device made (a first
// press makes it) and open; none when a step did not come.
struct ArmedAgent {
  std::unique_ptr<bench::Agent> agent;
  std::unique_ptr<Recorder> out;
};
std::optional<ArmedAgent> arm_agent(const std::string& bin, std::string_view config, std::string_view armed,
                                    em::HidppDevice& device, std::uint16_t cid) {
  ArmedAgent a{std::make_unique<bench::Agent>(bin, config, "info"), nullptr};
  if (!a.agent->wait_log("quillfen-agent started") || !a.agent->wait_log(armed)) {
    print("the agent did not start or never armed the device:\n" + a.agent->log());
    return std::nullopt;
  }
  device.press(cid);
  device.release(cid);
  if (!wait_for_action_device(kStepLimit)) {
    print("the agent made no action device:\n" + a.agent->log());
    return std::nullopt;
  }
  a.out = std::make_unique<Recorder>(action_device_name);
  if (!a.out->ok()) {
    print("the agent's action device did not open");
    return std::nullopt;
  }
  return a;
}

bool mouse(const std::string& bin, const Schedule& schedule) {
  auto spec = em::presets::mouse();
  spec.name = "Emulated USB Mouse";
  spec.product_id = kMouseProduct;
  spec.transports = 0x0008;
  auto device = em::HidppDevice::direct(spec);
  std::string error;
  auto port = UhidPort::serve(device, &error);
  // The mouse's own pointer, as a USB mouse has one beside its HID++ node.
  FakeInput pointer(FakeInput::Shape{});
  if (!port || !pointer.ok()) {
    print("the emulated mouse was not made: " + error);
    return false;
  }

  Run agent_taps, agent_turns;
  std::vector<std::string> idle;
  {
    auto armed = arm_agent(bin, kMouseConfig, "control capture active index=255 ", *device, kGestureCid);
    if (!armed) return false;
    auto& agent = *armed->agent;
    warm_up(agent, *device, kGestureCid);
    agent_taps = run_taps(agent, *armed->out, *device, kGestureCid, schedule);
    agent_turns = run_taps(agent, *armed->out, *device, std::nullopt, schedule);

    agent.idle(kSettle);
    const auto threads0 = bench::thread_times(agent.pid());
    const auto cpu0 = bench::cpu_seconds(agent.pid());
    agent.idle(kIdleWindow);
    const auto threads1 = bench::thread_times(agent.pid());
    const auto cpu1 = bench::cpu_seconds(agent.pid());
    idle = {fmt::format("agent idle with the mouse attached, untouched for {:.0f} s:", bench::seconds(kIdleWindow)),
            "  wakeups " + bench::wakeup_rates(threads0, threads1, kIdleWindow),
            fmt::format("  CPU {:.2f} ms/s (utime+stime, TCG-inflated); by thread {}",
                        1000 * (cpu1.value_or(0) - cpu0.value_or(0)) / bench::seconds(kIdleWindow),
                        bench::cpu_rates(threads0, threads1, kIdleWindow))};
  }

  const auto node = hidraw_node(em::kBusUsb, kMouseProduct);
  if (!node) {
    print("the mouse's hidraw node was not found");
    return false;
  }
  const auto floor_taps = run_floors(*node, *device, kGestureCid, schedule);
  const auto floor_turns = floor_taps ? run_floors(*node, *device, std::nullopt, schedule) : std::nullopt;
  if (!floor_turns) return false;
  report("mouse gesture button bound to Ctrl+Shift+K", agent_taps, *floor_taps, schedule.taps);
  report_turns("mouse thumb wheel bound to scrolling", agent_turns, *floor_turns, schedule.taps);
  for (const auto& line : idle) print(line);
  return true;
}

bool keyboard(const std::string& bin, const Schedule& schedule) {
  auto spec = em::presets::keyboard();
  spec.name = "Emulated USB Keyboard";
  spec.product_id = kKeyboardProduct;
  spec.transports = 0x0008;
  spec.controls.push_back({.cid = kMissionControlKey, .task = 0x0090, .flags = em::kDivertable});
  auto device = em::HidppDevice::direct(spec);
  std::string error;
  auto port = UhidPort::serve(device, &error);
  if (!port) {
    print("the emulated keyboard was not made: " + error);
    return false;
  }
  Run agent_taps;
  {
    auto armed = arm_agent(bin, kKeyboardConfig, "keyboard key capture active", *device, kMissionControlKey);
    if (!armed) return false;
    warm_up(*armed->agent, *device, kMissionControlKey);
    agent_taps = run_taps(*armed->agent, *armed->out, *device, kMissionControlKey, schedule);
  }
  const auto node = hidraw_node(em::kBusUsb, kKeyboardProduct);
  if (!node) {
    print("the keyboard's hidraw node was not found");
    return false;
  }
  const auto floor_taps = run_floors(*node, *device, kMissionControlKey, schedule);
  if (!floor_taps) return false;
  report("keyboard key (Mission Control) bound to Ctrl+Shift+K", agent_taps, *floor_taps, schedule.taps);
  return true;
}

int run() {
  const char* bin = std::getenv("QUILLFEN_VM_AGENT");
  if (!bin || ::access(bin, X_OK) != 0) {
    print("QUILLFEN_VM_AGENT is not an executable agent (tests/vm/run sets it)");
    return 1;
  }
  if (!has_uinput()) {
    print("no uinput");
    return 1;
  }
  const char* taps = std::getenv("QUILLFEN_VM_TAPS");
  const Schedule schedule(taps && std::atoi(taps) > 0 ? std::atoi(taps) : kDefaultTaps);
  print(fmt::format("a press to the application, the agent against the floor in one boot: {} taps per run, each "
                    "held 20-40 ms, 50-100 ms apart; figures are agent/floor",
                    schedule.taps));
  bool ok = mouse(bin, schedule);
  ok = keyboard(bin, schedule) && ok;
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace quillfen::testkit

int main() { return quillfen::testkit::run(); }

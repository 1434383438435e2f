// The shipped agent on the real kernel, measured: first with nothing
// attached, then with an emulated Bolt receiver whose paired mouse is served
// through uhid (and the mouse's uinput pointer for the input hook).
//
// - Idle wakeups per second, in all and per thread name, over a window that
//   lies between two of the inventory's recovery passes.
// - HID++ requests the idle mouse receives per 30 s, over two recovery passes.
// - Spawn to the mouse's first HID++ request, with the default configuration
//   (whose autostart reconcile runs systemd-analyze and systemctl) and with
//   launch_at_login = false.
// - Beside the kernel's own drivers, for a Lightspeed receiver's mouse and a
//   Bluetooth mouse configured as a user would: the requests of the agent and
//   of the kernel over a minute from the start (the kernel's carry software
//   id 1, and come as SET_REPORT), the wheel-mode writes of each, and the
//   agent's lifecycle passes over 20 s from its first apply.
//
// Run by `QUILLFEN_VM_MODE=bench tests/vm/run <build dir>` (make bench), which
// ships QUILLFEN_VM_AGENT. Each wait is for the agent's log or the emulator,
// and bounded; the measurement windows are fixed.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kit/emulator/emulator.hpp"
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
using bench::seconds;
using bench::thread_times;
using bench::wakeup_rates;
constexpr auto kWakeWindow = 20s;
// After a recovery pass starts, time for its requests before a quiet window.
constexpr auto kPassSettle = 5s;
// Logged as each inventory pass starts.
constexpr std::string_view kPassLine = "HID++ candidate interfaces";
// A pass this long after the one before came from the recovery timer (a
// new device's confirming passes come 2 s apart).
constexpr auto kRecoveryGap = 25s;
constexpr int kMaxStartPasses = 20;
constexpr int kStartRuns = 5;
constexpr std::uint8_t kMouseIndex = 1;
constexpr std::string_view kNoAutostart = "schema_version = 7\n[app_settings]\nlaunch_at_login = false\n";
constexpr auto kBesideWindow = 60s;
constexpr auto kBesidePassWindow = 20s;
constexpr std::string_view kLifecyclePass = "HID++ lifecycle event — reconciling inventory";
constexpr std::string_view kBesideConfig =
    "schema_version = 7\n"
    "[devices.'serial:EMUMOUSE0001']\n"
    "dpi = 1600\n"
    "smartshift = { mode = 'ratchet', auto_disengage = 12, tunable_torque = 40 }\n"
    "invert_scroll = true\n"
    "[devices.'serial:EMUMOUSE0001'.bindings]\n"
    "GestureButton = { CustomShortcut = 'Ctrl+Shift+K' }\n";

// The agent with the inventory's passes logged, so that a window can lie
// between two of them.
class Agent : public bench::Agent {
 public:
  Agent(const std::string& bin, std::optional<std::string_view> config)
      : bench::Agent(bin, config,
                     "info,quillfen_device::inventory=debug,quillfen_hook::linux=debug,"
                     "quillfen_agent_core::watchers::inventory=debug") {}

  // When the next inventory pass (after the last one seen) was logged.
  std::optional<Clock::time_point> next_pass() {
    if (!wait_log(kPassLine, pass_from_)) return std::nullopt;
    pass_from_ = log().find(kPassLine, pass_from_) + kPassLine.size();
    return Clock::now();
  }

  // The first pass the recovery timer started.
  std::optional<Clock::time_point> first_recovery_pass() {
    auto last = next_pass();
    for (int i = 0; last && i < kMaxStartPasses; ++i) {
      auto pass = next_pass();
      if (pass && *pass - *last >= kRecoveryGap) return pass;
      last = pass;
    }
    return std::nullopt;
  }

 private:
  std::size_t pass_from_ = 0;
};

// Wakeups between two recovery passes, once the first has done its work.
bool measure_quiet_wakeups(Agent& agent, const std::string& what) {
  if (!agent.first_recovery_pass()) {
    print("idle wakeups (" + what + "): no recovery pass was logged");
    return false;
  }
  agent.idle(kPassSettle);
  const auto before = thread_times(agent.pid());
  agent.idle(kWakeWindow);
  print(fmt::format("idle wakeups ({}): {} over {:.0f} s between recovery passes; goal at most 2/s", what,
                    wakeup_rates(before, thread_times(agent.pid()), kWakeWindow), seconds(kWakeWindow)));
  return true;
}

std::size_t requests(const UhidPort& port, bool to_mouse) {
  const auto all = port.received();
  return static_cast<std::size_t>(std::ranges::count_if(
      all, [&](const em::Report& r) { return r.size() > 1 && (r[1] == kMouseIndex) == to_mouse; }));
}

// The requests in [from, to), by device index, then the feature index and
// function (HID++ 2.0) or the sub-id and register (1.0): "01/00/01 x2,
// ff/81/02 x4".
std::string request_kinds(const UhidPort& port, std::size_t from, std::size_t to) {
  const auto all = port.received();
  std::map<std::string, int> kinds;
  for (std::size_t i = from; i < std::min(to, all.size()); ++i) {
    const auto& r = all[i];
    if (r.size() > 3) ++kinds[fmt::format("{:02x}/{:02x}/{:02x}", r[1], r[2], r[2] >= 0x80 ? r[3] : r[3] >> 4)];
  }
  std::string out;
  for (const auto& [kind, n] : kinds) out += fmt::format("{}{} x{}", out.empty() ? "" : ", ", kind, n);
  return out.empty() ? "none" : out;
}

bool idle_without_devices(const std::string& bin) {
  Agent agent(bin, kNoAutostart);
  if (!agent.wait_log("quillfen-agent started")) {
    print("idle wakeups (no device): the agent did not start");
    return false;
  }
  return measure_quiet_wakeups(agent, "no device");
}

bool idle_with_mouse(const std::string& bin, const UhidPort& port, const FakeInput& pointer) {
  Agent agent(bin, kNoAutostart);
  if (!agent.wait_log("quillfen-agent started") || !agent.wait_log("hook started on " + pointer.node())) {
    print("idle mouse: the agent did not start or never grabbed the pointer");
    return false;
  }
  if (!measure_quiet_wakeups(agent, "mouse")) return false;
  // From the start of one recovery pass to the start of the one two later:
  // two whole passes and the idle time between them.
  const auto first = agent.next_pass();
  const auto mouse0 = requests(port, true), receiver0 = requests(port, false);
  const auto all0 = port.received().size();
  const auto slices0 = thread_times(agent.pid());
  agent.next_pass();
  const auto third = agent.next_pass();
  const auto mouse1 = requests(port, true), receiver1 = requests(port, false);
  const auto all1 = port.received().size();
  const auto slices1 = thread_times(agent.pid());
  if (!first || !third) {
    print("idle mouse requests: the recovery passes stopped");
    return false;
  }
  const double per30 = 30 / seconds(*third - *first);
  print(fmt::format("idle mouse HID++ requests: {:.1f} per 30 s (receiver {:.1f}) over two recovery passes "
                    "({:.0f} s); goal at most 2, before the change about 30",
                    static_cast<double>(mouse1 - mouse0) * per30, static_cast<double>(receiver1 - receiver0) * per30,
                    seconds(*third - *first)));
  print("requests over the two passes (index/feature/function): " + request_kinds(port, all0, all1));
  print(fmt::format("idle wakeups (mouse, recovery passes included): {}",
                    wakeup_rates(slices0, slices1, *third - *first)));
  return true;
}

// Milliseconds from spawn to the mouse's first request; none when it never came.
std::optional<double> first_request_ms(const std::string& bin, const UhidPort& port,
                                       std::optional<std::string_view> config, std::string* autostart_line) {
  const auto before = requests(port, true);
  Agent agent(bin, config);
  if (!port.wait_until([&] { return requests(port, true) > before; }, kStepLimit)) return std::nullopt;
  const double ms = 1000 * seconds(Clock::now() - agent.spawned_at());
  if (autostart_line && autostart_line->empty()) {
    // What the reconcile's commands said, to show they really ran.
    agent.wait_log("quillfen-agent started");
    const auto at = agent.log().find("systemctl");
    if (at != std::string::npos) {
      const auto begin = agent.log().rfind('\n', at) + 1;
      *autostart_line = agent.log().substr(begin, agent.log().find('\n', at) - begin);
    }
  }
  return ms;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v[v.size() / 2];
}

bool start_up(const std::string& bin, const UhidPort& port) {
  std::vector<double> with_default, without;
  std::string autostart_line;
  // Alternated, so both see the same drift of the machine.
  for (int i = 0; i < kStartRuns; ++i) {
    const auto d = first_request_ms(bin, port, std::nullopt, &autostart_line);
    const auto n = first_request_ms(bin, port, kNoAutostart, nullptr);
    if (!d || !n) {
      print("first HID++ request: the mouse received none");
      return false;
    }
    with_default.push_back(*d);
    without.push_back(*n);
  }
  const double a = median(with_default), b = median(without);
  print(fmt::format("first HID++ request after spawn: {:.0f} ms with the default config, {:.0f} ms with "
                    "launch_at_login = false: {:.2f}x (median of {}); goal at most 1.2x",
                    a, b, a / b, kStartRuns));
  print("autostart reconcile: " + (autostart_line.empty() ? std::string("no systemctl line logged") : autostart_line));
  return true;
}

std::size_t occurrences(const std::string& text, std::string_view what, std::size_t from, std::size_t to) {
  std::size_t n = 0;
  for (auto at = text.find(what, from); at != std::string::npos && at < to; at = text.find(what, at + what.size())) ++n;
  return n;
}

bool beside_kernel(const std::string& bin, bool lightspeed) {
  const std::string what = lightspeed ? "Lightspeed receiver's mouse" : "Bluetooth mouse";
  std::shared_ptr<em::Model> model;
  std::shared_ptr<em::HidppDevice> mouse;
  if (lightspeed) {
    auto receiver = em::Receiver::lightspeed(0xC539);
    mouse = receiver->pair(kMouseIndex, em::presets::mouse());
    model = receiver;
  } else {
    auto spec = em::presets::bluetooth_mouse();
    spec.product_id = 0xB023;
    mouse = em::HidppDevice::direct(spec);
    model = mouse;
  }
  const std::uint8_t index = lightspeed ? kMouseIndex : 0xFF;
  const auto wheel = mouse->feature_index(em::feature::kHiResWheel);
  std::string error;
  auto port = UhidPort::serve(model, &error);
  if (!port || !wheel) {
    print("beside the kernel (" + what + "): the mouse was not served: " + error);
    return false;
  }
  Agent agent(bin, kBesideConfig);
  const auto armed = fmt::format("control capture active index={} ", index);
  if (!agent.wait_log("quillfen-agent started") || !agent.wait_log(armed)) {
    print("beside the kernel (" + what + "): the agent did not start or never armed the mouse");
    return false;
  }
  const auto applied = Clock::now();
  const auto applied_mark = agent.log_mark();
  const auto until = [](Clock::time_point end) { return std::max(Clock::duration::zero(), end - Clock::now()); };
  agent.idle(until(applied + kBesidePassWindow));
  const auto pass_mark = agent.log_mark();
  agent.idle(until(agent.spawned_at() + kBesideWindow));
  const auto window = seconds(Clock::now() - agent.spawned_at());

  const auto is_v20 = [](const em::Report& r) { return r.size() > 3 && (r[0] == 0x10 || r[0] == 0x11) && r[2] < 0x80; };
  const auto wheel_writes = [&](const std::vector<em::Report>& all) {
    return std::ranges::count_if(
        all, [&](const em::Report& r) { return is_v20(r) && r[1] == index && r[2] == *wheel && (r[3] >> 4) == 2; });
  };
  const auto agent_requests = port->received();
  const auto kernel_requests = port->kernel_requests();
  const auto own_id_one = std::ranges::count_if(agent_requests, [&](const em::Report& r) { return is_v20(r) && (r[3] & 0x0F) == 1; });
  const auto per_minute = [&](std::size_t n) { return static_cast<double>(n) * 60 / window; };
  const auto mode = mouse->wheel_mode();
  print(fmt::format("beside the kernel ({}): {:.0f} requests per minute by the kernel, {:.0f} by the agent ({} of {} "
                    "with software id 1) over {:.0f} s from the start",
                    what, per_minute(kernel_requests.size()), per_minute(agent_requests.size()), own_id_one,
                    agent_requests.size(), window));
  print(fmt::format("beside the kernel ({}): wheel-mode writes: {} by the kernel, {} by the agent; the wheel ends {}",
                    what, wheel_writes(kernel_requests), wheel_writes(agent_requests),
                    mode.inverted ? "inverted, as configured" : "not inverted"));
  print(fmt::format("beside the kernel ({}): {} \"{}\" in {:.0f} s from the first apply ({:.1f} s after spawn)", what,
                    occurrences(agent.log(), kLifecyclePass, applied_mark, pass_mark), kLifecyclePass,
                    seconds(kBesidePassWindow), seconds(applied - agent.spawned_at())));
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
  bool ok = idle_without_devices(bin);

  auto bolt = em::Receiver::bolt();
  bolt->pair(1, em::presets::mouse());
  std::string error;
  auto port = UhidPort::serve(bolt, &error);
  FakeInput pointer(FakeInput::Shape{});
  if (!port || !pointer.ok()) {
    print("the emulated mouse was not made: " + error);
    return 1;
  }
  ok = idle_with_mouse(bin, *port, pointer) && ok;
  ok = start_up(bin, *port) && ok;
  port.reset();
  ok = beside_kernel(bin, true) && ok;
  ok = beside_kernel(bin, false) && ok;
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace quillfen::testkit

int main() { return quillfen::testkit::run(); }

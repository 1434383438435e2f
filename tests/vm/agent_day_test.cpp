// A user's day with the shipped agent binary on the real kernel: an emulated
// Bolt receiver with a mouse and a keyboard, a wired mouse and a Litra light,
// served through uhid; a uinput Logitech mouse for the input hook; a private system bus with
// a scripted logind. The agent starts and writes every configured setting,
// the machine sleeps and wakes, the configuration is reloaded over the
// socket, the receiver is pulled out and put back, the mouse sleeps and
// wakes with its firmware defaults, and SIGTERM ends it all.
// Each step waits for what the agent does (its log, the emulator's state,
// the uinput output) and names itself when it fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/hid/route.hpp"
#include "device/inventory/snapshot.hpp"
#include "ipc/client.hpp"
#include "ipc/request.hpp"
#include "ipc/response.hpp"
#include "kit/agent_socket.hpp"
#include "kit/child.hpp"
#include "kit/dbus/logind.hpp"
#include "kit/dbus/private_bus.hpp"
#include "kit/emulator/emulator.hpp"
#include "kit/env.hpp"
#include "kit/fs.hpp"
#include "vm/action_node.hpp"
#include "vm/agent_run.hpp"
#include "vm/fake_input.hpp"
#include "vm/uhid_port.hpp"

namespace quillfen::testkit {
namespace {

namespace em = kit::emulator;
using namespace std::chrono_literals;
using core::hid::route::DeviceRoute;
using ipc::AgentRequest;
using ipc::AgentResponse;

// Every wait is bounded by this: the VM emulates its CPU in software.
constexpr auto kStepLimit = 60s;
constexpr std::uint16_t kGestureCid = 0x00C3;
constexpr const char* kVirtualMouse = "Quillfen virtual mouse";

// What the configuration asks of each device. The reload changes what a
// reload writes (the wheel's inversion, Fn-lock, the light) and the DPI,
// which only the next connection writes.
struct Wanted {
  std::uint16_t mouse_dpi;
  std::uint16_t wired_dpi;
  bool mouse_inverted;
  bool keyboard_fn_lock;
  std::uint16_t light_kelvin;
};
constexpr Wanted kMorning{1600, 3200, true, false, 5000};
constexpr Wanted kAfterReload{2400, 3200, false, true, 6000};
constexpr em::SmartShiftState kSmartShift{2, 12, 40};  // ratchet, disengage at 12, torque 40
constexpr em::WheelMode mouse_wheel(const Wanted& w) { return {false, true, w.mouse_inverted}; }  // high resolution
constexpr em::WheelMode kWiredWheel{false, true, false};

std::string config_text(const Wanted& w, bool smooth_scroll) {
  return fmt::format(
      "schema_version = 7\n"
      "[app_settings]\n"
      "smooth_scroll = {}\n"
      "[devices.'serial:EMUMOUSE0001']\n"
      "dpi = {}\n"
      "smartshift = {{ mode = 'ratchet', auto_disengage = 12, tunable_torque = 40 }}\n"
      "scroll_resolution = 'high'\n"
      "invert_scroll = {}\n"
      "[devices.'serial:EMUMOUSE0001'.bindings]\n"
      "GestureButton = {{ CustomShortcut = 'Ctrl+Shift+K' }}\n"
      "[devices.'serial:EMUKEYS00001']\n"
      "fn_lock = {}\n"
      "[devices.'serial:EMUWIRED0001']\n"
      "dpi = {}\n"
      "scroll_resolution = 'high'\n"
      "[devices.'serial:EMULITRA0001']\n"
      "light = {{ enabled = true, brightness_percent = 60, temperature_kelvin = {} }}\n",
      smooth_scroll, w.mouse_dpi, w.mouse_inverted, w.keyboard_fn_lock, w.wired_dpi, w.light_kelvin);
}

std::string describe(const em::WheelMode& m) {
  return fmt::format("{{diverted {}, high {}, inverted {}}}", m.diverted, m.high_resolution, m.inverted);
}
std::string describe(const em::SmartShiftState& s) {
  return fmt::format("{{mode {}, auto_disengage {}, torque {}}}", s.mode, s.auto_disengage, s.tunable_torque);
}

// Events from `fd` until `done` holds for all that came, or `limit` passes.
std::vector<Ev> read_until(int fd, const std::function<bool(const std::vector<Ev>&)>& done,
                           std::chrono::milliseconds limit) {
  std::vector<Ev> out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    input_event e[16];
    const ssize_t n = ::read(fd, e, sizeof e);
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i)
      out.push_back({e[i].type, e[i].code, e[i].value});
  }
  return out;
}

bool has_rel(const std::vector<Ev>& events, std::uint16_t code) {
  return std::ranges::any_of(events, [&](const Ev& e) { return e.type == EV_REL && e.code == code; });
}

// The agent as a process, with its socket, its log and the devices it drives.
class Day {
 public:
  explicit Day(const char* agent_bin)
      : bolt_(em::Receiver::bolt()),
        mouse_(bolt_->pair(1, em::presets::mouse())),
        keyboard_(bolt_->pair(2, em::presets::keyboard())),
        wired_(em::HidppDevice::direct(em::presets::wired_mouse())),
        light_(em::Litra::glow()),
        bus_(kit::dbus::PrivateBus::Options{.as_session = false, .as_system = true}),
        logind_(bus_.address()),
        pointer_(FakeInput::Shape{}),
        agent_bin_(agent_bin) {}

  bool serve_devices(std::string* error) {
    bolt_port_ = UhidPort::serve(bolt_, error);
    wired_port_ = UhidPort::serve(wired_, error);
    light_port_ = UhidPort::serve(light_, error);
    return bolt_port_ && wired_port_ && light_port_;
  }

  void write_config(const Wanted& w, bool smooth_scroll) {
    kit::make_dirs(home_.config_home() + "/quillfen", 0700);
    kit::write_file(home_.config_home() + "/quillfen/config.toml", config_text(w, smooth_scroll));
  }

  void start_agent() {
    agent_.emplace(kit::Process::spawn(
        {agent_bin_},
        {{"NO_COLOR", "1"},
         {"QUILLFEN_LOG",
          "info,quillfen_hook::linux=debug,quillfen_agent_core::hardware=debug,"
          "quillfen_agent_core::watchers::inventory=debug"},
         {"DISPLAY", std::nullopt},
         {"WAYLAND_DISPLAY", std::nullopt},
         {"XDG_SESSION_TYPE", std::nullopt},
         {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
         {"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()}}));
  }

  // The agent's standard error so far, for failure messages.
  std::string log() const { return agent_ ? log_tail(*agent_) : std::string(); }

  bool wait_log(std::string_view text, std::size_t from = 0) { return agent_->wait_for_stderr(text, kStepLimit, from); }

  // Until `text` has appeared `count` times after `from`.
  bool wait_log_count(std::string_view text, std::size_t count, std::size_t from = 0) {
    for (std::size_t seen = 0; seen < count; ++seen) {
      if (!agent_->wait_for_stderr(text, kStepLimit, from)) return false;
      const auto at = agent_->err().find(text, from);
      if (at == std::string::npos) return false;
      from = at + text.size();
    }
    return true;
  }
  // Until `count` lines in all hold `written` or `superseded`: the two ways
  // a write of one setting ends, as passes close together may supersede
  // each other's writes.
  bool wait_log_ends(std::string_view written, std::string_view superseded, std::size_t count) {
    const auto occurrences = [this](std::string_view text) {
      std::size_t n = 0;
      for (auto at = agent_->err().find(text); at != std::string::npos; at = agent_->err().find(text, at + 1)) ++n;
      return n;
    };
    const auto until = std::chrono::steady_clock::now() + kStepLimit;
    for (;;) {
      if (occurrences(written) + occurrences(superseded) >= count) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      // Reads on until the next written line, or a short while for a superseded one.
      agent_->wait_for_stderr(written, 200ms, agent_->err().size());
    }
  }
  std::size_t log_mark() const { return agent_->err().size(); }

  // One request over the agent's socket, on a connection of its own.
  std::expected<AgentResponse, ipc::client::ClientError> call(AgentRequest request,
                                                              std::chrono::milliseconds deadline = 30s) {
    return kit::call_agent(std::move(request), deadline);
  }

  // Until the published snapshot satisfies `done`, following each change.
  std::optional<ipc::AgentSnapshot> wait_snapshot(const std::function<bool(const ipc::AgentSnapshot&)>& done) {
    return kit::wait_agent_snapshot(done, kStepLimit);
  }

  // The routes of the three devices, once the agent lists all of them online.
  bool learn_routes() {
    const auto bolt_pid = bolt_->describe().product_id;
    const auto wired_pid = wired_->describe().product_id;
    auto online = [](const device::inventory::ReceiverInfo& r, std::size_t n) {
      return r.devices.size() == n &&
             std::ranges::all_of(r.devices, [](const auto& d) { return d.online; });
    };
    auto snapshot = wait_snapshot([&](const ipc::AgentSnapshot& s) {
      return std::ranges::any_of(s.receivers, [&](const auto& r) { return r.product_id == bolt_pid && online(r, 2); }) &&
             std::ranges::any_of(s.receivers, [&](const auto& r) { return r.product_id == wired_pid && online(r, 1); });
    });
    if (!snapshot) return false;
    for (const auto& r : snapshot->receivers) {
      if (r.product_id == wired_pid) wired_route_ = DeviceRoute{DeviceRoute::Direct{r.vendor_id, r.product_id}};
      if (r.product_id != bolt_pid) continue;
      const core::hid::route::ProbedNode node{r.uid, r.vendor_id, r.product_id};
      for (const auto& d : r.devices) {
        auto route = DeviceRoute::from_hid_device(node, d.slot);
        if (!route) return false;
        if (d.slot == 1) mouse_route_ = *route;
        if (d.slot == 2) keyboard_route_ = *route;
      }
    }
    return mouse_route_ && keyboard_route_ && wired_route_;
  }

  bool bolt_listed(const ipc::AgentSnapshot& s) const {
    const auto pid = bolt_->describe().product_id;
    return std::ranges::any_of(s.receivers, [&](const auto& r) { return r.product_id == pid; });
  }

  // The configured values on the emulated devices, each waited for on its
  // own port; the message names what is missing.
  std::string settings_missing(const Wanted& w) {
    std::string missing;
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    const bool bolt_done = bolt_port_->wait_until(
        [&] {
          return mouse_->dpi() == w.mouse_dpi && mouse_->smartshift() == kSmartShift &&
                 mouse_->wheel_mode() == mouse_wheel(w) && keyboard_->fn_lock() == w.keyboard_fn_lock;
        },
        kStepLimit);
    auto left = [&] {
      return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()),
                      0ms);
    };
    const bool wired_done = wired_port_->wait_until(
        [&] { return wired_->dpi() == w.wired_dpi && wired_->wheel_mode() == kWiredWheel; }, left());
    const bool light_done = light_port_->wait_until(
        [&] { return light_->state().on && light_->state().temperature == w.light_kelvin; }, left());
    if (bolt_done && wired_done && light_done) return missing;
    if (mouse_->dpi() != w.mouse_dpi) missing += fmt::format(" mouse DPI {} (wanted {});", mouse_->dpi(), w.mouse_dpi);
    if (mouse_->smartshift() != kSmartShift)
      missing += " mouse SmartShift " + describe(mouse_->smartshift()) + " (wanted " + describe(kSmartShift) + ");";
    if (mouse_->wheel_mode() != mouse_wheel(w))
      missing += " mouse wheel " + describe(mouse_->wheel_mode()) + " (wanted " + describe(mouse_wheel(w)) + ");";
    if (keyboard_->fn_lock() != w.keyboard_fn_lock)
      missing += fmt::format(" keyboard Fn-lock {} (wanted {});", keyboard_->fn_lock(), w.keyboard_fn_lock);
    if (wired_->dpi() != w.wired_dpi) missing += fmt::format(" wired DPI {} (wanted {});", wired_->dpi(), w.wired_dpi);
    if (wired_->wheel_mode() != kWiredWheel)
      missing += " wired wheel " + describe(wired_->wheel_mode()) + " (wanted " + describe(kWiredWheel) + ");";
    if (!light_->state().on || light_->state().temperature != w.light_kelvin)
      missing += fmt::format(" light on {} at {} K (wanted on at {} K);", light_->state().on,
                             light_->state().temperature, w.light_kelvin);
    return missing.empty() ? " (the values came only after the wait)" : missing;
  }

  void forget_settings(bool wired_too) {
    mouse_->forget_settings();
    keyboard_->forget_settings();
    if (wired_too) wired_->forget_settings();
  }

  std::size_t reports_received() const { return bolt_port_->received().size() + wired_port_->received().size(); }

  // Presses the gesture button and reads the chord on the action device.
  bool press_types_chord(Node& action) {
    mouse_->press(kGestureCid);
    mouse_->release(kGestureCid);
    using inject::testing::key;
    const std::vector<Ev> chord{key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_K, 1),
                                key(KEY_K, 0),        key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0)};
    auto events = read_until(action.fd, [&](const std::vector<Ev>& e) { return ends_with(keys_of(e), chord); },
                             kStepLimit);
    return ends_with(keys_of(events), chord);
  }

  // One wheel notch on the grabbed mouse, then a motion marker: what the
  // virtual mouse passed on up to the marker.
  std::vector<Ev> scroll_one_notch(Node& virtual_mouse) {
    pointer_.emit(EV_REL, REL_WHEEL, 1);
    pointer_.syn();
    pointer_.emit(EV_REL, REL_X, 1);
    pointer_.syn();
    return read_until(virtual_mouse.fd, [](const std::vector<Ev>& e) { return has_rel(e, REL_X); }, kStepLimit);
  }

  kit::HomeEnv home_;
  std::shared_ptr<em::Receiver> bolt_;
  std::shared_ptr<em::HidppDevice> mouse_;
  std::shared_ptr<em::HidppDevice> keyboard_;
  std::shared_ptr<em::HidppDevice> wired_;
  std::shared_ptr<em::Litra> light_;
  std::unique_ptr<UhidPort> bolt_port_;
  std::unique_ptr<UhidPort> wired_port_;
  std::unique_ptr<UhidPort> light_port_;
  kit::dbus::PrivateBus bus_;
  kit::dbus::ScriptedLogind logind_;
  FakeInput pointer_;
  std::string agent_bin_;
  std::optional<kit::Process> agent_;
  std::optional<DeviceRoute> mouse_route_, keyboard_route_, wired_route_;
};

bool refused_as_suspended(const std::expected<AgentResponse, ipc::client::ClientError>& answer) {
  if (!answer) return false;
  const auto* dpi = std::get_if<AgentResponse::ReadDpi>(&answer->value);
  if (dpi) return !dpi->result && dpi->result.error().is<core::hid::device_error::DeviceError::DeviceNotFound>();
  const auto* fn = std::get_if<AgentResponse::ReadFnLock>(&answer->value);
  return fn && !fn->result && fn->result.error().is<core::hid::device_error::DeviceError::DeviceNotFound>();
}

TEST(AgentDayVm, SettingsSurviveSleepReloadAndReplugAndSigtermRestoresEverything) {
  const char* agent_bin = std::getenv("QUILLFEN_VM_AGENT");
  if (!agent_bin) GTEST_SKIP() << "QUILLFEN_VM_AGENT not set (tests/vm/run sets it)";
  ASSERT_EQ(::access(agent_bin, X_OK), 0) << agent_bin;
  if (!has_uinput()) GTEST_SKIP() << "no uinput";

  Day day(agent_bin);
  std::string error;
  ASSERT_TRUE(day.serve_devices(&error)) << error;
  ASSERT_TRUE(day.pointer_.ok()) << "the uinput mouse was not made";
  day.write_config(kMorning, false);
  day.start_agent();

  {
    SCOPED_TRACE("step 1: start");
    ASSERT_TRUE(day.wait_log("quillfen-agent started")) << "step 1: the agent did not start" << day.log();
    ASSERT_TRUE(day.wait_log("logind suspend/resume notifications registered"))
        << "step 1: the logind listener never registered on the private system bus" << day.log();
    ASSERT_TRUE(day.wait_log("hook started on " + day.pointer_.node()))
        << "step 1: the input hook never grabbed the uinput mouse" << day.log();
    ASSERT_TRUE(day.learn_routes()) << "step 1: the agent never listed the three devices online" << day.log();
    const auto missing = day.settings_missing(kMorning);
    EXPECT_TRUE(missing.empty()) << "step 1: settings not written at start:" << missing << day.log();

    // Read back through the agent.
    auto dpi = day.call(AgentRequest{AgentRequest::ReadDpi{{*day.mouse_route_}}});
    ASSERT_TRUE(dpi) << "step 1: read_dpi: " << dpi.error().to_string();
    const auto& mouse_dpi = std::get<AgentResponse::ReadDpi>(dpi->value).result;
    ASSERT_TRUE(mouse_dpi) << "step 1: read_dpi of the mouse failed: " << mouse_dpi.error().to_string();
    EXPECT_EQ(mouse_dpi->current, kMorning.mouse_dpi) << "step 1: the mouse's DPI read back";
    auto wired = day.call(AgentRequest{AgentRequest::ReadDpi{{*day.wired_route_}}});
    ASSERT_TRUE(wired) << "step 1: read_dpi: " << wired.error().to_string();
    const auto& wired_dpi = std::get<AgentResponse::ReadDpi>(wired->value).result;
    ASSERT_TRUE(wired_dpi) << "step 1: read_dpi of the wired mouse failed: " << wired_dpi.error().to_string();
    EXPECT_EQ(wired_dpi->current, kMorning.wired_dpi) << "step 1: the wired mouse's DPI read back";
    auto wheel = day.call(AgentRequest{AgentRequest::ReadWheel{{*day.mouse_route_}}});
    ASSERT_TRUE(wheel) << "step 1: read_wheel: " << wheel.error().to_string();
    const auto& mouse_wheel = std::get<AgentResponse::ReadWheel>(wheel->value).result;
    ASSERT_TRUE(mouse_wheel) << "step 1: read_wheel of the mouse failed: " << mouse_wheel.error().to_string();
    EXPECT_EQ(mouse_wheel->resolution, core::hid::wheel::WheelResolution::High) << "step 1";
    EXPECT_TRUE(mouse_wheel->inverted) << "step 1: the mouse's wheel inversion read back";
    auto fn = day.call(AgentRequest{AgentRequest::ReadFnLock{{*day.keyboard_route_}}});
    ASSERT_TRUE(fn) << "step 1: read_fn_lock: " << fn.error().to_string();
    const auto& keyboard_fn = std::get<AgentResponse::ReadFnLock>(fn->value).result;
    ASSERT_TRUE(keyboard_fn) << "step 1: read_fn_lock of the keyboard failed: " << keyboard_fn.error().to_string();
    EXPECT_EQ(keyboard_fn->on, kMorning.keyboard_fn_lock) << "step 1: the keyboard's Fn-lock read back";
  }

  // Opened before any wheel event, so nothing the hook passes on is missed.
  ASSERT_TRUE(wait_for_action_device(kStepLimit, kVirtualMouse)) << "no virtual mouse" << day.log();
  Node virtual_mouse(kVirtualMouse);
  ASSERT_GE(virtual_mouse.fd, 0) << "the virtual mouse's node did not open";
  std::optional<Node> action;
  {
    SCOPED_TRACE("step 1: the binding and the wheel");
    ASSERT_TRUE(day.wait_log("control capture active index=1 ")) << "step 1: capture never armed" << day.log();
    ASSERT_TRUE(day.mouse_->diverted_controls().contains(kGestureCid))
        << "step 1: the gesture button was never diverted" << day.log();
    // The first use makes the action device; its chord may go nowhere.
    day.mouse_->press(kGestureCid);
    day.mouse_->release(kGestureCid);
    ASSERT_TRUE(wait_for_action_device(kStepLimit)) << "step 1: no action device" << day.log();
    action.emplace();
    ASSERT_GE(action->fd, 0) << "step 1: the action device's node did not open";
    EXPECT_TRUE(day.press_types_chord(*action)) << "step 1: the bound press did not type Ctrl+Shift+K" << day.log();
    const auto passed = day.scroll_one_notch(virtual_mouse);
    EXPECT_TRUE(has_rel(passed, REL_WHEEL)) << "step 1: without smooth scrolling a notch passes through as it is";
    // A brand-new device is written on the pass that first sees it and on
    // the four confirming passes after it. The inventory is quiet after the
    // last of them (the next scan is due 30 s later), which is when the
    // machine goes to sleep.
    EXPECT_TRUE(day.wait_log_ends("SmartShift config written index=1 ",
                                  "SmartShift write superseded by a newer one index=1 ", 5))
        << "step 1: the mouse's settings were not confirmed four more times" << day.log();
    EXPECT_TRUE(day.wait_log_ends("DPI written to device index=255 dpi=3200",
                                  "DPI write superseded by a newer one index=255 dpi=3200", 5))
        << "step 1: the wired mouse's settings were not confirmed four more times" << day.log();
    EXPECT_TRUE(day.wait_log_ends("Fn-lock written index=2 on=false",
                                  "Fn-lock write superseded by a newer one index=2 on=false", 5))
        << "step 1: the keyboard's Fn-lock was not confirmed four more times" << day.log();
  }

  {
    SCOPED_TRACE("step 2: PrepareForSleep(true)");
    day.logind_.prepare_for_sleep(true);
    // The gate is closed once a device request is refused without I/O.
    bool refused = false;
    const auto until = std::chrono::steady_clock::now() + kStepLimit;
    while (!refused && std::chrono::steady_clock::now() < until)
      refused = refused_as_suspended(day.call(AgentRequest{AgentRequest::ReadDpi{{*day.mouse_route_}}}));
    ASSERT_TRUE(refused) << "step 2: device requests were still served after PrepareForSleep(true)" << day.log();
  }
  const auto reports_asleep = day.reports_received();
  {
    SCOPED_TRACE("step 3: the devices forget their settings");
    day.forget_settings(true);
    EXPECT_NE(day.mouse_->dpi(), kMorning.mouse_dpi);
    EXPECT_NE(day.mouse_->smartshift(), kSmartShift);
    EXPECT_NE(day.keyboard_->fn_lock(), kMorning.keyboard_fn_lock);
    EXPECT_NE(day.wired_->dpi(), kMorning.wired_dpi);
    // Requests while asleep are refused and reach no device.
    EXPECT_TRUE(refused_as_suspended(day.call(AgentRequest{AgentRequest::ReadDpi{{*day.wired_route_}}})))
        << "step 3: the wired mouse was read while asleep";
    EXPECT_TRUE(refused_as_suspended(day.call(AgentRequest{AgentRequest::ReadFnLock{{*day.keyboard_route_}}})))
        << "step 3: the keyboard was read while asleep";
    EXPECT_EQ(day.reports_received(), reports_asleep) << "step 2: reports reached a device while asleep" << day.log();
  }

  {
    SCOPED_TRACE("step 4: PrepareForSleep(false)");
    const auto mark = day.log_mark();
    day.logind_.prepare_for_sleep(false);
    ASSERT_TRUE(day.wait_log("system resume — replaying settings on a settled inventory", mark))
        << "step 4: the agent never saw the resume" << day.log();
    const auto missing = day.settings_missing(kMorning);
    EXPECT_TRUE(missing.empty()) << "step 4: settings not written again after the resume:" << missing << day.log();
    // The replay writes every device again and confirms it on four more
    // passes. Only once they are over does the reload below write alone.
    EXPECT_TRUE(day.wait_log_count("SmartShift config written index=1 ", 5, mark))
        << "step 4: the mouse's settings were not confirmed four more times" << day.log();
    EXPECT_TRUE(day.wait_log_count("DPI written to device index=255 dpi=3200", 5, mark))
        << "step 4: the wired mouse's settings were not confirmed four more times" << day.log();
    EXPECT_TRUE(day.wait_log_count("Fn-lock written index=2 on=false", 5, mark))
        << "step 4: the keyboard's Fn-lock was not confirmed four more times" << day.log();
  }

  {
    SCOPED_TRACE("step 5: reload_config");
    day.write_config(kAfterReload, true);
    auto reloaded = day.call(AgentRequest{AgentRequest::ReloadConfig{}});
    ASSERT_TRUE(reloaded) << "step 5: reload_config: " << reloaded.error().to_string();
    const auto& result = std::get<AgentResponse::ReloadConfig>(reloaded->value).result;
    ASSERT_TRUE(result) << "step 5: reload_config refused: " << result.error();
    // Smooth scrolling takes the notch from the grabbed mouse and animates
    // it in high-resolution steps on the action device.
    const auto passed = day.scroll_one_notch(virtual_mouse);
    EXPECT_FALSE(has_rel(passed, REL_WHEEL))
        << "step 5: with smooth scrolling reloaded the notch still passed through as it is" << day.log();
    // A notch that passed through never reached the scroll worker: no
    // output to wait for.
    if (!has_rel(passed, REL_WHEEL)) {
      const auto smooth = read_until(
          action->fd, [](const std::vector<Ev>& e) { return has_rel(e, REL_WHEEL_HI_RES); }, kStepLimit);
      EXPECT_TRUE(has_rel(smooth, REL_WHEEL_HI_RES)) << "step 5: no smooth scroll output on the action device";
    }
    // What a reload writes: the wheel mode, a changed Fn-lock and the light.
    const bool wheel = day.bolt_port_->wait_until(
        [&] { return day.mouse_->wheel_mode() == mouse_wheel(kAfterReload); }, kStepLimit);
    EXPECT_TRUE(wheel) << "step 5: the reloaded wheel inversion never reached the mouse (it has "
                       << describe(day.mouse_->wheel_mode()) << ")" << day.log();
    const bool fn_lock =
        day.bolt_port_->wait_until([&] { return day.keyboard_->fn_lock() == kAfterReload.keyboard_fn_lock; }, kStepLimit);
    EXPECT_TRUE(fn_lock) << "step 5: the reloaded Fn-lock never reached the keyboard" << day.log();
    const bool light = day.light_port_->wait_until(
        [&] { return day.light_->state().temperature == kAfterReload.light_kelvin; }, kStepLimit);
    EXPECT_TRUE(light) << "step 5: the reloaded light never reached the Litra (it has "
                       << day.light_->state().temperature << " K)" << day.log();
    // A reload writes no DPI: a changed one here means an apply pass ran
    // after the reload, and the values above may be that pass's.
    EXPECT_EQ(day.mouse_->dpi(), kMorning.mouse_dpi) << "step 5: something other than the reload wrote" << day.log();
  }

  {
    SCOPED_TRACE("step 6: the receiver is unplugged and plugged back");
    const auto mark = day.log_mark();
    day.bolt_port_.reset();
    ASSERT_TRUE(day.wait_snapshot([&](const ipc::AgentSnapshot& s) { return !day.bolt_listed(s); }))
        << "step 6: the agent kept listing the unplugged receiver" << day.log();
    day.forget_settings(false);
    day.bolt_port_ = UhidPort::serve(day.bolt_, &error);
    ASSERT_TRUE(day.bolt_port_) << error;
    const auto missing = day.settings_missing(kAfterReload);
    EXPECT_TRUE(missing.empty()) << "step 6: settings not written after the receiver came back:" << missing
                                 << day.log();
    // The firmware's own Fn-lock is the wanted one now: the write shows in
    // the log only.
    EXPECT_TRUE(day.wait_log("Fn-lock written index=2 on=true", mark))
        << "step 6: the keyboard's Fn-lock was not written after the receiver came back" << day.log();
    ASSERT_TRUE(day.wait_log("control capture active index=1 ", mark)) << "step 6: capture never re-armed" << day.log();
  }

  {
    SCOPED_TRACE("step 7: the mouse sleeps on the receiver and wakes with its firmware defaults");
    const auto mouse_online = [&](bool want) {
      return slot_listed(day.bolt_->describe().product_id, 1, want, kStepLimit);
    };
    day.bolt_->set_online(1, false);
    day.mouse_->sleep();
    ASSERT_TRUE(mouse_online(false)) << "step 7: the sleeping mouse stayed online" << day.log();
    const auto mark = day.log_mark();
    // Its battery was swapped: settings and diversions are gone.
    day.mouse_->forget_settings();
    day.mouse_->reconnect();
    day.bolt_->set_online(1, true);
    ASSERT_TRUE(mouse_online(true)) << "step 7: the woken mouse never came back online" << day.log();
    const auto missing = day.settings_missing(kAfterReload);
    EXPECT_TRUE(missing.empty()) << "step 7: settings not written after the mouse woke:" << missing << day.log();
    ASSERT_TRUE(day.wait_log("control capture active index=1 ", mark)) << "step 7: capture never re-armed" << day.log();
    ASSERT_TRUE(day.bolt_port_->wait_until([&] { return day.mouse_->diverted_controls().contains(kGestureCid); },
                                           kStepLimit))
        << "step 7: the gesture button was not diverted again" << day.log();
    EXPECT_TRUE(day.press_types_chord(*action)) << "step 7: the bound press did not type Ctrl+Shift+K" << day.log();
  }

  {
    SCOPED_TRACE("step 8: SIGTERM");
    ASSERT_TRUE(day.agent_->kill(SIGTERM));
    auto r = day.agent_->wait(kStepLimit);
    EXPECT_TRUE(r.ok()) << "step 8: " << r.describe();
    EXPECT_NE(r.err.find("releasing the input hook and exiting"), std::string::npos) << "step 8\n" << r.err;
    EXPECT_TRUE(day.mouse_->diverted_controls().empty()) << "step 8: the mouse was left with diverted controls";
    EXPECT_TRUE(day.keyboard_->diverted_controls().empty()) << "step 8: the keyboard was left with diverted controls";
    EXPECT_TRUE(day.wired_->diverted_controls().empty()) << "step 8: the wired mouse was left with diverted controls";
    EXPECT_TRUE(can_grab(day.pointer_.node())) << "step 8: the mouse's grab was not released";
  }
}

}  // namespace
}  // namespace quillfen::testkit

// The shipped agent binary on the real kernel, with an emulated Bolt
// receiver and mouse served through uhid and a uinput Logitech mouse for the
// hook: the gesture button's binding typed on the action device and given
// back on SIGTERM (also for a mouse asleep when the agent starts), its swipes
// and click, a Litra's settings, an open pairing ended by SIGTERM, an update
// of the executable under the running agent, and per-app bindings following
// the focus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/hid/route.hpp"
#include "device/write/litra_command.hpp"
#include "kit/agent_socket.hpp"
#include "kit/child.hpp"
#include "kit/dbus/frontmost.hpp"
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

constexpr std::uint16_t kGestureCid = 0x00C3;

constexpr std::string_view kConfig =
    "schema_version = 7\n"
    "[devices.'serial:EMUMOUSE0001'.bindings]\n"
    "GestureButton = { CustomShortcut = 'Ctrl+Shift+K' }\n";

using inject::testing::key;
const std::vector<Ev> kShortcut{key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_K, 1),
                                key(KEY_K, 0),        key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0)};

// Ctrl and one key, pressed and released.
std::vector<Ev> ctrl(std::uint16_t code) {
  return {key(KEY_LEFTCTRL, 1), key(code, 1), key(code, 0), key(KEY_LEFTCTRL, 0)};
}

// A Bolt receiver with the mouse in slot 1 served through uhid, a uinput
// Logitech mouse for the input hook, a home of its own, and the agent.
struct Rig {
  explicit Rig(bool mouse_online = true)
      : bolt(em::Receiver::bolt()), mouse(bolt->pair(1, em::presets::mouse(), mouse_online)), pointer(FakeInput::Shape{}) {
    if (!mouse_online) mouse->sleep();
    port = UhidPort::serve(bolt, &error);
  }

  // Why the rig cannot run, or nothing.
  std::optional<std::string> broken() const {
    if (!port) return "the receiver was not served: " + error;
    if (!pointer.ok()) return std::string("the uinput mouse was not made");
    return std::nullopt;
  }

  // Starts `exe` (the shipped agent unless named) with `config`, and waits
  // until it runs and has grabbed the uinput mouse; false on a failed wait.
  bool start(std::string_view config, std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
             std::optional<std::string> exe = std::nullopt) {
    kit::make_dirs(home.config_home() + "/quillfen", 0700);
    kit::write_file(home.config_home() + "/quillfen/config.toml", std::string(config));
    std::vector<std::pair<std::string, std::optional<std::string>>> all{
        {"NO_COLOR", "1"},
        {"QUILLFEN_LOG", "info,quillfen_hook::linux=debug"},
        {"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"XDG_SESSION_TYPE", std::nullopt},
        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus"}};
    all.insert(all.end(), env.begin(), env.end());
    agent.emplace(kit::Process::spawn({exe.value_or(std::getenv("QUILLFEN_VM_AGENT"))}, all));
    return agent->wait_for_stderr("quillfen-agent started", 60s) &&
           agent->wait_for_stderr("hook started on " + pointer.node(), 60s);
  }

  bool wait_log(std::string_view text, std::size_t from = 0) { return agent->wait_for_stderr(text, 60s, from); }
  std::string log() const { return agent ? "\n" + agent->err() : std::string(); }
  bool diverted() const { return mouse->diverted_controls().contains(kGestureCid); }
  void click() {
    mouse->press(kGestureCid);
    mouse->release(kGestureCid);
  }

  // SIGTERM; the run's result.
  kit::ChildResult stop() {
    agent->kill(SIGTERM);
    return agent->wait(60s);
  }

  std::string error;
  std::shared_ptr<em::Receiver> bolt;
  std::shared_ptr<em::HidppDevice> mouse;
  std::unique_ptr<UhidPort> port;
  FakeInput pointer;
  kit::HomeEnv home;
  std::optional<kit::Process> agent;
};

// Key events read from `node` until they end with `want` or `limit` passes.
bool read_chord(Node& node, const std::vector<Ev>& want, std::chrono::milliseconds limit = 20s) {
  std::vector<Ev> keys;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ends_with(keys, want) && std::chrono::steady_clock::now() < deadline) {
    const auto more = keys_of(node.read(1));
    keys.insert(keys.end(), more.begin(), more.end());
  }
  return ends_with(keys, want);
}

// One click of the gesture button, read on a freshly opened action device.
// The first use after a start makes that device, and its chord may go
// nowhere.
bool click_types(Rig& rig, const std::vector<Ev>& chord) {
  rig.click();
  if (!wait_for_action_device(30s)) return false;
  Node node;
  if (node.fd < 0) return false;
  rig.click();
  return read_chord(node, chord);
}

// Until the agent lists the Bolt receiver's mouse with `online`.
bool wait_mouse_listed(std::uint16_t receiver_pid, bool online) {
  return kit::wait_agent_snapshot([&](const ipc::AgentSnapshot& s) {
           return std::ranges::any_of(s.receivers, [&](const auto& r) {
             return r.product_id == receiver_pid &&
                    std::ranges::any_of(r.devices, [&](const auto& d) { return d.slot == 1 && d.online == online; });
           });
         }).has_value();
}

class AgentProcessVm : public ::testing::TestWithParam<bool> {};

// Also with a mouse asleep when the agent starts, which it meets only once
// it wakes.
TEST_P(AgentProcessVm, ShortcutOnTheGestureButtonThenSigtermRestoresAndReleases) {
  if (auto why = vm_unfit()) GTEST_SKIP() << *why;
  const bool asleep_at_start = GetParam();
  Rig rig(!asleep_at_start);
  if (auto why = rig.broken()) FAIL() << *why;
  ASSERT_TRUE(rig.start(kConfig)) << rig.log();
  if (asleep_at_start) {
    ASSERT_TRUE(wait_mouse_listed(rig.bolt->describe().product_id, false))
        << "the agent never listed the sleeping mouse" << rig.log();
    rig.mouse->reconnect();
    rig.bolt->set_online(1, true);
  }
  // Logged once arming, the divert included, is done: a press before it goes to nobody.
  ASSERT_TRUE(rig.wait_log("control capture active")) << rig.log();
  ASSERT_TRUE(rig.diverted()) << "the gesture button was never diverted" << rig.log();
  EXPECT_FALSE(can_grab(rig.pointer.node())) << "the agent does not hold the mouse's grab";
  EXPECT_TRUE(click_types(rig, kShortcut)) << "the chord never came whole, in order" << rig.log();

  auto r = rig.stop();
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_NE(r.err.find("releasing the input hook and exiting"), std::string::npos) << r.err;
  EXPECT_FALSE(rig.diverted()) << "the gesture button was left diverted";
  EXPECT_TRUE(can_grab(rig.pointer.node())) << "the mouse's grab was not released";
}

INSTANTIATE_TEST_SUITE_P(Mouse, AgentProcessVm, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "AsleepAtStart" : "Awake"; });

// The gesture button's map: a swipe while it is held does the direction's
// action, a press without one does the click's.
TEST(AgentGestureVm, SwipesAndAClickOfTheGestureButtonEachDoTheirAction) {
  if (auto why = vm_unfit()) GTEST_SKIP() << *why;
  Rig rig;
  if (auto why = rig.broken()) FAIL() << *why;
  ASSERT_TRUE(rig.start("schema_version = 7\n"
                        "[devices.'serial:EMUMOUSE0001'.bindings]\n"
                        "GestureButton = { Up = 'Copy', Down = 'Paste', Click = { CustomShortcut = 'Ctrl+T' } }\n"))
      << rig.log();
  ASSERT_TRUE(rig.wait_log("control capture active")) << rig.log();
  // The first use makes the action device; what it typed may go nowhere,
  // or its end may come once the node is open. One more whole click takes
  // whatever is left.
  rig.click();
  ASSERT_TRUE(wait_for_action_device(30s)) << "no action device" << rig.log();
  Node node;
  ASSERT_GE(node.fd, 0) << "the action device's node did not open";
  rig.click();
  ASSERT_TRUE(read_chord(node, ctrl(KEY_T))) << "the click typed nothing" << rig.log();

  struct Case {
    const char* name;
    std::int16_t dy;  // per step, five steps 50 ms apart while held
    std::vector<Ev> chord;
  };
  const std::vector<Case> cases{
      {"swipe up", -80, ctrl(KEY_C)},
      {"swipe down", 80, ctrl(KEY_V)},
      {"click", 0, ctrl(KEY_T)},
  };
  for (const auto& c : cases) {
    if (c.dy != 0) {
      rig.mouse->gesture(kGestureCid, std::vector<std::pair<std::int16_t, std::int16_t>>(5, {0, c.dy}), 50ms);
    } else {
      rig.click();
    }
    std::vector<Ev> keys;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ends_with(keys, c.chord) && std::chrono::steady_clock::now() < deadline) {
      const auto more = keys_of(node.read(1));
      keys.insert(keys.end(), more.begin(), more.end());
    }
    EXPECT_EQ(keys, c.chord) << c.name << rig.log();
  }
  EXPECT_TRUE(rig.mouse->native_inputs().empty()) << "the button or its motion reached the pointer";
  EXPECT_TRUE(rig.stop().ok());
}

// A Litra beside the mouse: lit as configured when the agent starts, and
// switched off when asked over the socket.
TEST(AgentLightVm, TheConfiguredLightIsLitAtStartAndSwitchedOffOnRequest) {
  if (auto why = vm_unfit()) GTEST_SKIP() << *why;
  Rig rig;
  if (auto why = rig.broken()) FAIL() << *why;
  auto light = em::Litra::glow();
  std::string error;
  auto light_port = UhidPort::serve(light, &error);
  ASSERT_TRUE(light_port) << error;
  ASSERT_TRUE(rig.start(std::string(kConfig) +
                        "[devices.'serial:EMULITRA0001']\n"
                        "light = { enabled = true, brightness_percent = 60, temperature_kelvin = 5000 }\n"))
      << rig.log();
  const bool lit = light_port->wait_until(
      [&] {
        const auto state = light->state();
        return state.on && state.temperature == 5000;
      },
      60s);
  ASSERT_TRUE(lit) << "the light was never set as configured (on " << light->state().on << ", "
                   << light->state().temperature << " K)" << rig.log();

  auto seen = kit::wait_agent_snapshot([](const ipc::AgentSnapshot& s) { return !s.standalone.empty(); });
  ASSERT_TRUE(seen) << "the agent never listed the light" << rig.log();
  const auto& raw = seen->standalone.front().route;
  using Command = device::write::litra::LitraCommand;
  auto answer = kit::call_agent(ipc::AgentRequest{ipc::AgentRequest::SetLight{
      core::hid::route::DeviceRoute{core::hid::route::DeviceRoute::RawHid{raw.vendor_id, raw.product_id, raw.usage_page,
                                                                           raw.usage_id, raw.identity}},
      Command{Command::Power{false}}}});
  ASSERT_TRUE(answer) << answer.error().to_string();
  const auto& result = std::get<ipc::AgentResponse::SetLight>(answer->value).result;
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(light_port->wait_until([&] { return !light->state().on; }, 60s)) << "the light stayed on" << rig.log();
  EXPECT_TRUE(rig.stop().ok());
}

// A package update renames a new executable over the running one: the agent
// gives its sessions back, becomes the new image in the same process, and
// takes the mouse and its button again.
TEST(AgentUpdateVm, TheNewImageTakesTheButtonBack) {
  if (auto why = vm_unfit()) GTEST_SKIP() << *why;
  Rig rig;
  if (auto why = rig.broken()) FAIL() << *why;
  const std::string shipped = std::getenv("QUILLFEN_VM_AGENT");
  const std::string bin = rig.home.root() + "/bin";
  kit::make_dirs(bin, 0755);
  const std::string exe = bin + "/quillfen-agent";
  std::filesystem::copy_file(shipped, exe);
  ASSERT_TRUE(rig.start(kConfig, {}, exe)) << rig.log();
  ASSERT_TRUE(rig.wait_log("control capture active")) << rig.log();
  ASSERT_TRUE(click_types(rig, kShortcut)) << "before the update" << rig.log();

  const auto mark = rig.agent->err().size();
  const std::string next = bin + "/.quillfen-agent.new";
  std::filesystem::copy_file(shipped, next);
  std::ofstream(next, std::ios::app | std::ios::binary) << "update";
  ASSERT_EQ(::rename(next.c_str(), exe.c_str()), 0);
  ASSERT_TRUE(rig.wait_log("executable changed on disk — restarting as the new binary", mark)) << rig.log();
  ASSERT_TRUE(rig.wait_log("quillfen-agent started", mark)) << "the new image never started" << rig.log();
  ASSERT_TRUE(rig.wait_log("hook started on " + rig.pointer.node(), mark))
      << "the new image never grabbed the mouse" << rig.log();
  ASSERT_TRUE(rig.wait_log("control capture active", mark)) << "the new image never armed the button" << rig.log();
  EXPECT_TRUE(rig.diverted()) << rig.log();
  EXPECT_TRUE(click_types(rig, kShortcut)) << "after the update" << rig.log();

  auto r = rig.stop();
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.err.find("another quillfen-agent is already running"), std::string::npos) << r.err;
  EXPECT_FALSE(rig.diverted()) << "the gesture button was left diverted";
  EXPECT_TRUE(can_grab(rig.pointer.node())) << "the mouse's grab was not released";
}

// SIGTERM while the receiver is open for pairing: the agent cancels the
// session on its way out, so the receiver is no longer discovering and a
// pair request already sent cannot complete once the agent is gone.
TEST(AgentPairingVm, SigtermEndsTheOpenPairingOnTheReceiver) {
  if (auto why = vm_unfit()) GTEST_SKIP() << *why;
  struct Case {
    const char* name;
    bool pair_requested;
  };
  for (const Case& c : {Case{"discovering", false}, Case{"pair request sent", true}}) {
    SCOPED_TRACE(c.name);
    Rig rig;
    if (auto why = rig.broken()) FAIL() << *why;
    em::Discoverable keyboard;
    keyboard.spec = em::presets::keyboard();
    keyboard.auto_complete = false;  // waits for its passkey to be typed
    rig.bolt->add_discoverable(keyboard);
    ASSERT_TRUE(rig.start(kConfig)) << rig.log();

    auto started = kit::call_agent(ipc::AgentRequest{ipc::AgentRequest::StartPairing{std::nullopt}}, 30s);
    ASSERT_TRUE(started) << started.error().to_string();
    ASSERT_TRUE(std::get<ipc::AgentResponse::StartPairing>(started->value).result) << "start_pairing refused"
                                                                                   << rig.log();
    ASSERT_TRUE(rig.port->wait_until([&] { return rig.bolt->discovering(); }, 60s))
        << "the receiver never started discovery" << rig.log();
    if (c.pair_requested) {
      auto listed = kit::wait_agent_snapshot([](const ipc::AgentSnapshot& s) {
        const auto* found = s.pairing ? std::get_if<ipc::PairingState::Discovering>(&s.pairing->value) : nullptr;
        return found && !found->devices.empty();
      });
      ASSERT_TRUE(listed) << "the agent never listed the discovered keyboard" << rig.log();
      auto paired = kit::call_agent(ipc::AgentRequest{ipc::AgentRequest::PairDevice{keyboard.address}}, 30s);
      ASSERT_TRUE(paired) << paired.error().to_string();
      ASSERT_TRUE(std::get<ipc::AgentResponse::PairDevice>(paired->value).result) << "pair_device refused"
                                                                                  << rig.log();
      ASSERT_TRUE(rig.port->wait_until([&] { return rig.bolt->bolt_pairing_pending(); }, 60s))
          << "the pair request never reached the receiver" << rig.log();
    }

    auto r = rig.stop();
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_NE(r.err.find("releasing the input hook and exiting"), std::string::npos) << r.err;
    // The agent waited for each write's answer, which the receiver gives
    // once it has acted on it: its state is final now.
    EXPECT_FALSE(rig.bolt->discovering()) << "the receiver was left discovering" << r.err;
    EXPECT_FALSE(rig.bolt->bolt_pairing_pending()) << "the pair request was left to complete" << r.err;
    EXPECT_FALSE(rig.diverted()) << "the gesture button was left diverted";
  }
}

// The bindings follow the app in front: the GNOME extension (scripted on a
// private session bus) moves the focus, and the same press does what is
// bound for the app now in front.
TEST(AgentPerAppVm, PerAppBindingFollowsTheFocusedApp) {
  if (auto why = vm_unfit()) GTEST_SKIP() << *why;
  Rig rig;
  if (auto why = rig.broken()) FAIL() << *why;
  kit::dbus::PrivateBus bus(kit::dbus::PrivateBus::Options{.as_session = true, .as_system = false});
  kit::dbus::ScriptedFrontmost extension(bus.address(), "org.example.Viewer");
  ASSERT_TRUE(rig.start(std::string(kConfig) +
                            "[devices.'serial:EMUMOUSE0001'.per_app_bindings.'org.example.Editor']\n"
                            "GestureButton = { CustomShortcut = 'Ctrl+T' }\n"
                            "Back = 'Copy'\n",
                        {{"XDG_SESSION_TYPE", "wayland"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}}))
      << rig.log();
  ASSERT_TRUE(rig.wait_log("control capture active")) << rig.log();
  ASSERT_TRUE(wait_for_action_device(30s, "Quillfen virtual mouse")) << "no virtual mouse" << rig.log();
  Node virtual_mouse("Quillfen virtual mouse");
  ASSERT_GE(virtual_mouse.fd, 0) << "the virtual mouse's node did not open";
  rig.click();
  ASSERT_TRUE(wait_for_action_device(30s)) << "no action device" << rig.log();
  Node node;
  ASSERT_GE(node.fd, 0) << "the action device's node did not open";

  const auto gesture = [&] { rig.click(); };
  // Back is the grabbed mouse's own button, taken by the input hook.
  const auto back = [&] {
    rig.pointer.emit(EV_KEY, BTN_SIDE, 1);
    rig.pointer.syn();
    rig.pointer.emit(EV_KEY, BTN_SIDE, 0);
    rig.pointer.syn();
  };
  // Presses until one types `want`. A press the agent takes before it has
  // seen the focus move does what the other app's binding says, and one
  // made while the capture is re-armed for the new app does nothing.
  auto press_until = [&](const std::function<void()>& press, const std::vector<Ev>& want) {
    std::vector<Ev> keys;
    const auto deadline = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < deadline) {
      press();
      const auto until = std::chrono::steady_clock::now() + 3s;
      const auto before = keys.size();
      // Every chord here ends with the release of Ctrl.
      while (keys.size() == before || !(keys.back() == key(KEY_LEFTCTRL, 0))) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{node.fd, POLLIN, 0};
        if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        input_event e[16];
        const ssize_t n = ::read(node.fd, e, sizeof e);
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i)
          if (e[i].type == EV_KEY) keys.push_back({e[i].type, e[i].code, e[i].value});
      }
      if (ends_with(keys, want)) return true;
    }
    return false;
  };
  EXPECT_TRUE(press_until(gesture, kShortcut)) << "the viewer in front did not get the device's own binding"
                                               << rig.log();
  extension.focus("org.example.Editor");
  EXPECT_TRUE(press_until(gesture, ctrl(KEY_T))) << "the editor in front did not get its own binding" << rig.log();
  EXPECT_TRUE(press_until(back, ctrl(KEY_C))) << "Back in the editor did not copy" << rig.log();
  extension.focus("org.example.Viewer");
  EXPECT_TRUE(press_until(gesture, kShortcut)) << "leaving the editor did not bring the device's binding back"
                                               << rig.log();
  // Back is the mouse's own again: passed on as it came.
  back();
  const auto passed = virtual_mouse.read(2);
  EXPECT_TRUE(std::ranges::any_of(passed, [](const Ev& e) { return e.type == EV_KEY && e.code == BTN_SIDE; }))
      << "Back outside the editor did not pass through" << rig.log();

  auto r = rig.stop();
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_FALSE(rig.diverted()) << "the gesture button was left diverted";
}

}  // namespace
}  // namespace quillfen::testkit

// The shipped agent binary on the real kernel: an emulated Bolt receiver
// with a paired mouse served through uhid and a uinput Logitech mouse. The
// agent diverts the gesture button, types its chord on the action device
// (the one bound for the app in front), and on SIGTERM gives the button back
// and lets go of the mouse's grab.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/paths.hpp"
#include "ipc/client.hpp"
#include "ipc/request.hpp"
#include "ipc/response.hpp"
#include "kit/child.hpp"
#include "kit/dbus/frontmost.hpp"
#include "kit/dbus/private_bus.hpp"
#include "kit/emulator/emulator.hpp"
#include "kit/env.hpp"
#include "kit/fs.hpp"
#include "kit/run_awaitable.hpp"
#include "vm/action_node.hpp"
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

// Until the agent lists the Bolt receiver's mouse with `online`.
bool wait_mouse_listed(std::uint16_t receiver_pid, bool online) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::uint64_t since = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    asio::io_context io;
    auto answer = kit::run_awaitable(
        io,
        [](std::uint64_t after) -> asio::awaitable<std::expected<ipc::AgentResponse, ipc::client::ClientError>> {
          auto client = co_await ipc::client::Client::connect(*core::paths::socket_path());
          if (!client) co_return std::unexpected(client.error());
          co_return co_await client->call(ipc::AgentRequest{ipc::AgentRequest::Observe{after}}, 10s);
        }(since),
        30s);
    if (!answer) continue;
    const auto& seen = std::get<ipc::AgentResponse::Observe>(answer->value);
    const bool listed = std::ranges::any_of(seen.snapshot.receivers, [&](const auto& r) {
      return r.product_id == receiver_pid &&
             std::ranges::any_of(r.devices, [&](const auto& d) { return d.slot == 1 && d.online == online; });
    });
    if (listed) return true;
    since = seen.revision;
  }
  return false;
}

class AgentProcessVm : public ::testing::TestWithParam<bool> {};

// Also with a mouse asleep when the agent starts, which it meets only once
// it wakes.
TEST_P(AgentProcessVm, ShortcutOnTheGestureButtonThenSigtermRestoresAndReleases) {
  const char* agent_bin = std::getenv("QUILLFEN_VM_AGENT");
  if (!agent_bin) GTEST_SKIP() << "QUILLFEN_VM_AGENT not set (tests/vm/run sets it)";
  ASSERT_EQ(::access(agent_bin, X_OK), 0) << agent_bin;
  if (!has_uinput()) GTEST_SKIP() << "no uinput";
  const bool asleep_at_start = GetParam();

  auto bolt = em::Receiver::bolt();
  auto mouse = bolt->pair(1, em::presets::mouse(), !asleep_at_start);
  if (asleep_at_start) mouse->sleep();
  std::string error;
  auto port = UhidPort::serve(bolt, &error);
  ASSERT_TRUE(port) << error;
  FakeInput pointer(FakeInput::Shape{});
  ASSERT_TRUE(pointer.ok()) << "the uinput mouse was not made";

  kit::HomeEnv home;
  kit::make_dirs(home.config_home() + "/quillfen", 0700);
  kit::write_file(home.config_home() + "/quillfen/config.toml", std::string(kConfig));
  auto agent = kit::Process::spawn({agent_bin}, {{"NO_COLOR", "1"},
                                                 {"QUILLFEN_LOG", "info,quillfen_hook::linux=debug"},
                                                 {"DISPLAY", std::nullopt},
                                                 {"WAYLAND_DISPLAY", std::nullopt},
                                                 {"XDG_SESSION_TYPE", std::nullopt},
                                                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus"}});
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started", 60s)) << agent.err();
  ASSERT_TRUE(agent.wait_for_stderr("hook started on " + pointer.node(), 60s)) << agent.err();
  if (asleep_at_start) {
    ASSERT_TRUE(wait_mouse_listed(bolt->describe().product_id, false))
        << "the agent never listed the sleeping mouse\n" << agent.err();
    mouse->reconnect();
    bolt->set_online(1, true);
  }
  const auto diverted = [&] { return mouse->diverted_controls().contains(kGestureCid); };
  // Logged once arming, the divert included, is done: a press before it goes to nobody.
  ASSERT_TRUE(agent.wait_for_stderr("control capture active", 60s)) << agent.err();
  ASSERT_TRUE(diverted()) << "the gesture button was never diverted\n" << agent.err();
  EXPECT_FALSE(can_grab(pointer.node())) << "the agent does not hold the mouse's grab";

  // The first use makes the action device; its chord may go nowhere.
  mouse->press(kGestureCid);
  mouse->release(kGestureCid);
  ASSERT_TRUE(wait_for_action_device(30s)) << "no action device\n" << agent.err();
  Node node;
  ASSERT_GE(node.fd, 0) << "the action device's node did not open";
  mouse->press(kGestureCid);
  mouse->release(kGestureCid);
  using inject::testing::key;
  const std::vector<Ev> chord{key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_K, 1),
                              key(KEY_K, 0),        key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0)};
  std::vector<Ev> keys;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ends_with(keys, chord) && std::chrono::steady_clock::now() < deadline) {
    const auto more = keys_of(node.read(1));
    keys.insert(keys.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(ends_with(keys, chord)) << "the chord never came whole, in order\n" << agent.err();

  ASSERT_TRUE(agent.kill(SIGTERM));
  auto r = agent.wait(60s);
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_NE(r.err.find("releasing the input hook and exiting"), std::string::npos) << r.err;
  EXPECT_FALSE(diverted()) << "the gesture button was left diverted";
  EXPECT_TRUE(can_grab(pointer.node())) << "the mouse's grab was not released";
}

// The bindings follow the app in front: the GNOME extension (scripted on a
// private session bus) moves the focus, and the same press types the
// chord bound for the app now in front.
// One press of the gesture button, read on a freshly opened action device;
// the first use after a start makes that device, and its chord may go
// nowhere.
bool press_types_chord(em::HidppDevice& mouse, const std::vector<Ev>& chord) {
  mouse.press(kGestureCid);
  mouse.release(kGestureCid);
  if (!wait_for_action_device(30s)) return false;
  Node node;
  if (node.fd < 0) return false;
  mouse.press(kGestureCid);
  mouse.release(kGestureCid);
  std::vector<Ev> keys;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!ends_with(keys, chord) && std::chrono::steady_clock::now() < deadline) {
    const auto more = keys_of(node.read(1));
    keys.insert(keys.end(), more.begin(), more.end());
  }
  return ends_with(keys, chord);
}

// The gesture button's map through the shipped agent: a swipe while it is
// held does the direction's action, a press without one does the click's.
TEST(AgentGestureVm, SwipesAndAClickOfTheGestureButtonEachDoTheirAction) {
  const char* agent_bin = std::getenv("QUILLFEN_VM_AGENT");
  if (!agent_bin) GTEST_SKIP() << "QUILLFEN_VM_AGENT not set (tests/vm/run sets it)";
  ASSERT_EQ(::access(agent_bin, X_OK), 0) << agent_bin;
  if (!has_uinput()) GTEST_SKIP() << "no uinput";

  auto bolt = em::Receiver::bolt();
  auto mouse = bolt->pair(1, em::presets::mouse());
  std::string error;
  auto port = UhidPort::serve(bolt, &error);
  ASSERT_TRUE(port) << error;
  FakeInput pointer(FakeInput::Shape{});
  ASSERT_TRUE(pointer.ok()) << "the uinput mouse was not made";

  kit::HomeEnv home;
  kit::make_dirs(home.config_home() + "/quillfen", 0700);
  kit::write_file(home.config_home() + "/quillfen/config.toml",
                  "schema_version = 7\n"
                  "[devices.'serial:EMUMOUSE0001'.bindings]\n"
                  "GestureButton = { Up = 'Copy', Down = 'Paste', Click = { CustomShortcut = 'Ctrl+T' } }\n");
  auto agent = kit::Process::spawn({agent_bin}, {{"NO_COLOR", "1"},
                                                 {"QUILLFEN_LOG", "info,quillfen_hook::linux=debug"},
                                                 {"DISPLAY", std::nullopt},
                                                 {"WAYLAND_DISPLAY", std::nullopt},
                                                 {"XDG_SESSION_TYPE", std::nullopt},
                                                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus"}});
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started", 60s)) << agent.err();
  ASSERT_TRUE(agent.wait_for_stderr("control capture active", 60s)) << agent.err();
  // The first use makes the action device; what it typed may go nowhere.
  mouse->press(kGestureCid);
  mouse->release(kGestureCid);
  ASSERT_TRUE(wait_for_action_device(30s)) << "no action device\n" << agent.err();
  Node node;
  ASSERT_GE(node.fd, 0) << "the action device's node did not open";

  using inject::testing::key;
  struct Case {
    const char* name;
    std::int16_t dy;  // per step, five steps 50 ms apart while held
    std::vector<Ev> chord;
  };
  const std::vector<Case> cases{
      {"swipe up", -80, {key(KEY_LEFTCTRL, 1), key(KEY_C, 1), key(KEY_C, 0), key(KEY_LEFTCTRL, 0)}},
      {"swipe down", 80, {key(KEY_LEFTCTRL, 1), key(KEY_V, 1), key(KEY_V, 0), key(KEY_LEFTCTRL, 0)}},
      {"click", 0, {key(KEY_LEFTCTRL, 1), key(KEY_T, 1), key(KEY_T, 0), key(KEY_LEFTCTRL, 0)}},
  };
  for (const auto& c : cases) {
    if (c.dy != 0) {
      mouse->gesture(kGestureCid, std::vector<std::pair<std::int16_t, std::int16_t>>(5, {0, c.dy}), 50ms);
    } else {
      mouse->press(kGestureCid);
      mouse->release(kGestureCid);
    }
    std::vector<Ev> keys;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ends_with(keys, c.chord) && std::chrono::steady_clock::now() < deadline) {
      const auto more = keys_of(node.read(1));
      keys.insert(keys.end(), more.begin(), more.end());
    }
    EXPECT_EQ(keys, c.chord) << c.name << "\n" << agent.err();
  }
  EXPECT_TRUE(mouse->native_inputs().empty()) << "the button or its motion reached the pointer";

  ASSERT_TRUE(agent.kill(SIGTERM));
  auto r = agent.wait(60s);
  EXPECT_TRUE(r.ok()) << r.describe();
}

// A package update renames a new executable over the running one: the agent
// gives its sessions back, becomes the new image in the same process, and
// takes the mouse and its button again.
TEST(AgentUpdateVm, TheNewImageTakesTheButtonBack) {
  const char* agent_bin = std::getenv("QUILLFEN_VM_AGENT");
  if (!agent_bin) GTEST_SKIP() << "QUILLFEN_VM_AGENT not set (tests/vm/run sets it)";
  ASSERT_EQ(::access(agent_bin, X_OK), 0) << agent_bin;
  if (!has_uinput()) GTEST_SKIP() << "no uinput";

  auto bolt = em::Receiver::bolt();
  auto mouse = bolt->pair(1, em::presets::mouse());
  std::string error;
  auto port = UhidPort::serve(bolt, &error);
  ASSERT_TRUE(port) << error;
  FakeInput pointer(FakeInput::Shape{});
  ASSERT_TRUE(pointer.ok()) << "the uinput mouse was not made";

  kit::HomeEnv home;
  kit::make_dirs(home.config_home() + "/quillfen", 0700);
  kit::write_file(home.config_home() + "/quillfen/config.toml", std::string(kConfig));
  const std::string bin = home.root() + "/bin";
  kit::make_dirs(bin, 0755);
  const std::string exe = bin + "/quillfen-agent";
  std::filesystem::copy_file(agent_bin, exe);
  auto agent = kit::Process::spawn({exe}, {{"NO_COLOR", "1"},
                                           {"QUILLFEN_LOG", "info,quillfen_hook::linux=debug"},
                                           {"DISPLAY", std::nullopt},
                                           {"WAYLAND_DISPLAY", std::nullopt},
                                           {"XDG_SESSION_TYPE", std::nullopt},
                                           {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus"}});
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started", 60s)) << agent.err();
  ASSERT_TRUE(agent.wait_for_stderr("hook started on " + pointer.node(), 60s)) << agent.err();
  ASSERT_TRUE(agent.wait_for_stderr("control capture active", 60s)) << agent.err();
  using inject::testing::key;
  const std::vector<Ev> chord{key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_K, 1),
                              key(KEY_K, 0),        key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0)};
  ASSERT_TRUE(press_types_chord(*mouse, chord)) << "before the update\n" << agent.err();

  const auto mark = agent.err().size();
  const std::string next = bin + "/.quillfen-agent.new";
  std::filesystem::copy_file(agent_bin, next);
  std::ofstream(next, std::ios::app | std::ios::binary) << "update";
  ASSERT_EQ(::rename(next.c_str(), exe.c_str()), 0);
  ASSERT_TRUE(agent.wait_for_stderr("executable changed on disk — restarting as the new binary", 60s, mark))
      << agent.err();
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started", 60s, mark)) << "the new image never started\n"
                                                                          << agent.err();
  ASSERT_TRUE(agent.wait_for_stderr("hook started on " + pointer.node(), 60s, mark))
      << "the new image never grabbed the mouse\n" << agent.err();
  ASSERT_TRUE(agent.wait_for_stderr("control capture active", 60s, mark))
      << "the new image never armed the button\n" << agent.err();
  EXPECT_TRUE(mouse->diverted_controls().contains(kGestureCid)) << agent.err();
  EXPECT_TRUE(press_types_chord(*mouse, chord)) << "after the update\n" << agent.err();

  ASSERT_TRUE(agent.kill(SIGTERM));
  auto r = agent.wait(60s);
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.err.find("another quillfen-agent is already running"), std::string::npos) << r.err;
  EXPECT_FALSE(mouse->diverted_controls().contains(kGestureCid)) << "the gesture button was left diverted";
  EXPECT_TRUE(can_grab(pointer.node())) << "the mouse's grab was not released";
}

INSTANTIATE_TEST_SUITE_P(Mouse, AgentProcessVm, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "AsleepAtStart" : "Awake"; });

TEST(AgentProcessPerAppVm, PerAppBindingFollowsTheFocusedApp) {
  const char* agent_bin = std::getenv("QUILLFEN_VM_AGENT");
  if (!agent_bin) GTEST_SKIP() << "QUILLFEN_VM_AGENT not set (tests/vm/run sets it)";
  ASSERT_EQ(::access(agent_bin, X_OK), 0) << agent_bin;
  if (!has_uinput()) GTEST_SKIP() << "no uinput";

  auto bolt = em::Receiver::bolt();
  auto mouse = bolt->pair(1, em::presets::mouse());
  std::string error;
  auto port = UhidPort::serve(bolt, &error);
  ASSERT_TRUE(port) << error;
  FakeInput pointer(FakeInput::Shape{});
  ASSERT_TRUE(pointer.ok()) << "the uinput mouse was not made";
  kit::dbus::PrivateBus bus(kit::dbus::PrivateBus::Options{.as_session = true, .as_system = false});
  kit::dbus::ScriptedFrontmost extension(bus.address(), "org.example.Viewer");

  kit::HomeEnv home;
  kit::make_dirs(home.config_home() + "/quillfen", 0700);
  kit::write_file(home.config_home() + "/quillfen/config.toml",
                  std::string(kConfig) +
                      "[devices.'serial:EMUMOUSE0001'.per_app_bindings.'org.example.Editor']\n"
                      "GestureButton = { CustomShortcut = 'Ctrl+T' }\n"
                      "Back = 'Copy'\n");
  auto agent = kit::Process::spawn({agent_bin}, {{"NO_COLOR", "1"},
                                                 {"QUILLFEN_LOG", "info,quillfen_hook::linux=debug"},
                                                 {"DISPLAY", std::nullopt},
                                                 {"WAYLAND_DISPLAY", std::nullopt},
                                                 {"XDG_SESSION_TYPE", "wayland"},
                                                 {"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus"}});
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started", 60s)) << agent.err();
  ASSERT_TRUE(agent.wait_for_stderr("hook started on " + pointer.node(), 60s)) << agent.err();
  ASSERT_TRUE(agent.wait_for_stderr("control capture active", 60s)) << agent.err();
  ASSERT_TRUE(wait_for_action_device(30s, "Quillfen virtual mouse")) << "no virtual mouse\n" << agent.err();
  Node virtual_mouse("Quillfen virtual mouse");
  ASSERT_GE(virtual_mouse.fd, 0) << "the virtual mouse's node did not open";
  mouse->press(kGestureCid);
  mouse->release(kGestureCid);
  ASSERT_TRUE(wait_for_action_device(30s)) << "no action device\n" << agent.err();
  Node node;
  ASSERT_GE(node.fd, 0) << "the action device's node did not open";

  using inject::testing::key;
  const std::vector<Ev> fallback{key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_K, 1),
                                 key(KEY_K, 0),        key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0)};
  const std::vector<Ev> editor{key(KEY_LEFTCTRL, 1), key(KEY_T, 1), key(KEY_T, 0), key(KEY_LEFTCTRL, 0)};
  const std::vector<Ev> copy{key(KEY_LEFTCTRL, 1), key(KEY_C, 1), key(KEY_C, 0), key(KEY_LEFTCTRL, 0)};
  const auto gesture = [&] {
    mouse->press(kGestureCid);
    mouse->release(kGestureCid);
  };
  // Back is the grabbed mouse's own button, taken by the input hook.
  const auto back = [&] {
    pointer.emit(EV_KEY, BTN_SIDE, 1);
    pointer.syn();
    pointer.emit(EV_KEY, BTN_SIDE, 0);
    pointer.syn();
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
  EXPECT_TRUE(press_until(gesture, fallback)) << "the viewer in front did not get the device's own binding\n"
                                              << agent.err();
  extension.focus("org.example.Editor");
  EXPECT_TRUE(press_until(gesture, editor)) << "the editor in front did not get its own binding\n" << agent.err();
  EXPECT_TRUE(press_until(back, copy)) << "Back in the editor did not copy\n" << agent.err();
  extension.focus("org.example.Viewer");
  EXPECT_TRUE(press_until(gesture, fallback)) << "leaving the editor did not bring the device's binding back\n"
                                              << agent.err();
  // Back is the mouse's own again: passed on as it came.
  back();
  const auto passed = virtual_mouse.read(2);
  EXPECT_TRUE(std::ranges::any_of(passed, [](const Ev& e) { return e.type == EV_KEY && e.code == BTN_SIDE; }))
      << "Back outside the editor did not pass through\n" << agent.err();

  ASSERT_TRUE(agent.kill(SIGTERM));
  auto r = agent.wait(60s);
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_FALSE(mouse->diverted_controls().contains(kGestureCid)) << "the gesture button was left diverted";
}

}  // namespace
}  // namespace quillfen::testkit

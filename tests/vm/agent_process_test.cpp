// The shipped agent binary on the real kernel: an emulated Bolt receiver
// with a paired mouse served through uhid and a uinput Logitech mouse. The
// agent diverts the gesture button, types its chord on the action device,
// and on SIGTERM gives the button back and lets go of the mouse's grab.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <thread>

#include "kit/child.hpp"
#include "kit/emulator/emulator.hpp"
#include "kit/env.hpp"
#include "kit/fs.hpp"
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

TEST(AgentProcessVm, ShortcutOnTheGestureButtonThenSigtermRestoresAndReleases) {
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
  auto agent = kit::Process::spawn({agent_bin}, {{"NO_COLOR", "1"},
                                                 {"QUILLFEN_LOG", "info,quillfen_hook::linux=debug"},
                                                 {"DISPLAY", std::nullopt},
                                                 {"WAYLAND_DISPLAY", std::nullopt},
                                                 {"XDG_SESSION_TYPE", std::nullopt},
                                                 {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus"}});
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started", 60s)) << agent.err();
  ASSERT_TRUE(agent.wait_for_stderr("hook started on " + pointer.node(), 60s)) << agent.err();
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

}  // namespace
}  // namespace quillfen::testkit

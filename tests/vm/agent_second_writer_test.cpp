// The shipped agent and a second program of our own (vmwriter) on the same
// hidraw node of a Bolt receiver, as a settings tool started after the agent
// is: it writes setCidReporting for the mouse's gesture button with its own
// software id, leaving the button not diverted. The agent diverts it again,
// and a press afterwards still types the bound chord; a program that does so
// four times within a minute is left the button, said once, and `status`
// and the snapshot list the button as not captured.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ipc/response.hpp"
#include "kit/agent_socket.hpp"
#include "kit/child.hpp"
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
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kStepLimit = 60s;
constexpr std::uint16_t kGestureCid = 0x00C3;
constexpr std::uint8_t kSlot = 1;
constexpr std::uint8_t kWriterSoftwareId = 0x0B;
constexpr std::uint8_t kSetReporting = 3;
constexpr std::string_view kGivenUp =
    "another program keeps resetting control 0x00C3 on {}; its binding is off until the device connects again";

constexpr std::string_view kConfig =
    "schema_version = 7\n"
    "[devices.'serial:EMUMOUSE0001']\n"
    "dpi = 1600\n"
    "invert_scroll = true\n"
    "[devices.'serial:EMUMOUSE0001'.bindings]\n"
    "GestureButton = { CustomShortcut = 'Ctrl+Shift+K' }\n";

using inject::testing::key;
const std::vector<Ev> kShortcut{key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_K, 1),
                                key(KEY_K, 0),        key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0)};

std::string read_text(const fs::path& p) {
  std::string out;
  if (FILE* f = std::fopen(p.c_str(), "r")) {
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
  }
  return out;
}

// The receiver's hidraw node, as the kernel publishes it.
std::optional<std::string> receiver_node(std::uint16_t product_id) {
  const auto id = fmt::format(":0000046D:0000{:04X}\n", product_id);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/class/hidraw", ec)) {
    if (read_text(e.path() / "device/uevent").find(id) != std::string::npos)
      return "/dev/" + e.path().filename().string();
  }
  return std::nullopt;
}

class SecondWriter {
 public:
  SecondWriter() : bolt_(em::Receiver::bolt()), mouse_(bolt_->pair(kSlot, em::presets::mouse())) {
    reprog_ = mouse_->feature_index(em::feature::kReprogControls5).value_or(0xFE);
  }
  ~SecondWriter() {
    if (agent_) {
      agent_->kill(SIGTERM);
      agent_->wait(kStepLimit);
    }
  }

  bool start(std::string* error) {
    port_ = UhidPort::serve(bolt_, error);
    if (!port_) return false;
    kit::make_dirs(home_.config_home() + "/quillfen", 0700);
    kit::write_file(home_.config_home() + "/quillfen/config.toml", std::string(kConfig));
    agent_.emplace(kit::Process::spawn({std::getenv("QUILLFEN_VM_AGENT")},
                                       {{"NO_COLOR", "1"},
                                        {"QUILLFEN_LOG", "info,quillfen_device::session::capture=debug"},
                                        {"DISPLAY", std::nullopt},
                                        {"WAYLAND_DISPLAY", std::nullopt},
                                        {"XDG_SESSION_TYPE", std::nullopt},
                                        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home_.root() + "/no-bus"}}));
    if (agent_->wait_for_stderr("quillfen-agent started", kStepLimit)) return true;
    *error = "the agent never started";
    return false;
  }

  // Armed, its settings written and the mouse listed: what a second program
  // started later finds.
  bool settled() {
    return agent_->wait_for_stderr("control capture active index=1 ", kStepLimit) &&
           port_->wait_until([&] { return diverted() && mouse_->dpi() == 1600 && mouse_->wheel_mode().inverted; },
                             kStepLimit) &&
           slot_listed(bolt_->describe().product_id, kSlot, true, kStepLimit);
  }

  bool diverted() const { return mouse_->diverted_controls().contains(kGestureCid); }

  // The agent's setCidReporting writes for the gesture button.
  std::size_t agent_writes() const {
    const auto all = port_->received();
    return static_cast<std::size_t>(std::ranges::count_if(all, [&](const em::Report& r) {
      return r.size() > 5 && r[0] == em::kLongId && r[1] == kSlot && r[2] == reprog_ && (r[3] >> 4) == kSetReporting &&
             (r[3] & 0x0F) != kWriterSoftwareId && r[4] == (kGestureCid >> 8) && r[5] == (kGestureCid & 0xFF);
    }));
  }

  // One run of the second program: its write, answered.
  std::string write_once() {
    const auto node = receiver_node(bolt_->describe().product_id);
    if (!node) return "no hidraw node for the receiver";
    const auto writer = fs::read_symlink("/proc/self/exe").parent_path() / "vmwriter";
    auto p = kit::Process::spawn({writer.string(), *node, std::to_string(kSlot), std::to_string(reprog_),
                                  std::to_string(kGestureCid)});
    const auto result = p.wait(kStepLimit);
    return result.ok() ? std::string() : "vmwriter: " + result.describe();
  }

  // The second program's write, then the agent's answer to it.
  bool reset_and_rediverted(std::string* error) {
    const auto before = agent_writes();
    *error = write_once();
    if (!error->empty()) return false;
    if (port_->wait_until([&] { return agent_writes() > before && diverted(); }, kStepLimit)) return true;
    *error = "the agent did not divert the gesture button again";
    return false;
  }

  void click() {
    mouse_->press(kGestureCid);
    mouse_->release(kGestureCid);
  }

  std::string log() const { return agent_ ? log_tail(*agent_) : std::string(); }
  // The mouse's name as the agent lists it.
  std::string name() const {
    std::string listed;
    const auto pid = bolt_->describe().product_id;
    kit::wait_agent_snapshot(
        [&](const ipc::AgentSnapshot& s) {
          for (const auto& r : s.receivers)
            for (const auto& d : r.devices)
              if (r.product_id == pid && d.slot == kSlot && d.name) listed = *d.name;
          return !listed.empty();
        },
        kStepLimit);
    return listed;
  }

  std::shared_ptr<em::Receiver> bolt_;
  std::shared_ptr<em::HidppDevice> mouse_;
  std::uint8_t reprog_ = 0;
  std::unique_ptr<UhidPort> port_;
  kit::HomeEnv home_;
  std::optional<kit::Process> agent_;
};

bool lists_gesture_lost(const ipc::AgentStatus& s) {
  return std::ranges::any_of(s.lost_controls, [](const ipc::LostControl& l) { return l.cid == kGestureCid; });
}

TEST(AgentSecondWriterVm, AResetGestureButtonIsDivertedAgainAndFourResetsInAMinuteLeaveItToTheOtherProgram) {
  if (auto why = vm_unfit()) GTEST_SKIP() << *why;
  SecondWriter t;
  std::string error;
  ASSERT_TRUE(t.start(&error)) << error << t.log();
  ASSERT_TRUE(t.settled()) << "the agent never settled" << t.log();
  // The action device comes with the first press; its chord is read whole
  // before the other program starts.
  t.click();
  ASSERT_TRUE(wait_for_action_device(30s)) << "no action device" << t.log();
  Node node;
  ASSERT_GE(node.fd, 0) << "the action device's node did not open";
  const auto chord = [&] {
    std::vector<Ev> keys;
    const auto deadline = Clock::now() + 20s;
    while (!ends_with(keys, kShortcut) && Clock::now() < deadline) {
      const auto more = keys_of(node.read(1));
      keys.insert(keys.end(), more.begin(), more.end());
    }
    return ends_with(keys, kShortcut);
  };
  t.click();
  ASSERT_TRUE(chord()) << "the chord never came before the other program" << t.log();

  // The first write: the button is diverted again and a press types the chord.
  const auto started = Clock::now();
  ASSERT_TRUE(t.reset_and_rediverted(&error)) << error << t.log();
  t.click();
  EXPECT_TRUE(chord()) << "the chord never came whole after the reset" << t.log();
  auto status = kit::call_agent(ipc::AgentRequest{ipc::AgentRequest::Status{}});
  ASSERT_TRUE(status);
  EXPECT_FALSE(lists_gesture_lost(std::get<ipc::AgentResponse::Status>(status->value).status));

  // Three more within the minute: the second and third are answered, the
  // fourth leaves the button to the other program.
  for (int write = 2; write <= 3; ++write) {
    ASSERT_TRUE(t.reset_and_rediverted(&error)) << "write " << write << ": " << error << t.log();
  }
  const auto before = t.agent_writes();
  const auto mark = t.agent_->err().size();
  ASSERT_EQ(t.write_once(), "");
  const auto warn = fmt::format(fmt::runtime(kGivenUp), t.name());
  ASSERT_TRUE(t.agent_->wait_for_stderr(warn, kStepLimit, mark)) << t.log();
  ASSERT_LT(Clock::now() - started, 60s) << "the four writes took more than the minute";
  EXPECT_EQ(count_lines(t.agent_->err(), 0, "WARN", warn), 1u) << t.log();
  EXPECT_FALSE(t.diverted());

  status = kit::call_agent(ipc::AgentRequest{ipc::AgentRequest::Status{}});
  ASSERT_TRUE(status);
  const auto& shown = std::get<ipc::AgentResponse::Status>(status->value).status;
  EXPECT_TRUE(lists_gesture_lost(shown)) << "status shows the gesture button captured";
  EXPECT_TRUE(kit::wait_agent_snapshot([](const ipc::AgentSnapshot& s) { return lists_gesture_lost(s.status); },
                                       kStepLimit))
      << "the snapshot shows the gesture button captured";
  EXPECT_EQ(t.agent_writes(), before) << "the agent wrote the button again after it gave it up";
  EXPECT_FALSE(t.diverted());
}

}  // namespace
}  // namespace quillfen::testkit

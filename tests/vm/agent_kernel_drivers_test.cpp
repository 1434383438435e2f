// The shipped agent beside the kernel's own Logitech drivers, bound as on a
// stock desktop: hid-logitech-dj on a Lightspeed or Unifying receiver, with a
// child node for its mouse that hid-logitech-hidpp binds, and
// hid-logitech-hidpp on a Bluetooth mouse. At every connect the kernel sends HID++ requests of its
// own (software id 1) on the same device and sets the wheel's mode; the uhid
// port tells its requests (SET_REPORT) from the agent's (hidraw writes).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdlib>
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
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every wait on the agent, the kernel or the emulator; the VM emulates its CPU.
constexpr auto kStepLimit = 60s;
constexpr std::uint16_t kGestureCid = 0x00C3;
constexpr std::uint8_t kSlot = 1;
constexpr std::uint16_t kDpi = 1600;
const em::SmartShiftState kSmartShift{2, 12, 40};
constexpr int kCycles = 10;
// hid-logitech-hidpp stamps every request with it.
constexpr std::uint8_t kKernelSoftwareId = 1;
constexpr std::uint8_t kSetWheelMode = 2;
constexpr std::uint8_t kWheelHighResolution = 0x02;
// The INFO line that says the kernel's driver keeps the wheel's resolution.
constexpr std::string_view kKernelWheelLine = "scroll_resolution is not applied";

std::string config(std::string_view more = {}) {
  return fmt::format(
      "schema_version = 7\n"
      "[devices.'serial:EMUMOUSE0001']\n"
      "dpi = {}\n"
      "smartshift = {{ mode = 'ratchet', auto_disengage = {}, tunable_torque = {} }}\n"
      "invert_scroll = true\n"
      "{}"
      "[devices.'serial:EMUMOUSE0001'.bindings]\n"
      "GestureButton = {{ CustomShortcut = 'Ctrl+Shift+K' }}\n",
      kDpi, kSmartShift.auto_disengage, kSmartShift.tunable_torque, more);
}

using inject::testing::key;
const std::vector<Ev> kShortcut{key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_K, 1),
                                key(KEY_K, 0),        key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0)};

// A HID++ 2.0 request (a feature call, not a register access) and its
// software id.
std::optional<std::uint8_t> software_id(const em::Report& r) {
  const bool hidpp = (r.size() == em::kShortLen && r[0] == em::kShortId) || (r.size() == em::kLongLen && r[0] == em::kLongId);
  if (!hidpp || r[2] >= 0x80) return std::nullopt;
  return static_cast<std::uint8_t>(r[3] & 0x0F);
}

std::size_t count_of(const std::string& text, std::string_view what, std::size_t from = 0) {
  std::size_t n = 0;
  for (auto at = text.find(what, from); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Unifying: the receiver in DJ mode, whose DJ reports reach the agent's node
// beside its HID++ ones.
enum class Link : std::uint8_t { Lightspeed, Unifying, Bluetooth };

std::string link_name(Link link) {
  switch (link) {
    case Link::Lightspeed: return "Lightspeed";
    case Link::Unifying: return "Unifying";
    case Link::Bluetooth: return "Bluetooth";
  }
  return "?";
}

// The mouse on its link, served through uhid, and the agent.
class Beside {
 public:
  explicit Beside(Link link) : link_(link) {
    if (link != Link::Bluetooth) {
      receiver_ = link == Link::Lightspeed ? em::Receiver::lightspeed(0xC539) : em::Receiver::unifying(0xC52B);
      mouse_ = receiver_->pair(kSlot, em::presets::mouse());
      model_ = receiver_;
    } else {
      auto spec = em::presets::bluetooth_mouse();
      spec.product_id = 0xB023;
      mouse_ = em::HidppDevice::direct(spec);
      model_ = mouse_;
    }
    wheel_index_ = mouse_->feature_index(em::feature::kHiResWheel).value_or(0xFE);
  }
  ~Beside() {
    if (agent_) {
      agent_->kill(SIGTERM);
      agent_->wait(kStepLimit);
    }
  }

  bool plug(std::string* error) {
    port_ = UhidPort::serve(model_, error);
    return port_ != nullptr;
  }
  // The node goes away; what the agent and the kernel sent to it is kept.
  void unplug() {
    const auto agent = port_->received();
    const auto kernel = port_->kernel_requests();
    agent_before_.insert(agent_before_.end(), agent.begin(), agent.end());
    kernel_before_.insert(kernel_before_.end(), kernel.begin(), kernel.end());
    port_.reset();
  }

  bool start(const std::string& config_text) {
    kit::make_dirs(home_.config_home() + "/quillfen", 0700);
    kit::write_file(home_.config_home() + "/quillfen/config.toml", config_text);
    agent_.emplace(kit::Process::spawn({std::getenv("QUILLFEN_VM_AGENT")},
                                       {{"NO_COLOR", "1"},
                                        // The feature tables the agent reads are logged at trace.
                                        {"QUILLFEN_LOG", "info,hidpp::device=trace"},
                                        {"DISPLAY", std::nullopt},
                                        {"WAYLAND_DISPLAY", std::nullopt},
                                        {"XDG_SESSION_TYPE", std::nullopt},
                                        {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                        {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home_.root() + "/no-bus"}}));
    return agent_->wait_for_stderr("quillfen-agent started", kStepLimit);
  }

  bool wait_log(std::string_view text, std::size_t from = 0, std::chrono::milliseconds limit = kStepLimit) {
    return agent_->wait_for_stderr(text, limit, from);
  }
  std::size_t log_mark() const { return agent_->err().size(); }
  std::string log() const {
    if (!agent_) return {};
    const auto& err = agent_->err();
    constexpr std::size_t kTail = 24000;
    return "\n--- agent log (tail) ---\n" + (err.size() > kTail ? err.substr(err.size() - kTail) : err);
  }

  std::vector<em::Report> agent_requests() const {
    auto all = agent_before_;
    if (port_) {
      const auto now = port_->received();
      all.insert(all.end(), now.begin(), now.end());
    }
    return all;
  }
  std::vector<em::Report> kernel_requests() const {
    auto all = kernel_before_;
    if (port_) {
      const auto now = port_->kernel_requests();
      all.insert(all.end(), now.begin(), now.end());
    }
    return all;
  }
  std::uint8_t index() const { return receiver_ ? kSlot : 0xFF; }
  bool wheel_write(const em::Report& r) const {
    return software_id(r) && r[1] == index() && r[2] == wheel_index_ && (r[3] >> 4) == kSetWheelMode;
  }
  std::size_t kernel_wheel_writes() const { return std::ranges::count_if(kernel_requests(), [&](const auto& r) { return wheel_write(r); }); }

  // Until `done` holds for the emulator's state, bounded.
  bool wait_state(const std::function<bool()>& done, std::chrono::milliseconds limit = kStepLimit) const {
    return port_->wait_until(done, limit);
  }
  bool configured() const {
    return mouse_->diverted_controls().contains(kGestureCid) && mouse_->dpi() == kDpi &&
           mouse_->smartshift() == kSmartShift && mouse_->wheel_mode().inverted;
  }
  std::string state() const {
    const auto w = mouse_->wheel_mode();
    const auto s = mouse_->smartshift();
    return fmt::format(" (gesture button {}diverted, DPI {}, SmartShift {}/{}/{}, wheel {}{})",
                       mouse_->diverted_controls().contains(kGestureCid) ? "" : "not ", mouse_->dpi(), s.mode,
                       s.auto_disengage, s.tunable_torque, w.high_resolution ? "high resolution" : "low resolution",
                       w.inverted ? ", inverted" : "");
  }

  // Until the agent's snapshot lists the mouse `online` (or, for a gone
  // Bluetooth mouse, lists it no more); that snapshot.
  std::optional<ipc::AgentSnapshot> wait_listed(bool online) const {
    return kit::wait_agent_snapshot(
        [&](const ipc::AgentSnapshot& s) {
          const auto listed = std::ranges::any_of(s.receivers, [&](const auto& r) {
            return std::ranges::any_of(r.devices, [&](const auto& d) {
              return d.online == online &&
                     (!receiver_ || (r.product_id == receiver_->describe().product_id && d.slot == kSlot));
            });
          });
          if (link_ == Link::Bluetooth && !online) return s.receivers.empty();
          return listed;
        },
        kStepLimit);
  }

  // The mouse goes away and comes back with its firmware defaults: the
  // receiver's sleeps and wakes, the Bluetooth one disconnects and connects
  // again (its node goes and comes).
  bool away(std::string* error) {
    if (receiver_) {
      receiver_->set_online(kSlot, false);
      mouse_->sleep();
    } else {
      unplug();
    }
    if (wait_listed(false)) return true;
    *error = "the agent kept the mouse online";
    return false;
  }
  bool back(std::string* error) {
    mouse_->wake();
    mouse_->forget_settings();
    if (receiver_) {
      mouse_->reconnect();
      receiver_->set_online(kSlot, true);
      return true;
    }
    mouse_->reconnect();
    return plug(error);
  }

  // The agent's last reading of the mouse's feature table, from its log:
  // the feature id of each index from 1.
  std::optional<std::vector<std::uint16_t>> agent_feature_table() const {
    const auto& text = agent_->err();
    const auto head = fmt::format("enumerating feature table index={} count=", index());
    const auto at = text.rfind(head);
    if (at == std::string::npos) return std::nullopt;
    const auto count = std::stoul(text.substr(at + head.size()));
    std::vector<std::uint16_t> ids;
    auto from = at;
    for (unsigned slot = 1; slot <= count; ++slot) {
      const auto line = fmt::format("feature index={} slot={} id=0x", index(), slot);
      from = text.find(line, from);
      if (from == std::string::npos) return std::nullopt;
      from += line.size();
      ids.push_back(static_cast<std::uint16_t>(std::stoul(text.substr(from, 4), nullptr, 16)));
    }
    return ids;
  }
  std::vector<std::uint16_t> emulator_feature_table() const {
    std::vector<std::uint16_t> ids;
    const auto table = mouse_->feature_table();
    for (std::size_t i = 1; i < table.size(); ++i) ids.push_back(table[i].id);
    return ids;
  }

  void click() {
    mouse_->press(kGestureCid);
    mouse_->release(kGestureCid);
  }

  Link link_;
  std::shared_ptr<em::Receiver> receiver_;
  std::shared_ptr<em::HidppDevice> mouse_;
  std::shared_ptr<em::Model> model_;
  std::uint8_t wheel_index_ = 0;
  std::unique_ptr<UhidPort> port_;
  std::vector<em::Report> agent_before_;
  std::vector<em::Report> kernel_before_;
  kit::HomeEnv home_;
  std::optional<kit::Process> agent_;
};

// The agent's requests with the kernel's software id.
std::size_t with_kernel_id(const std::vector<em::Report>& requests) {
  return std::ranges::count_if(requests, [](const auto& r) { return software_id(r) == kKernelSoftwareId; });
}

class AgentBesideKernelVm : public ::testing::TestWithParam<Link> {};
class AgentBesideKernelCyclesVm : public ::testing::TestWithParam<Link> {};

TEST_P(AgentBesideKernelVm, TheMouseIsListedOnceTakesItsSettingsAndItsGestureButtonTypesTheBinding) {
  if (auto why = vm_unfit()) GTEST_SKIP() << *why;
  Beside t(GetParam());
  std::string error;
  ASSERT_TRUE(t.plug(&error)) << error;
  ASSERT_TRUE(t.start(config())) << t.log();
  ASSERT_TRUE(t.wait_log("control capture active index=" + std::to_string(t.index()) + " "))
      << "the mouse was never armed" << t.log();
  EXPECT_FALSE(t.kernel_requests().empty()) << "the kernel's driver sent nothing: is it bound?";
  EXPECT_TRUE(t.wait_state([&] { return t.configured(); })) << "the settings never held" << t.state() << t.log();

  const auto snapshot = t.wait_listed(true);
  ASSERT_TRUE(snapshot) << "the agent never listed the mouse online" << t.log();
  std::size_t listed = 0;
  for (const auto& r : snapshot->receivers) listed += r.devices.size();
  EXPECT_EQ(listed, 1u) << "the mouse (or its child node) is listed more than once" << t.log();
  // Each write is read back; a write the read-back does not confirm warns.
  EXPECT_EQ(count_of(t.log(), "write failed"), 0u) << t.log();

  if (GetParam() == Link::Unifying) {
    // What the receiver sends whenever the kernel asks for its devices: the
    // agent's node gets it too, and it is no HID++.
    em::Report paired(em::kDjShortLen, 0);
    paired[0] = em::kDjShortId;
    paired[1] = kSlot;
    paired[2] = 0x41;
    paired[4] = 0x34;
    paired[5] = 0xB0;
    paired[6] = 0x04;
    t.receiver_->emit(paired);
  }
  t.click();
  ASSERT_TRUE(wait_for_action_device(30s)) << "no action device" << t.log();
  Node node;
  ASSERT_GE(node.fd, 0) << "the action device's node did not open";
  t.click();
  std::vector<Ev> keys;
  const auto deadline = Clock::now() + 20s;
  while (!ends_with(keys, kShortcut) && Clock::now() < deadline) {
    const auto more = keys_of(node.read(1));
    keys.insert(keys.end(), more.begin(), more.end());
  }
  EXPECT_TRUE(ends_with(keys, kShortcut)) << "the chord never came whole, in order" << t.log();
  EXPECT_EQ(with_kernel_id(t.agent_requests()), 0u) << "the agent used the kernel's software id";
}

TEST_P(AgentBesideKernelCyclesVm, AfterEachOfTenReconnectsTheMouseHasItsSettingsAndTheAgentItsFeatureTable) {
  if (auto why = vm_unfit()) GTEST_SKIP() << *why;
  Beside t(GetParam());
  std::string error;
  ASSERT_TRUE(t.plug(&error)) << error;
  ASSERT_TRUE(t.start(config())) << t.log();
  ASSERT_TRUE(t.wait_log("control capture active index=" + std::to_string(t.index()) + " ")) << t.log();
  ASSERT_TRUE(t.wait_state([&] { return t.configured(); })) << t.state() << t.log();

  for (int cycle = 1; cycle <= kCycles; ++cycle) {
    SCOPED_TRACE(fmt::format("{} cycle {}", link_name(GetParam()), cycle));
    ASSERT_TRUE(t.away(&error)) << error << t.log();
    const auto kernel_wheel = t.kernel_wheel_writes();
    ASSERT_TRUE(t.back(&error)) << error;
    // The kernel sets the wheel at every connect; what counts is the state
    // after it did.
    ASSERT_TRUE(t.wait_state([&] { return t.kernel_wheel_writes() > kernel_wheel; }))
        << "the kernel's driver never set the wheel" << t.log();
    EXPECT_TRUE(t.wait_state([&] { return t.configured(); }))
        << "the settings did not hold after the kernel's" << t.state() << t.log();
    EXPECT_EQ(with_kernel_id(t.agent_requests()), 0u) << "the agent used the kernel's software id";
    EXPECT_EQ(t.agent_feature_table(), std::optional(t.emulator_feature_table()))
        << "the agent holds another feature table" << t.log();
    if (::testing::Test::HasFailure()) break;
  }
}

INSTANTIATE_TEST_SUITE_P(Mouse, AgentBesideKernelVm,
                         ::testing::Values(Link::Lightspeed, Link::Unifying, Link::Bluetooth),
                         [](const auto& param_info) { return link_name(param_info.param); });
INSTANTIATE_TEST_SUITE_P(Mouse, AgentBesideKernelCyclesVm, ::testing::Values(Link::Lightspeed, Link::Bluetooth),
                         [](const auto& param_info) { return link_name(param_info.param); });

TEST(AgentBesideKernelWheelVm, ALowResolutionConfigIsLeftToTheKernelOnABluetoothMouse) {
  if (auto why = vm_unfit()) GTEST_SKIP() << *why;
  Beside t(Link::Bluetooth);
  std::string error;
  ASSERT_TRUE(t.plug(&error)) << error;
  ASSERT_TRUE(t.start(config("scroll_resolution = 'low'\n"))) << t.log();
  EXPECT_TRUE(t.wait_log(kKernelWheelLine)) << "no word that the kernel manages the wheel" << t.log();
  ASSERT_TRUE(t.wait_log("control capture active index=255 ")) << t.log();
  // The pass that would write the resolution is done once the rest is in.
  ASSERT_TRUE(t.wait_state([&] { return t.configured(); })) << t.state() << t.log();
  const auto low = std::ranges::count_if(t.agent_requests(), [&](const auto& r) {
    return t.wheel_write(r) && (r[4] & kWheelHighResolution) == 0;
  });
  EXPECT_EQ(low, 0) << "the agent wrote the low resolution";
  EXPECT_TRUE(t.mouse_->wheel_mode().high_resolution) << t.state();
  // Said once, at INFO.
  const auto& text = t.agent_->err();
  EXPECT_EQ(count_of(text, kKernelWheelLine), 1u) << t.log();
  const auto at = text.find(kKernelWheelLine);
  if (at != std::string::npos) {
    const auto newline = text.rfind('\n', at);
    const auto begin = newline == std::string::npos ? 0 : newline;
    EXPECT_NE(text.substr(begin, at - begin).find(" INFO "), std::string::npos) << t.log();
  }
}

// A Lightspeed and a Unifying receiver, each with its mouse, beside the
// kernel's drivers and one agent, left alone for two and a half minutes.
// After the first minute a pass that finds nothing new asks the kernel for
// nothing: no request of the kernel's at all, few of the agent's, and the
// settings still hold at the end.
constexpr auto kIdleFrom = 60s;
constexpr auto kIdleSlice = 30s;
constexpr int kIdleSlices = 3;
constexpr std::size_t kIdleRequestsPerSlice = 2;

struct IdleReceiver {
  IdleReceiver(std::string label, std::shared_ptr<em::Receiver> r, std::string serial, std::string phys,
               std::array<std::uint8_t, 4> uid)
      : name(std::move(label)), receiver(std::move(r)) {
    // Distinct paths: hid-logitech-dj takes nodes whose paths share a prefix
    // for interfaces of one receiver.
    receiver->configure([&](em::ReceiverSpec& s) {
      s.phys = std::move(phys);
      s.uid = uid;
    });
    auto spec = em::presets::mouse();
    spec.serial = std::move(serial);
    mouse = receiver->pair(kSlot, std::move(spec));
    wheel = mouse->feature_index(em::feature::kHiResWheel).value_or(0xFE);
  }
  bool configured() const { return mouse->dpi() == kDpi && mouse->wheel_mode().inverted; }
  // The agent's requests to the receiver itself and to its mouse.
  std::array<std::size_t, 2> agent_requests() const {
    std::array<std::size_t, 2> n{};
    for (const auto& r : port->received()) {
      if (r.size() > 1 && r[1] == 0xFF) ++n[0];
      if (r.size() > 1 && r[1] == kSlot) ++n[1];
    }
    return n;
  }

  std::string name;
  std::shared_ptr<em::Receiver> receiver;
  std::shared_ptr<em::HidppDevice> mouse;
  std::uint8_t wheel = 0;
  std::unique_ptr<UhidPort> port;
};

std::string idle_config(const std::vector<std::string>& serials) {
  std::string text = "schema_version = 7\n";
  for (const auto& serial : serials)
    text += fmt::format("[devices.'serial:{}']\ndpi = {}\ninvert_scroll = true\n", serial, kDpi);
  return text;
}

TEST(AgentBesideKernelIdleVm, APassThatFindsNothingNewSetsTheKernelNothingToDoAndTheSettingsHold) {
  if (auto why = vm_unfit()) GTEST_SKIP() << *why;
  std::vector<std::unique_ptr<IdleReceiver>> receivers;
  receivers.push_back(std::make_unique<IdleReceiver>("Lightspeed", em::Receiver::lightspeed(0xC539), "EMUMOUSE0001",
                                                     "usb-emulator-lightspeed/input2",
                                                     std::array<std::uint8_t, 4>{0x12, 0xAB, 0x34, 0xCD}));
  receivers.push_back(std::make_unique<IdleReceiver>("Unifying", em::Receiver::unifying(0xC52B), "EMUMOUSE0002",
                                                     "usb-emulator-unifying/input2",
                                                     std::array<std::uint8_t, 4>{0x56, 0xEF, 0x78, 0x9A}));
  for (auto& r : receivers) {
    std::string error;
    r->port = UhidPort::serve(r->receiver, &error);
    ASSERT_TRUE(r->port) << r->name << ": " << error;
  }
  kit::HomeEnv home;
  kit::make_dirs(home.config_home() + "/quillfen", 0700);
  kit::write_file(home.config_home() + "/quillfen/config.toml", idle_config({"EMUMOUSE0001", "EMUMOUSE0002"}));
  auto agent = kit::Process::spawn({std::getenv("QUILLFEN_VM_AGENT")},
                                   {{"NO_COLOR", "1"},
                                    {"DISPLAY", std::nullopt},
                                    {"WAYLAND_DISPLAY", std::nullopt},
                                    {"XDG_SESSION_TYPE", std::nullopt},
                                    {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                    {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus"}});
  const auto spawned = Clock::now();
  const auto idle_until = [&](Clock::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left > 0ms) agent.wait_for_stderr("\n\x01", left, agent.err().size());
  };
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started", kStepLimit)) << log_tail(agent);
  for (auto& r : receivers) {
    EXPECT_TRUE(r->port->wait_until([&] { return r->configured(); }, kStepLimit))
        << r->name << ": the settings never held" << log_tail(agent);
    EXPECT_FALSE(r->port->kernel_requests().empty()) << r->name << ": the kernel's driver sent nothing: is it bound?";
  }
  ASSERT_FALSE(::testing::Test::HasFailure());
  ASSERT_LT(Clock::now() - spawned, kIdleFrom) << "the agent took the first minute to set the mice up";

  idle_until(spawned + kIdleFrom);
  std::vector<std::size_t> kernel_from;
  std::vector<std::array<std::size_t, 2>> agent_at;
  for (const auto& r : receivers) {
    kernel_from.push_back(r->port->kernel_requests().size());
    agent_at.push_back(r->agent_requests());
  }
  for (int slice = 1; slice <= kIdleSlices; ++slice) {
    idle_until(spawned + kIdleFrom + slice * kIdleSlice);
    for (std::size_t i = 0; i < receivers.size(); ++i) {
      const auto now = receivers[i]->agent_requests();
      const auto& name = receivers[i]->name;
      fmt::print(stderr, "{} receiver, idle 30 s slice {}: {} agent requests to the receiver, {} to the mouse\n", name,
                 slice, now[0] - agent_at[i][0], now[1] - agent_at[i][1]);
      EXPECT_LE(now[0] - agent_at[i][0], kIdleRequestsPerSlice) << name << " receiver, slice " << slice;
      EXPECT_LE(now[1] - agent_at[i][1], kIdleRequestsPerSlice) << name << " mouse, slice " << slice;
      agent_at[i] = now;
    }
  }
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    const auto& r = *receivers[i];
    const auto kernel = r.port->kernel_requests();
    const auto idle_kernel = kernel.size() - kernel_from[i];
    fmt::print(stderr, "{} receiver: {} kernel requests from {} s on\n", r.name, idle_kernel,
               std::chrono::duration_cast<std::chrono::seconds>(kIdleFrom).count());
    EXPECT_EQ(idle_kernel, 0u) << r.name << ": the kernel was set off while the agent idled" << log_tail(agent);
    const auto w = r.mouse->wheel_mode();
    EXPECT_TRUE(w.inverted) << r.name << ": the wheel ends not inverted" << log_tail(agent);
    EXPECT_EQ(r.mouse->dpi(), kDpi) << r.name;
  }
  agent.kill(SIGTERM);
  agent.wait(kStepLimit);
}

}  // namespace
}  // namespace quillfen::testkit

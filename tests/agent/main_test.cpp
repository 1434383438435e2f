/*
 * Starts the real agent binary as a child process and judges it from outside: by its standard
 * error, exit status, log files, /proc entries, systemctl calls and published snapshots. The tests
 * set up a private home and fake systemd commands before the spawn, then wait for a line that
 * proves the agent has reached the wanted stage, send a signal, or simply wait for the end. Later
 * tests refuse single threads, hold systemctl back and move the focus on three kinds of desktop.
 * The waiting matters throughout, since the agent's threads start and log in no fixed order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <asio/io_context.hpp>

#include "core/paths.hpp"
#include "ipc/client.hpp"
#include "kit/agent_socket.hpp"
#include "kit/child.hpp"
#include "kit/dbus/frontmost.hpp"
#include "kit/dbus/private_bus.hpp"
#include "kit/env.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fifo.hpp"
#include "kit/fs.hpp"
#include "kit/run_awaitable.hpp"
#include "kit/wayland/sway.hpp"
#include "kit/x11/x_server.hpp"
#include "log/rolling_file.hpp"

namespace {

using namespace quillfen;

const std::string kAgent = QUILLFEN_AGENT_BINARY;

// Two threads' events may reach the two outputs in either order: compare
// the lines, not their interleaving.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    // A last line without a newline still counts, and a trailing newline adds no empty line:
    // "b\na\n" gives "a", "b".
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string log_files_text(const std::string& dir) {
  std::string all;
  for (const auto& name : kit::list_dir(dir)) {
    // Names that log_file_date does not recognise are left out; a run across midnight may leave
    // two daily files, whose texts are joined.
    if (log::log_file_date(name)) all += kit::read_file(dir + "/" + name);
  }
  return all;
}

// The agent reconciles its systemd unit at start-up: keep it away from the
// real user manager.
struct FakeSystemd {
  // Has to be set up before the agent is spawned, and to outlive it, so that the agent's calls
  // land here.
  kit::FakeBin bin;
  FakeSystemd() {
    bin.add_recorder("systemctl");
    // The second argument is the exit status, so systemctl succeeds here and systemd-analyze
    // fails.
    bin.add_recorder("systemd-analyze", 1);
  }
};

class AgentSignal : public ::testing::TestWithParam<int> {};

TEST_P(AgentSignal, ExitsZeroAndLeavesItsLogFile) {
  kit::HomeEnv home;
  FakeSystemd systemd;
  auto agent = kit::Process::spawn({kAgent}, {{"NO_COLOR", "1"}, {"QUILLFEN_LOG", std::nullopt}});
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started")) << agent.err();
  // The signal waits for the started line, so it meets the running agent and not a half-finished
  // start-up.
  ASSERT_TRUE(agent.kill(GetParam()));
  auto r = agent.wait();
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_NE(r.err.find(" INFO quillfen_agent::shutdown: releasing the input hook and exiting reason=\"shutdown signal\"\n"),
            std::string::npos)
      << r.err;
  std::string dir = home.state_home() + "/quillfen";
  // Each line must be in both outputs: the file may neither miss one nor hold one more.
  EXPECT_EQ(sorted_lines(log_files_text(dir)), sorted_lines(r.err));
  EXPECT_EQ(kit::file_mode(dir), 0700);
}

INSTANTIATE_TEST_SUITE_P(Signals, AgentSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& param_info) { return param_info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST(Agent, ReopensClosedStandardDescriptorsAndIgnoresSigpipe) {
  kit::HomeEnv home;
  FakeSystemd systemd;
  // The shell closes descriptors 0 and 1 and then execs the agent, which it finds in $0. Because
  // exec keeps the process id, agent.pid() is the agent itself and its /proc entries can be read.
  // Standard error stays open for the waits.
  auto agent = kit::Process::spawn({"sh", "-c", "exec \"$0\" <&- >&-", kAgent}, {{"NO_COLOR", "1"}});
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started")) << agent.err();
  std::string proc = "/proc/" + std::to_string(agent.pid());
  for (const char* fd : {"/fd/0", "/fd/1"}) {
    char target[256] = {};
    // readlink adds no terminator; the zeroed buffer and the byte held back keep `target` a proper
    // string.
    ASSERT_GT(::readlink((proc + fd).c_str(), target, sizeof target - 1), 0) << fd;
    EXPECT_STREQ(target, "/dev/null") << fd;
  }
  std::string ignored;
  for (const auto& line : kit::lines(kit::read_file(proc + "/status"))) {
    // Skips the seven characters of the label; the blank before the number is passed over by
    // stoull.
    if (line.starts_with("SigIgn:")) ignored = line.substr(7);
  }
  // The mask is hexadecimal and signal n sits at bit n - 1: SIGPIPE is 13, so bit 12, or 0x1000,
  // must be set.
  auto mask = std::stoull(ignored, nullptr, 16);
  EXPECT_TRUE(mask & (1ull << (SIGPIPE - 1))) << ignored;
  ASSERT_TRUE(agent.kill(SIGTERM));
  auto r = agent.wait();
  EXPECT_TRUE(r.ok()) << r.describe();
  // Nothing meant for standard error landed in the log file through a reused descriptor.
  EXPECT_EQ(sorted_lines(log_files_text(home.state_home() + "/quillfen")), sorted_lines(r.err));
}

TEST(Agent, SecondStartLeavesTheLockWithTheFirstAndExitsZero) {
  kit::HomeEnv home;
  FakeSystemd systemd;
  auto first = kit::Process::spawn({kAgent}, {{"NO_COLOR", "1"}});
  ASSERT_TRUE(first.wait_for_stderr("quillfen-agent started")) << first.err();
  // The first agent has said it started, so the lock is already taken when the second one tries.
  auto second = kit::Process::spawn({kAgent}, {{"NO_COLOR", "1"}});
  auto r = second.wait();
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_NE(r.err.find("another quillfen-agent is already running — exiting path=" + home.config_home() +
                       "/quillfen/agent.lock"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("quillfen-agent started"), std::string::npos) << r.err;
  ASSERT_TRUE(first.kill(SIGTERM));
  EXPECT_TRUE(first.wait().ok());
}

// The socket is bound on the IPC thread, which may come up after "started":
// a connection is tried only once the listener says it is there.
constexpr std::string_view kListening = "INFO quillfen_agent::server: IPC server listening";

// The agent's published inventory state once it is no longer pending (or
// pending, when the bound passes first).
ipc::InventoryState settled_inventory_state(kit::Process& agent) {
  // A listener that never comes up is reported as Pending too, so a caller that expects Ready
  // fails either way.
  if (!agent.wait_for_stderr(kListening)) return ipc::InventoryState::Pending;
  auto seen = kit::wait_agent_snapshot(
      [](const ipc::AgentSnapshot& s) { return s.status.inventory != ipc::InventoryState::Pending; },
      std::chrono::seconds(20));
  return seen ? seen->status.inventory : ipc::InventoryState::Pending;
}

TEST(Agent, AppliesTheDeviceInventoryWhateverDevicesThereAre) {
  kit::HomeEnv home;
  FakeSystemd systemd;
  auto agent = kit::Process::spawn({kAgent}, {{"NO_COLOR", "1"}});
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started")) << agent.err();
  // The test sets up no device, so Ready has to mean that the scan finished, not that it found
  // something.
  EXPECT_EQ(settled_inventory_state(agent), ipc::InventoryState::Ready) << agent.err();
  ASSERT_TRUE(agent.kill(SIGTERM));
  EXPECT_TRUE(agent.wait().ok());
}

TEST(Agent, UnusableLockDirectoryEndsTheAgentWithStatusZero) {
  kit::HomeEnv home;
  FakeSystemd systemd;
  // A file where the configuration directory should be.
  kit::write_file(home.config_home() + "/quillfen", "");
  auto agent = kit::Process::spawn({kAgent}, {{"NO_COLOR", "1"}});
  // No signal is sent: the agent has to end by itself when the lock file's directory cannot be
  // used.
  auto r = agent.wait();
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_NE(r.err.find("WARN quillfen_agent: single-instance check failed — exiting error="), std::string::npos)
      << r.err;
}

struct ConfigCase {
  const char* name;
  std::optional<std::string> text;  // none: no config.toml
  // One flag drives three checks: the warning about defaults, the absence of systemctl calls, and
  // the note that the unit is left as it is.
  bool warns;
};

class AgentConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(AgentConfig, StartsWithTheFileOrTheDefaults) {
  kit::HomeEnv home;
  FakeSystemd systemd;
  // The directory exists even when the file does not, so Missing tests an absent file and nothing
  // else.
  kit::make_dirs(home.config_home() + "/quillfen", 0700);
  if (GetParam().text) kit::write_file(home.config_home() + "/quillfen/config.toml", *GetParam().text);
  auto agent = kit::Process::spawn({kAgent}, {{"NO_COLOR", "1"}});
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started")) << agent.err();
  ASSERT_TRUE(agent.kill(SIGTERM));
  auto r = agent.wait();
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.err.find("could not load config.toml; using defaults") != std::string::npos, GetParam().warns) << r.err;
  // The unit follows a setting only when the user's file was read.
  EXPECT_EQ(systemd.bin.calls("systemctl").empty(), GetParam().warns) << r.err;
  EXPECT_EQ(r.err.find("INFO quillfen_agent::autostart::linux: config.toml could not be read — leaving the systemd "
                       "user unit as it is") != std::string::npos,
            GetParam().warns)
      << r.err;
  EXPECT_NE(r.err.find("WARN quillfen_agent::overlay: Actions Ring overlay binary not found — overlay disabled"),
            std::string::npos)
      << r.err;
}

// A missing file is no failure: there is no warning and the unit is still reconciled. The future
// version is well-formed text, yet it is refused just like the broken one.
INSTANTIATE_TEST_SUITE_P(Files, AgentConfig,
                         ::testing::Values(ConfigCase{"Missing", std::nullopt, false},
                                           ConfigCase{"Valid", "schema_version = 7\n", false},
                                           ConfigCase{"Invalid", "schema_version = 7\n[[[\n", true},
                                           ConfigCase{"FutureVersion", "schema_version = 99\n", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

// What a desktop without devices, display, user manager or system bus lacks,
// each said once: the logind listener, each failing systemctl call, the
// overlay and the input devices.
TEST(Agent, OnABareMachineWarnsOnceForEachMissingPieceAndStopsOnCtrlC) {
  kit::HomeEnv home;
  kit::FakeBin systemd;
  // Both commands exit with 1, so each systemctl call gives a warning of its own, and the second
  // call is still tried after the first fails.
  systemd.add_recorder("systemctl", 1);
  systemd.add_recorder("systemd-analyze", 1);
  auto agent = kit::Process::spawn({kAgent}, {{"NO_COLOR", "1"},
                                              {"QUILLFEN_LOG", std::nullopt},
                                              {"DISPLAY", std::nullopt},
                                              {"WAYLAND_DISPLAY", std::nullopt},
                                              {"XDG_SESSION_TYPE", std::nullopt},
                                              {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus"}});
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started")) << agent.err();
  // The hook's attempt follows the grant, the last start-up step.
  ASSERT_TRUE(agent.wait_for_stderr("could not install OS input hook")) << agent.err();
  ASSERT_TRUE(agent.kill(SIGINT));
  auto r = agent.wait();
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_NE(r.err.find("INFO quillfen_agent::shutdown: releasing the input hook and exiting reason=\"shutdown signal\""),
            std::string::npos)
      << r.err;

  const std::vector<std::string> expected = {
      "WARN quillfen_agent::resume_linux: logind resume listener failed; reconnecting",
      "WARN quillfen_agent::autostart::linux: systemctl --user daemon-reload exited",
      "WARN quillfen_agent::autostart::linux: systemctl --user enable quillfen-agent.service exited",
      "WARN quillfen_agent::overlay: Actions Ring overlay binary not found — overlay disabled",
      "WARN quillfen_agent_core::runtime::hook: could not install OS input hook — events will not be captured",
  };
  std::vector<std::string> warns;
  for (const auto& line : kit::lines(r.err)) {
    auto at = line.find(" WARN ");
    // Cuts off everything before the level, so the entries begin with WARN and starts_with can
    // compare them.
    if (at != std::string::npos) warns.push_back(line.substr(at + 1));
  }
  // Checked in both directions: each expected warning comes exactly once, and below, no warning
  // comes that is not expected.
  for (const auto& want : expected) {
    auto n = std::count_if(warns.begin(), warns.end(), [&](const std::string& w) { return w.starts_with(want); });
    EXPECT_EQ(n, 1) << want << "\n" << r.err;
  }
  for (const auto& w : warns) {
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [&](const std::string& e) { return w.starts_with(e); }))
        << "unexpected: " << w;
  }

  // A second agent while this one runs leaves it alone and exits 0.
  auto first = kit::Process::spawn({kAgent}, {{"NO_COLOR", "1"}, {"DISPLAY", std::nullopt}});
  ASSERT_TRUE(first.wait_for_stderr("quillfen-agent started")) << first.err();
  auto second = kit::Process::spawn({kAgent}, {{"NO_COLOR", "1"}});
  auto s = second.wait();
  ASSERT_TRUE(s.ok()) << s.describe();
  EXPECT_NE(s.err.find("INFO quillfen_agent: another quillfen-agent is already running — exiting"), std::string::npos)
      << s.err;
  ASSERT_TRUE(first.kill(SIGINT));
  EXPECT_TRUE(first.wait().ok());
}

}  // namespace

namespace {

struct RefusedThreadCase {
  const char* name;
  const char* thread;
  // A line to wait for and find, up to the variable error text. For Ipc it is no warning but the
  // listening line, since the connections are served all the same.
  const char* warning;
  // False means the agent ends without a signal, never says it started and never listens.
  bool agent_runs;
};

class RefusedThread : public ::testing::TestWithParam<RefusedThreadCase> {};

// An input worker is needed: without it the agent ends (status 0) after the
// unit was reconciled. Any other thread only costs its piece.
TEST_P(RefusedThread, EndsTheAgentOnlyForAnInputWorker) {
  kit::HomeEnv home;
  FakeSystemd systemd;
  const auto& c = GetParam();
  // QUILLFEN_QUICK_AGENT is run here in place of kAgent, and the variable names the thread whose
  // start is to fail.
  auto agent = kit::Process::spawn({QUILLFEN_QUICK_AGENT},
                                   {{"NO_COLOR", "1"}, {"QUILLFEN_TEST_REFUSE_THREAD", c.thread}});
  if (c.agent_runs) {
    ASSERT_TRUE(agent.wait_for_stderr(c.warning)) << agent.err();
    ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started")) << agent.err();
    ASSERT_TRUE(agent.kill(SIGTERM));
  }
  auto r = agent.wait();
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_NE(r.err.find(c.warning), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("quillfen-agent started") != std::string::npos, c.agent_runs) << r.err;
  // Holds in the ending cases as well: the unit was reconciled before the agent gave up.
  EXPECT_FALSE(systemd.bin.calls("systemctl").empty());
  if (!c.agent_runs) {
    EXPECT_EQ(r.err.find("IPC server listening"), std::string::npos) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Threads, RefusedThread,
    ::testing::Values(
        RefusedThreadCase{"Buttons", "quillfen-buttons",
                          "WARN quillfen_agent::startup: could not start button lifecycle worker — agent exiting "
                          "error=",
                          false},
        RefusedThreadCase{"Scroll", "quillfen-scroll",
                          "WARN quillfen_agent::startup: could not start smooth-scroll worker — agent exiting error=",
                          false},
        RefusedThreadCase{"Pairing", "quillfen-pairing-watcher",
                          "WARN quillfen_agent_core::watchers::pairing: could not start the pairing watcher error=",
                          true},
        RefusedThreadCase{"Inventory", "quillfen-inventory-watcher",
                          "WARN quillfen_agent_core::watchers::inventory: could not start the inventory watcher — "
                          "device scanning unavailable error=",
                          true},
        // The pool serves the connections instead.
        RefusedThreadCase{"Ipc", "quillfen-ipc", "INFO quillfen_agent::server: IPC server listening", true},
        RefusedThreadCase{"GestureWatcher", "quillfen-gesture-watcher",
                          "WARN quillfen_agent_core::watchers::shutdown: could not start the watcher's worker thread", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

namespace {

// With mouse capture off the grant installs nothing and says why.
TEST(Agent, CaptureMouseEventsOffLeavesTheHookUninstalled) {
  kit::HomeEnv home;
  FakeSystemd systemd;
  kit::make_dirs(home.config_home() + "/quillfen", 0700);
  kit::write_file(home.config_home() + "/quillfen/config.toml",
                  "schema_version = 7\n[app_settings]\ncapture_mouse_events = false\n");
  auto agent = kit::Process::spawn({kAgent}, {{"NO_COLOR", "1"}});
  // This line marks the point where the hook would have been installed, so the two absences below
  // are checked after the decision and not before it.
  ASSERT_TRUE(agent.wait_for_stderr(
      "INFO quillfen_agent::lifecycle: OS mouse hook disabled by app_settings.capture_mouse_events — button remapping "
      "is off"))
      << agent.err();
  ASSERT_TRUE(agent.kill(SIGTERM));
  auto r = agent.wait();
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.err.find("installing OS mouse hook"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("could not install OS input hook"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// systemctl is slow and no device needs the unit: start-up goes on while it
// runs, and the agent does not end before the reconcile has.
TEST(Agent, StartsWhileTheUnitIsReconciledAndExitsOnlyWhenItIsDone) {
  kit::HomeEnv home;
  kit::FakeBin systemd;
  systemd.add_recorder("systemd-analyze", 1);
  // `reached` carries a line from the fake systemctl to the test, and the gate carries one back.
  kit::Fifo reached;
  kit::TempDir gate_dir("quillfen-gate");
  const std::string gate = gate_dir / "gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  // Held open for writing, so the fake's read waits for a line, not for us.
  const int release = ::open(gate.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(release, 0);
  const std::string calls = systemd.dir() + "/systemctl.calls";
  // Each call appends its arguments, each followed by a tab, and then a newline. `--user
  // daemon-reload` becomes one line that calls() reads back as two words. Only daemon-reload says
  // `held` and then blocks on the gate; the enable call passes straight through.
  systemd.add("systemctl", "for a in \"$@\"; do printf '%s\\t' \"$a\"; done >> '" + calls +
                               "'\nprintf '\\n' >> '" + calls +
                               "'\nif [ \"$2\" = daemon-reload ]; then echo held > '" + reached.path() +
                               "'; read line < '" + gate + "'; fi\nexit 0");

  auto agent = kit::Process::spawn({kAgent}, {{"NO_COLOR", "1"}});
  ASSERT_EQ(reached.read_line(), "held") << agent.err();
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started")) << agent.err();
  // The reload is still held, so the enable call cannot have been made, though the agent has
  // already started.
  EXPECT_EQ(systemd.calls("systemctl"), (std::vector<std::vector<std::string>>{{"--user", "daemon-reload"}}));

  ASSERT_TRUE(agent.kill(SIGTERM));
  // The gate opens only after the agent has begun to shut down, so the rest of the reconcile has
  // to run during the shutdown.
  ASSERT_TRUE(agent.wait_for_stderr("releasing the input hook and exiting")) << agent.err();
  // The shell's `read` needs the newline to return.
  ASSERT_EQ(::write(release, "go\n", 3), 3);
  auto r = agent.wait();
  ::close(release);
  ASSERT_TRUE(r.ok()) << r.describe();
  // The enable call was made after the stop signal, which shows that the agent let the reconcile
  // finish.
  EXPECT_EQ(systemd.calls("systemctl"),
            (std::vector<std::vector<std::string>>{{"--user", "daemon-reload"},
                                                   {"--user", "enable", "quillfen-agent.service"}}))
      << r.err;
  EXPECT_TRUE(kit::exists(home.data_home() + "/quillfen/autostart.enabled")) << r.err;
  EXPECT_NE(kit::read_file(home.data_home() + "/systemd/user/quillfen-agent.service").find("ExecStart="),
            std::string::npos);
  EXPECT_NE(r.err.find("INFO quillfen_agent::autostart::linux: systemd user unit written"), std::string::npos)
      << r.err;
}

}  // namespace

namespace {

// "(none)" keeps a snapshot without an app from matching a wanted one.
std::string current_app(const ipc::AgentSnapshot& s) { return s.current_app ? s.current_app->path : "(none)"; }

// A desktop whose focus a test moves; `env` is what the agent needs to
// find it.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Why this desktop cannot run here, or nothing.
  virtual std::optional<std::string> unavailable() const = 0;
  // An empty optional takes the variable away from the agent, so the session the tests run in does
  // not show through.
  virtual std::vector<std::pair<std::string, std::optional<std::string>>> env() const = 0;
  // May be called only once unavailable() has returned nothing. False means the focus could not be
  // moved.
  virtual bool focus(const std::string& app) = 0;
};

class X11Desktop final : public Desktop {
 public:
  std::optional<std::string> unavailable() const override {
    if (!server_.ok()) return server_.error();
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const override {
    return {{"DISPLAY", server_.display()}, {"WAYLAND_DISPLAY", std::nullopt}, {"XDG_SESSION_TYPE", std::nullopt}};
  }
  bool focus(const std::string& app) override {
    // The connection is made at the first focus, after the test has seen that the server is there.
    if (!client_) client_.emplace();
    if (!client_->ok()) return false;
    // One window for each app: going back to an earlier app activates its window again and opens
    // no second one.
    auto [it, made] = windows_.try_emplace(app, 0);
    if (made) {
      it->second = client_->create_window(10, 10, 50, 50);
      // WM_CLASS holds two strings, instance and class, each ended by a NUL; both are set to the
      // app's name.
      client_->set_wm_class(it->second, app + '\0' + app + '\0');
    }
    client_->set_active(it->second);
    client_->sync();
    return true;
  }

 private:
  // Members are destroyed in reverse order, so the client goes before the server it is connected
  // to.
  kit::XServer server_;
  std::optional<kit::XClient> client_;
  std::map<std::string, xcb_window_t> windows_;
};

// A wlroots compositor, followed through the foreign-toplevel protocol.
class SwayDesktop final : public Desktop {
 public:
  std::optional<std::string> unavailable() const override {
    if (!sway_.ok()) return sway_.error();
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const override {
    return {{"WAYLAND_DISPLAY", sway_.display()},
            {"WAYLAND_SOCKET", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"XDG_SESSION_TYPE", "wayland"}};
  }
  bool focus(const std::string& app) override {
    // A known app is focused by command, since its client runs already and starting it again would
    // give a second window.
    if (auto it = clients_.find(app); it != clients_.end()) return sway_.msg({"[app_id=" + app + "]", "focus"});
    auto client = sway_.spawn_client(app);  // a new window takes the focus
    if (!client) return false;
    clients_.emplace(app, std::move(client));
    return true;
  }

 private:
  kit::Sway sway_;
  // Declared after the compositor, so that the clients are gone before it is.
  std::map<std::string, std::unique_ptr<kit::Process>> clients_;
};

// GNOME, followed through the companion extension on the session bus.
class GnomeDesktop final : public Desktop {
 public:
  GnomeDesktop() {
    // A failure here is kept as text, so the test skips with a reason and the constructor does not
    // throw.
    try {
      bus_ = std::make_unique<kit::dbus::PrivateBus>(kit::dbus::PrivateBus::Options{.as_session = true, .as_system = false});
      extension_.emplace(bus_->address());
    } catch (const std::exception& e) {
      error_ = std::string("no private bus: ") + e.what();
    }
  }
  std::optional<std::string> unavailable() const override {
    // The extension is built last, so its presence shows that the bus came up too; env() and
    // focus() rely on both.
    if (!extension_) return error_;
    return std::nullopt;
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> env() const override {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"WAYLAND_SOCKET", std::nullopt},
            {"DISPLAY", std::nullopt},
            {"XDG_SESSION_TYPE", "wayland"}};
  }
  bool focus(const std::string& app) override {
    extension_->focus(app);
    return true;
  }

 private:
  std::string error_;
  std::unique_ptr<kit::dbus::PrivateBus> bus_;
  std::optional<kit::dbus::ScriptedFrontmost> extension_;
};

struct DesktopCase {
  const char* name;
  // A factory, so the display server starts inside the test and not while the parameters are
  // listed.
  std::function<std::unique_ptr<Desktop>()> make;
};

class AgentDesktop : public ::testing::TestWithParam<DesktopCase> {};

// The agent follows the desktop's focus, through its own start-up, into
// what it publishes: the app in front at start, and each change after.
TEST_P(AgentDesktop, FollowsTheFocusIntoItsSnapshot) {
  kit::HomeEnv home;
  FakeSystemd systemd;
  auto desktop = GetParam().make();
  if (auto why = desktop->unavailable()) GTEST_SKIP() << *why;
  // The focus is set before the agent exists, so the agent has to find it on its own and cannot
  // count on a change event.
  ASSERT_TRUE(desktop->focus("org.example.Editor"));

  auto env = desktop->env();
  env.emplace_back("NO_COLOR", "1");
  auto agent = kit::Process::spawn({kAgent}, env);
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started")) << agent.err();
  ASSERT_TRUE(agent.wait_for_stderr(kListening)) << agent.err();
  auto in_front = [](std::string app) {
    // The app is captured by value because the predicate outlives the parameter.
    return [app](const ipc::AgentSnapshot& s) { return current_app(s) == app; };
  };
  ASSERT_TRUE(kit::wait_agent_snapshot(in_front("org.example.Editor")))
      << "the app in front at start was never published\n" << agent.err();

  ASSERT_TRUE(desktop->focus("org.example.Terminal"));
  ASSERT_TRUE(kit::wait_agent_snapshot(in_front("org.example.Terminal"))) << "a change of focus was never published\n"
                                                               << agent.err();
  ASSERT_TRUE(desktop->focus("org.example.Editor"));
  auto seen = kit::wait_agent_snapshot(in_front("org.example.Editor"));
  ASSERT_TRUE(seen) << "the focus given back was never published\n" << agent.err();
  std::vector<std::string> recent;
  for (const auto& app : seen->recent_apps) recent.push_back(app.path);
  // Newest first and without repeats: the focus went Editor, Terminal, Editor, and Editor appears
  // once, at the front.
  EXPECT_EQ(recent, (std::vector<std::string>{"org.example.Editor", "org.example.Terminal"}));

  ASSERT_TRUE(agent.kill(SIGTERM));
  auto r = agent.wait();
  EXPECT_TRUE(r.ok()) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, AgentDesktop,
    ::testing::Values(DesktopCase{"X11", [] { return std::unique_ptr<Desktop>(new X11Desktop); }},
                      DesktopCase{"Sway", [] { return std::unique_ptr<Desktop>(new SwayDesktop); }},
                      DesktopCase{"Gnome", [] { return std::unique_ptr<Desktop>(new GnomeDesktop); }}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

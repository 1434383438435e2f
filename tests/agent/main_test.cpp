#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include <asio/io_context.hpp>

#include "core/paths.hpp"
#include "ipc/client.hpp"
#include "kit/child.hpp"
#include "kit/env.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fs.hpp"
#include "kit/run_awaitable.hpp"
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
    if (log::log_file_date(name)) all += kit::read_file(dir + "/" + name);
  }
  return all;
}

// The agent reconciles its systemd unit at start-up: keep it away from the
// real user manager.
struct FakeSystemd {
  kit::FakeBin bin;
  FakeSystemd() {
    bin.add_recorder("systemctl");
    bin.add_recorder("systemd-analyze", 1);
  }
};

class AgentSignal : public ::testing::TestWithParam<int> {};

TEST_P(AgentSignal, ExitsZeroAndLeavesItsLogFile) {
  kit::HomeEnv home;
  FakeSystemd systemd;
  auto agent = kit::Process::spawn({kAgent}, {{"NO_COLOR", "1"}, {"QUILLFEN_LOG", std::nullopt}});
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started")) << agent.err();
  ASSERT_TRUE(agent.kill(GetParam()));
  auto r = agent.wait();
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_NE(r.err.find(" INFO quillfen_agent::shutdown: releasing the input hook and exiting reason=\"shutdown signal\"\n"),
            std::string::npos)
      << r.err;
  std::string dir = home.state_home() + "/quillfen";
  EXPECT_EQ(sorted_lines(log_files_text(dir)), sorted_lines(r.err));
  EXPECT_EQ(kit::file_mode(dir), 0700);
}

INSTANTIATE_TEST_SUITE_P(Signals, AgentSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& param_info) { return param_info.param == SIGTERM ? "SIGTERM" : "SIGINT"; });

TEST(Agent, ReopensClosedStandardDescriptorsAndIgnoresSigpipe) {
  kit::HomeEnv home;
  FakeSystemd systemd;
  auto agent = kit::Process::spawn({"sh", "-c", "exec \"$0\" <&- >&-", kAgent}, {{"NO_COLOR", "1"}});
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started")) << agent.err();
  std::string proc = "/proc/" + std::to_string(agent.pid());
  for (const char* fd : {"/fd/0", "/fd/1"}) {
    char target[256] = {};
    ASSERT_GT(::readlink((proc + fd).c_str(), target, sizeof target - 1), 0) << fd;
    EXPECT_STREQ(target, "/dev/null") << fd;
  }
  std::string ignored;
  for (const auto& line : kit::lines(kit::read_file(proc + "/status"))) {
    if (line.starts_with("SigIgn:")) ignored = line.substr(7);
  }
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

// The agent's published inventory state, asked over its socket until it is
// no longer pending (or the bound passes).
ipc::InventoryState settled_inventory_state() {
  asio::io_context io;
  return kit::run_awaitable(io, []() -> asio::awaitable<ipc::InventoryState> {
    auto client = co_await ipc::client::Client::connect(*core::paths::socket_path());
    if (!client) co_return ipc::InventoryState::Pending;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      auto answer = co_await client->call(ipc::AgentRequest{ipc::AgentRequest::Status{}}, std::chrono::seconds(5));
      if (!answer) co_return ipc::InventoryState::Pending;
      auto state = std::get<ipc::AgentResponse::Status>(answer->value).status.inventory;
      if (state != ipc::InventoryState::Pending || std::chrono::steady_clock::now() > until) co_return state;
    }
  }());
}

TEST(Agent, AppliesTheDeviceInventoryWhateverDevicesThereAre) {
  kit::HomeEnv home;
  FakeSystemd systemd;
  auto agent = kit::Process::spawn({kAgent}, {{"NO_COLOR", "1"}});
  ASSERT_TRUE(agent.wait_for_stderr("quillfen-agent started")) << agent.err();
  EXPECT_EQ(settled_inventory_state(), ipc::InventoryState::Ready) << agent.err();
  ASSERT_TRUE(agent.kill(SIGTERM));
  EXPECT_TRUE(agent.wait().ok());
}

TEST(Agent, UnusableLockDirectoryEndsTheAgentWithStatusZero) {
  kit::HomeEnv home;
  FakeSystemd systemd;
  // A file where the configuration directory should be.
  kit::write_file(home.config_home() + "/quillfen", "");
  auto agent = kit::Process::spawn({kAgent}, {{"NO_COLOR", "1"}});
  auto r = agent.wait();
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_NE(r.err.find("WARN quillfen_agent: single-instance check failed — exiting error="), std::string::npos)
      << r.err;
}

struct ConfigCase {
  const char* name;
  std::optional<std::string> text;  // none: no config.toml
  bool warns;
};

class AgentConfig : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(AgentConfig, StartsWithTheFileOrTheDefaults) {
  kit::HomeEnv home;
  FakeSystemd systemd;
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
  EXPECT_NE(r.err.find("WARN quillfen_agent::overlay: Actions Ring overlay binary not found — overlay disabled"),
            std::string::npos)
      << r.err;
}

INSTANTIATE_TEST_SUITE_P(Files, AgentConfig,
                         ::testing::Values(ConfigCase{"Missing", std::nullopt, false},
                                           ConfigCase{"Valid", "schema_version = 7\n", false},
                                           ConfigCase{"Invalid", "schema_version = 7\n[[[\n", true},
                                           ConfigCase{"FutureVersion", "schema_version = 99\n", true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

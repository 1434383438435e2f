// Start-up: from spawning quillfen-agent (no devices, no display, no user
// manager) to its "quillfen-agent started" line, beside a bare spawn of a
// trivial program to its first standard-error line, in the same run. The
// agent runs also with the default configuration, and its idle wakeups per
// second are reported from the threads' scheduler counters.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "kit/child.hpp"
#include "kit/env.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fs.hpp"

namespace {

using namespace quillfen;
using Clock = std::chrono::steady_clock;

struct AgentHome {
  kit::HomeEnv home;
  kit::FakeBin bin;
  explicit AgentHome(bool launch_at_login) {
    bin.add_recorder("systemctl");
    bin.add_recorder("systemd-analyze", 1);
    home.env().set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus");
    home.env().set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.root() + "/no-bus");
    home.env().unset("DISPLAY").unset("WAYLAND_DISPLAY");
    std::filesystem::create_directories(home.config_home() + "/quillfen");
    if (!launch_at_login) {
      kit::write_file(home.config_home() + "/quillfen/config.toml",
                      "schema_version = 7\n[app_settings]\nlaunch_at_login = false\n");
    }
  }
};

// Context switches of every thread of `pid` so far.
std::uint64_t timeslices(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    std::uint64_t run = 0, wait = 0, slices = 0;
    if (in >> run >> wait >> slices) total += slices;
  }
  return total;
}

void BM_AgentStart(benchmark::State& state) {
  const bool default_config = state.range(0) != 0;
  AgentHome env(default_config);
  double wakeups = 0;
  bool measured = false;
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto agent = kit::Process::spawn({QUILLFEN_AGENT_BINARY}, {{"NO_COLOR", "1"}});
    if (!agent.wait_for_stderr("quillfen-agent started")) {
      state.SkipWithError("the agent did not start");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    if (!measured) {
      measured = true;
      // Idle: let start-up settle, then count wakeups over a second.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const auto before = timeslices(agent.pid());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      wakeups = static_cast<double>(timeslices(agent.pid()) - before);
    }
    agent.kill(SIGTERM);
    agent.wait();
  }
  // Some kernels keep no scheduler counters; then nothing is reported.
  if (wakeups > 0) state.counters["idle_wakeups_per_s"] = wakeups;
  state.SetLabel(default_config ? "default config" : "launch_at_login = false");
}
BENCHMARK(BM_AgentStart)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_BareSpawnToFirstLine(benchmark::State& state) {
  for (auto _ : state) {
    const auto begin = Clock::now();
    auto child = kit::Process::spawn({"/bin/sh", "-c", "echo started >&2; exec sleep 10"});
    if (!child.wait_for_stderr("started")) {
      state.SkipWithError("the child wrote nothing");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begin).count());
    child.kill(SIGKILL);
    child.wait();
  }
}
BENCHMARK(BM_BareSpawnToFirstLine)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

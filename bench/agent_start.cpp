// Start-up: from spawning quillfen-agent (no devices, no display, no user
// manager) to its "quillfen-agent started" line, beside a bare spawn of a
// trivial program to its first standard-error line, in the same run. The
// agent runs also with the default configuration, and its idle wakeups per
// second are reported from the threads' scheduler counters, in all and per
// thread name.
#include <benchmark/benchmark.h>

#include <chrono>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Times each thread of `pid` was switched to so far, by its kernel name
// (threads of one name add up): the scheduler's timeslices, or where the
// kernel keeps no schedstat, its voluntary and involuntary context switches.
std::map<std::string, std::uint64_t> wakeups_so_far(pid_t pid) {
  std::map<std::string, std::uint64_t> by_name;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::uint64_t& total = by_name[name];
    std::ifstream sched(task.path() / "schedstat");
    std::uint64_t run = 0, wait = 0, slices = 0;
    if (sched >> run >> wait >> slices) {
      total += slices;
      continue;
    }
    std::ifstream status(task.path() / "status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        total += std::stoull(line.substr(line.find(':') + 1));
      }
    }
  }
  return by_name;
}

double seconds_to_first_line(const std::vector<std::string>& argv, const char* line, std::optional<kit::Process>* keep = nullptr) {
  const auto begin = Clock::now();
  auto child = kit::Process::spawn(argv, {{"NO_COLOR", "1"}});
  if (!child.wait_for_stderr(line)) return -1;
  const double took = std::chrono::duration<double>(Clock::now() - begin).count();
  if (keep) {
    keep->emplace(std::move(child));
  } else {
    child.kill(SIGKILL);
    child.wait();
  }
  return took;
}

void BM_AgentStart(benchmark::State& state) {
  const bool default_config = state.range(0) != 0;
  AgentHome env(default_config);
  // Idle wakeups per second, by thread name.
  std::map<std::string, double> wakeups;
  bool measured = false;
  double agent_total = 0;
  double bare_total = 0;
  for (auto _ : state) {
    // The bare spawn in the same run, so both see the same machine load.
    const double bare = seconds_to_first_line({"/bin/sh", "-c", "echo started >&2; exec sleep 10"}, "started");
    std::optional<kit::Process> agent;
    const double took = seconds_to_first_line({QUILLFEN_AGENT_BINARY}, "quillfen-agent started", &agent);
    if (took < 0 || bare < 0) {
      state.SkipWithError("a child did not write its first line");
      break;
    }
    state.SetIterationTime(took);
    agent_total += took;
    bare_total += bare;
    if (!measured) {
      measured = true;
      // Idle: let start-up settle, then count wakeups over five seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      const auto before = wakeups_so_far(agent->pid());
      std::this_thread::sleep_for(std::chrono::seconds(5));
      for (const auto& [name, count] : wakeups_so_far(agent->pid())) {
        auto was = before.find(name);
        const std::uint64_t since = was == before.end() ? count : count - std::min(count, was->second);
        wakeups[name] = static_cast<double>(since) / 5;
      }
    }
    agent->kill(SIGTERM);
    agent->wait();
  }
  if (bare_total > 0) {
    state.counters["bare_spawn_ms"] = 1000 * bare_total / static_cast<double>(state.iterations());
    state.counters["ratio_to_bare"] = agent_total / bare_total;
  }
  // Some kernels keep no scheduler counters; then nothing is reported.
  double all = 0;
  for (const auto& [name, rate] : wakeups) {
    all += rate;
    if (rate > 0) state.counters["idle_wakeups_per_s:" + name] = rate;
  }
  if (all > 0) state.counters["idle_wakeups_per_s"] = all;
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

// What the VM benchmarks share: the shipped agent as a process in a fresh
// home, and what /proc says about a process (its threads' wakeups and CPU
// time, and its own CPU time).
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "kit/child.hpp"
#include "kit/env.hpp"
#include "kit/fs.hpp"

namespace quillfen::testkit::bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every wait on the agent or the emulator; the VM emulates its CPU.
inline constexpr auto kStepLimit = 60s;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline void print(const std::string& line) {
  std::fputs(("vmbench: " + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// One thread name's share of a process (threads of one name add up).
struct ThreadTimes {
  std::uint64_t run_ns = 0;
  // Every switch onto a CPU: for a thread that blocks between events, its
  // wakeups.
  std::uint64_t slices = 0;
};

// Each thread of `pid` so far, by name, from its schedstat.
inline std::map<std::string, ThreadTimes> thread_times(pid_t pid) {
  std::map<std::string, ThreadTimes> by_name;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    std::uint64_t run = 0, wait = 0, slices = 0;
    if (std::ifstream(task.path() / "schedstat") >> run >> wait >> slices) {
      by_name[name].run_ns += run;
      by_name[name].slices += slices;
    }
  }
  return by_name;
}

// Per thread name between two readings, largest first; a thread that ended
// in between is not counted, one that started counts from zero. `per`
// turns a difference into the printed figure.
template <typename Field, typename Per>
std::vector<std::pair<double, std::string>> thread_deltas(const std::map<std::string, ThreadTimes>& before,
                                                          const std::map<std::string, ThreadTimes>& after,
                                                          Field field, Per per) {
  std::vector<std::pair<double, std::string>> out;
  for (const auto& [name, now] : after) {
    const auto was = before.find(name);
    const std::uint64_t then = was == before.end() ? 0 : field(was->second);
    const std::uint64_t since = field(now) - std::min(field(now), then);
    if (since > 0) out.emplace_back(per(since), name);
  }
  std::ranges::sort(out, std::greater{});
  return out;
}

inline std::string joined(const std::vector<std::pair<double, std::string>>& parts, std::string_view unit,
                          const char* format = "{:.2f}") {
  double total = 0;
  std::string text;
  for (const auto& [value, name] : parts) {
    total += value;
    text += fmt::format("{}{} ", text.empty() ? "" : ", ", name) + fmt::format(fmt::runtime(format), value) +
            std::string(unit);
  }
  return fmt::format(fmt::runtime(format), total) + std::string(unit) + " total (" + (text.empty() ? "none" : text) +
         ")";
}

// Wakeups per second between two readings.
inline std::string wakeup_rates(const std::map<std::string, ThreadTimes>& before,
                                const std::map<std::string, ThreadTimes>& after, Clock::duration window) {
  return joined(thread_deltas(before, after, [](const ThreadTimes& t) { return t.slices; },
                              [&](std::uint64_t n) { return static_cast<double>(n) / seconds(window); }),
                "/s");
}

// Milliseconds of CPU per second between two readings.
inline std::string cpu_rates(const std::map<std::string, ThreadTimes>& before,
                             const std::map<std::string, ThreadTimes>& after, Clock::duration window) {
  return joined(thread_deltas(before, after, [](const ThreadTimes& t) { return t.run_ns; },
                              [&](std::uint64_t ns) { return static_cast<double>(ns) / 1e6 / seconds(window); }),
                " ms/s");
}

// Milliseconds of CPU between two readings, in all.
inline std::string cpu_spent(const std::map<std::string, ThreadTimes>& before,
                             const std::map<std::string, ThreadTimes>& after) {
  return joined(thread_deltas(before, after, [](const ThreadTimes& t) { return t.run_ns; },
                              [](std::uint64_t ns) { return static_cast<double>(ns) / 1e6; }),
                " ms", "{:.0f}");
}

// The process's user and system time so far (its ended threads included),
// in seconds; none once it is gone.
inline std::optional<double> cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The name may hold spaces and parentheses; the fields after it do not.
  const auto end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end + 1));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  // After the name: state (field 3) up to stime (field 15).
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  if (!fields) return std::nullopt;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A child process whose standard error is read while the benchmark waits.
class Child {
 public:
  Child() = default;
  explicit Child(kit::Process process) { start(std::move(process)); }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return process_->pid(); }
  bool wait_log(std::string_view text, std::size_t from = 0) {
    return process_->wait_for_stderr(text, kStepLimit, from);
  }
  std::size_t log_mark() const { return process_->err().size(); }
  const std::string& log() const { return process_->err(); }

  // A fixed window, reading the child's output meanwhile (a full pipe would
  // stall it).
  void idle(Clock::duration d) {
    process_->wait_for_stderr("\n\x01", std::chrono::duration_cast<std::chrono::milliseconds>(d), log().size());
  }

  void stop() {
    if (!process_) return;
    process_->kill(SIGTERM);
    process_->wait(kStepLimit);
    process_.reset();
  }

 protected:
  void start(kit::Process process) { process_.emplace(std::move(process)); }

 private:
  std::optional<kit::Process> process_;
};

// The agent in a fresh home, with `config` as its config.toml (none: the
// default configuration) and `log_filter` as QUILLFEN_LOG.
class Agent : public Child {
 public:
  Agent(const std::string& bin, std::optional<std::string_view> config, const std::string& log_filter) {
    if (config) {
      kit::make_dirs(home_.config_home() + "/quillfen", 0700);
      kit::write_file(home_.config_home() + "/quillfen/config.toml", std::string(*config));
    }
    spawned_at_ = Clock::now();
    start(kit::Process::spawn({bin}, {{"NO_COLOR", "1"},
                                      {"QUILLFEN_LOG", log_filter},
                                      {"DISPLAY", std::nullopt},
                                      {"WAYLAND_DISPLAY", std::nullopt},
                                      {"XDG_SESSION_TYPE", std::nullopt},
                                      {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                                      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + home_.root() + "/no-bus"}}));
  }
  // Stopped while its home is still there.
  ~Agent() { stop(); }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  Clock::time_point spawned_at() const { return spawned_at_; }

 private:
  kit::HomeEnv home_;
  Clock::time_point spawned_at_;
};

}  // namespace quillfen::testkit::bench

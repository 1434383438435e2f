// The running agent and its own executable: an update replaces the image in
// the same process, a file that cannot run leaves the agent as it was, and
// a deleted executable ends the agent.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "kit/child.hpp"
#include "kit/env.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fs.hpp"

namespace {

using namespace quillfen;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStarted = "quillfen-agent started";

std::string proc_text(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string status_line(pid_t pid, std::string_view key) {
  std::istringstream in(proc_text(pid, "status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return {};
}

// Descriptors above the standard three that an exec would hand on, with
// their targets, as one listing shows them.
std::vector<std::string> inheritable_descriptors_now(pid_t pid) {
  std::vector<std::string> out;
  const auto dir = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir + "/fd", ec)) {
    const auto fd = e.path().filename().string();
    if (std::stoi(fd) <= 2) continue;
    std::istringstream info(proc_text(pid, ("fdinfo/" + fd).c_str()));
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("flags:")) continue;
      const auto flags = std::stoul(line.substr(6), nullptr, 8);
      if ((flags & 02000000) == 0) out.push_back(fd + " -> " + fs::read_symlink(e.path(), ec).string());
    }
  }
  return out;
}

// What this process would hand to a child it spawns now: its own
// descriptors without close-on-exec. Asked with fcntl, so that the listing
// opens nothing that could show up in it.
std::vector<std::string> handed_down_by_this_process() {
  std::vector<std::string> out;
  std::error_code ec;
  for (int fd = 3; fd < 1024; ++fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) continue;
    out.push_back(std::to_string(fd) + " -> " +
                  fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string());
  }
  return out;
}

class RunningAgent : public ::testing::Test {
 protected:
  void SetUp() override {
    systemd_.add_recorder("systemctl");
    systemd_.add_recorder("systemd-analyze", 1);
    bin_ = fs::path(home_.root()) / "bin";
    fs::create_directories(bin_);
    exe_ = bin_ / "quillfen-agent";
    fs::copy_file(QUILLFEN_QUICK_AGENT, exe_);
    handed_down_ = handed_down_by_this_process();
    agent_.emplace(kit::Process::spawn({exe_.string(), "--first", "two words"},
                                       {{"NO_COLOR", "1"}, {"QUILLFEN_LOG", std::nullopt}}));
    ASSERT_TRUE(agent_->wait_for_stderr(kStarted)) << agent_->err();
  }

  // A changed copy renamed over the running file, as a package update does.
  void replace_with(const std::string& extra, fs::perms perms = fs::perms::owner_all) {
    auto next = bin_ / ".quillfen-agent.new";
    fs::copy_file(QUILLFEN_QUICK_AGENT, next);
    std::ofstream(next, std::ios::app | std::ios::binary) << extra;
    fs::permissions(next, perms);
    fs::rename(next, exe_);
  }

  kit::HomeEnv home_;
  kit::FakeBin systemd_;
  fs::path bin_, exe_;
  std::vector<std::string> handed_down_;
  std::optional<kit::Process> agent_;
};

TEST_F(RunningAgent, UpdateReplacesTheImageInTheSameProcess) {
  const auto mark = agent_->err().size();
  replace_with("update");
  ASSERT_TRUE(agent_->wait_for_stderr(kStarted, kit::kProcessWait, mark)) << agent_->err();
  const auto err = agent_->err().substr(mark);
  EXPECT_NE(err.find("INFO quillfen_agent::binary_watch::relaunch: executable changed on disk — restarting as the new "
                     "binary path=\"\\\"" +
                     exe_.string() + "\\\"\""),
            std::string::npos)
      << err;
  EXPECT_EQ(proc_text(agent_->pid(), "cmdline"), exe_.string() + '\0' + "--first" + '\0' + "two words" + '\0');
  EXPECT_EQ(status_line(agent_->pid(), "SigBlk:\t"), "0000000000000000");
  EXPECT_EQ(err.find("another quillfen-agent is already running"), std::string::npos) << err;
  // Whatever the test runner handed down stays; nothing of the agent's own.
  // The sanitizer runtime opens pipes without close-on-exec that live for a
  // moment, longer on a loaded machine: wait (bounded) for a listing without
  // one.
  auto now = inheritable_descriptors_now(agent_->pid());
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (now != handed_down_ && std::chrono::steady_clock::now() < until) now = inheritable_descriptors_now(agent_->pid());
  EXPECT_EQ(now, handed_down_);

  ASSERT_TRUE(agent_->kill(SIGTERM));
  auto r = agent_->wait();
  EXPECT_TRUE(r.ok()) << r.describe();
}

TEST_F(RunningAgent, UnrunnableUpdateLeavesTheAgentRunningAndIsRetried) {
  const auto mark = agent_->err().size();
  replace_with("broken", fs::perms::owner_read | fs::perms::owner_write);
  constexpr auto kFailed = "WARN quillfen_agent::lifecycle: exec of the updated agent failed — restoring the current "
                           "image and retrying error=\"Permission denied\"";
  ASSERT_TRUE(agent_->wait_for_stderr(kFailed, kit::kProcessWait, mark)) << agent_->err();
  // Acknowledged, so the still-changed file is reported again.
  const auto again = agent_->err().size();
  ASSERT_TRUE(agent_->wait_for_stderr(kFailed, kit::kProcessWait, again)) << agent_->err();
  EXPECT_EQ(agent_->err().find(kStarted, mark), std::string::npos);
  ASSERT_TRUE(agent_->kill(SIGTERM));
  auto r = agent_->wait();
  EXPECT_TRUE(r.ok()) << r.describe();
}

TEST_F(RunningAgent, DeletedExecutableEndsTheAgent) {
  fs::remove(exe_);
  auto r = agent_->wait();
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_NE(r.err.find("INFO quillfen_agent::binary_watch: own executable is gone — the app was removed; shutting down"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("INFO quillfen_agent::shutdown: releasing the input hook and exiting reason=\"the app was "
                       "uninstalled\""),
            std::string::npos)
      << r.err;
}

}  // namespace

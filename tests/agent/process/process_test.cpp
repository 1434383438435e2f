/*
 * Checks the process helpers against fixed text and against live children. The parsers and the
 * status and duration formatters run over tables of input and expected output, where an absent
 * value stands for input that must be refused. The other tests start real processes, so they
 * depend on the order of spawn, exec, kill and reap. The hash is compared with itself under equal
 * and different keys.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/process/run_id.hpp"
#include "agent/process/spawn.hpp"
#include "agent/process/status.hpp"
#include "agent/process/table.hpp"
#include "kit/child.hpp"
#include "kit/fs.hpp"

namespace {

using namespace quillfen::agent::process;
using namespace std::chrono_literals;
namespace kit = quillfen::kit;

// The name runs to the last closing parenthesis, because a process name may itself contain ") ".
// The start time is the twentieth field after it: in the second line R is the first, 1 to 18
// follow, and 99 is the twentieth. Too few fields or a negative number refuses the whole line.
TEST(ProcStat, NameAndStartTimeAfterTheLastParenthesis) {
  struct Case {
    const char* line;
    std::optional<std::string> name;
    std::uint64_t ticks;
  } cases[] = {
      {"42 (quillfen-agent) S 1 42 42 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 123456 1 2 3\n", "quillfen-agent", 123456},
      {"7 (a) b) (c) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99 0\n", "a) b) (c", 99},
      {"7 (short) R 1 2 3\n", std::nullopt, 0},
      {"no parenthesis at all", std::nullopt, 0},
      {"7 (x) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -5 0\n", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto got = parse_stat(c.line);
    // Comparing presence first makes a refused line pass without a name and keeps the dereference
    // of the expected name below valid.
    ASSERT_EQ(got.has_value(), c.name.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->name, *c.name);
      EXPECT_EQ(got->start_ticks, c.ticks);
    }
  }
  EXPECT_EQ(parse_btime("cpu  1 2 3\nbtime 1700000000\nprocesses 5\n"), 1700000000u);
  // A missing btime line yields no value, so it cannot be confused with a boot time of 0.
  EXPECT_EQ(parse_btime("cpu  1 2 3\n"), std::nullopt);
}

TEST(ProcTable, ReadsALiveProcess) {
  auto child = kit::Process::spawn({"sleep", "600"});
  auto before = static_cast<std::uint64_t>(std::time(nullptr));
  std::optional<ProcessInfo> info;
  // Until the exec has happened, the child still runs the test's image.
  for (int i = 0; i < 6000; ++i) {
    info = read_process(child.pid());
    // A successful read is not enough, since it may still describe the image before exec. The loop
    // gives up after at least 12 seconds (6000 sleeps of 2 ms).
    if (info && info->name == "sleep") break;
    usleep(2000);
  }
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "sleep");
  EXPECT_EQ(info->uid, ::getuid());
  ASSERT_TRUE(info->exe);
  EXPECT_EQ(info->exe->filename(), "sleep");
  ASSERT_TRUE(info->started_at);
  // Whole seconds, so allow the second boundaries on both sides.
  EXPECT_LE(*info->started_at, before + 2);
  EXPECT_GE(*info->started_at + 2, before);

  bool listed = false;
  for (const auto& p : snapshot()) listed = listed || p.pid == child.pid();
  EXPECT_TRUE(listed);
  child.kill(SIGKILL);
  // A killed child stays in the process table as a zombie until it is reaped, so the read below
  // may find nothing only after this wait.
  child.wait();
  EXPECT_FALSE(read_process(child.pid()).has_value());
}

TEST(Texts, WaitStatusAndDuration) {
  struct StatusCase {
    // A raw wait status: the exit code sits in the second byte (3 << 8 is exit 3), a fatal signal
    // in the low seven bits, and 0x80 marks a core dump.
    int status;
    const char* text;
  } statuses[] = {
      {0, "exit status: 0"},
      {3 << 8, "exit status: 3"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
  };
  for (const auto& c : statuses) EXPECT_EQ(wait_status_text(c.status), c.text);
  struct DurationCase {
    std::chrono::nanoseconds d;
    const char* text;
  } durations[] = {
      {2s, "2s"},         {1500ms, "1.5s"},      {60s, "60s"},  {250ms, "250ms"}, {1ms + 1ns, "1.000001ms"},
      {1500ns, "1.5µs"}, {999ns, "999ns"},       {0ns, "0ns"},  {10s + 1ns, "10.000000001s"},
  };
  for (const auto& c : durations) EXPECT_EQ(duration_text(c.d), c.text);
}

TEST(RunToken, StableInAProcessAndNewInAnother) {
  const auto mine = run_id();
  EXPECT_EQ(run_id(), mine);
  // A forked child shares the image, so it keeps the value.
  auto r = kit::run_in_child([mine] { return run_id() == mine ? 0 : 1; });
  EXPECT_TRUE(r.ok()) << r.describe();
  // Same input, other keys: other hashes.
  const std::uint8_t pid[4] = {1, 0, 0, 0};
  // One differing key word over the same four bytes must be enough to change the hash.
  EXPECT_NE(siphash13(1, 2, pid), siphash13(1, 3, pid));
  EXPECT_EQ(siphash13(1, 2, pid), siphash13(1, 2, pid));
}

TEST(RunCaptured, BothStreamsAndTheBound) {
  // More than a pipe holds on both streams: neither may block the other.
  auto r = run_captured({"sh", "-c", "head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2; "
                                     "read x; echo \"in=$x\"; exit 4"},
                        30s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(WEXITSTATUS(r->status), 4);
  EXPECT_EQ(r->out.size(), 200000u + 4u);  // stdin is /dev/null: "in=" and a newline
  EXPECT_EQ(r->err.size(), 200000u);

  // A child that outlives its limit is reported as a timeout, not as a result with a status.
  auto hung = run_captured({"sleep", "600"}, 100ms);
  ASSERT_FALSE(hung.has_value());
  EXPECT_EQ(hung.error().kind, RunFailure::TimedOut);

  auto missing = run_captured({"/nonexistent/quillfen-tool"}, 30s);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, RunFailure::Spawn);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory (os error 2)");
}

}  // namespace

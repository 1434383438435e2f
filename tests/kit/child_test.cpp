/*
 * Checks the child runner and the descriptor capture with real children: lambdas in a fork and sh
 * scripts through spawn. The tests compare the collected result with how the child was made to
 * end, and many failure messages include the child's output through describe().
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

#include "kit/capture_fd.hpp"
#include "kit/child.hpp"

namespace quillfen::kit {
namespace {

struct BodyCase {
  const char* name;
  std::function<int()> body;
  bool exited;
  // The exit code when exited is true, otherwise the signal number.
  int code_or_signal;
};

class RunInChild : public ::testing::TestWithParam<BodyCase> {};

TEST_P(RunInChild, ReportsHowTheChildEnded) {
  const auto& c = GetParam();
  auto r = run_in_child(c.body);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exited, c.exited) << r.describe();
  EXPECT_EQ(c.exited ? r.exit_code : r.signal, c.code_or_signal) << r.describe();
}

INSTANTIATE_TEST_SUITE_P(
    Endings, RunInChild,
    ::testing::Values(BodyCase{"returns", [] { return 3; }, true, 3},
                      BodyCase{"aborts", []() -> int { std::abort(); }, false, SIGABRT},
                      BodyCase{"throws", []() -> int { throw std::runtime_error("x"); }, true, 125},
                      BodyCase{"exits", []() -> int { std::exit(7); }, true, 7}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RunInChild, CollectsBothOutputs) {
  auto r = run_in_child([] {
    std::printf("to out\n");
    std::fprintf(stderr, "to err\n");
    return 0;
  });
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.out, "to out\n");
  EXPECT_EQ(r.err, "to err\n");
}

// The body never returns, so after 200 ms wait kills it; the result then shows both the timeout
// and SIGKILL.
TEST(RunInChild, KillsAChildPastItsDeadline) {
  auto r = run_in_child(
      [] {
        for (;;) ::pause();
        return 0;
      },
      {.uid = std::nullopt, .timeout = std::chrono::milliseconds(200)});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
}

TEST(RunInChild, DropsToAnUnusedUid) {
  if (!can_change_uid()) GTEST_SKIP() << "needs root to change uid";
  uid_t uid = unused_uid();
  auto r = run_in_child([uid] { return ::getuid() == uid && ::geteuid() == uid && ::getgid() == uid ? 0 : 1; },
                        {.uid = uid});
  EXPECT_TRUE(r.ok()) << r.describe();
}

TEST(Spawn, RunsWithTheChangedEnvironment) {
  ::setenv("QF_KIT_GONE", "present", 1);
  // The - expansion yields "unset" only for a variable that is absent, not for an empty one, so
  // this tells removal from clearing.
  auto p = Process::spawn({"sh", "-c", "echo \"$QF_KIT_SET/${QF_KIT_GONE-unset}\"; echo oops >&2; exit 4"},
                          {{"QF_KIT_SET", "value"}, {"QF_KIT_GONE", std::nullopt}});
  ::unsetenv("QF_KIT_GONE");
  auto r = p.wait();
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "value/unset\n");
  EXPECT_EQ(r.err, "oops\n");
}

TEST(Spawn, ChildGetsDefaultSignalsEvenWhenTheTestBlocksThem) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  // The mask is inherited over exec: if spawn did not reset it, the SIGTERM below would stay
  // pending and wait would end in its timeout.
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto p = Process::spawn({"sh", "-c", "echo ready >&2; while :; do sleep 1; done"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(p.wait_for_stderr("ready"));
  ASSERT_TRUE(p.kill(SIGTERM));
  auto r = p.wait();
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGTERM) << r.describe();
}

TEST(Spawn, WaitForOutputGivesUpWhenTheChildEnds) {
  auto p = Process::spawn({"sh", "-c", "echo something-else >&2"});
  // The child's end closes the pipes, which ends the wait before its timeout.
  EXPECT_FALSE(p.wait_for_stderr("never printed"));
  EXPECT_TRUE(p.wait().ok());
}

TEST(CaptureFd, TakesWhatIsWrittenAndRestores) {
  // Runs in a child so that the outer pipe shows what reaches standard error once the capture is
  // gone: only "after".
  auto r = run_in_child([] {
    {
      CaptureFd cap;
      std::fprintf(stderr, "captured line\n");
      // Bypasses stdio, to show that the capture works on the descriptor itself.
      if (::write(STDERR_FILENO, "raw\n", 4) != 4) return 2;
      if (cap.text() != "captured line\nraw\n") return 1;
    }
    std::fprintf(stderr, "after\n");
    return 0;
  });
  EXPECT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.err, "after\n");
}

}  // namespace
}  // namespace quillfen::kit

// Shell commands, workflows and scripts on their worker threads, with the
// real /bin/sh.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "core/binding/action.hpp"
#include "inject/inject.hpp"
#include "inject/linux/launch.hpp"
#include "inject/support.hpp"
#include "kit/child.hpp"
#include "kit/fifo.hpp"
#include "log/capture.hpp"

namespace quillfen::inject::testing {
namespace {

using core::binding::Action;
namespace wf = core::binding::workflow;

// Runs real shell commands, workflows and scripts and observes them from outside, through a FIFO,
// a file, the event pipe or the log. Work started with execute goes on in another thread, so a
// test must first wait for a sign of it: a line in the FIFO, or a record found by wait_for_log,
// which polls until a deadline and returns false when that passes. Batches and records are checked
// after that sign. Calls to linux::run_shell_command skip the dispatch and return when the shell
// has ended.
bool wait_for_log(const log::ScopedCapture& logs, std::string_view message) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (logs.count(message) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(ShellCommand, RunsOnItsOwnThreadWithNullStreams) {
  kit::Fifo fifo;
  // stdin at end of file; all three streams on the null device.
  const std::string command =
      "if read line; then r=data; else r=eof; fi; "
      "printf '%s %s %s %s\\n' \"$r\" \"$(readlink /proc/$$/fd/0)\" \"$(readlink /proc/$$/fd/1)\" "
      "\"$(readlink /proc/$$/fd/2)\" > " + fifo.path();
  // The command asks for /proc/$$ because $$ stays the pid of the outer shell inside $(...), where
  // /proc/self would show the pipe of the substitution. The shell expands these words before it
  // redirects printf to the FIFO, so descriptor 1 is still the original one.
  execute(Action::run_shell_command(command));
  EXPECT_EQ(fifo.read_line(), "eof /dev/null /dev/null /dev/null");
}

TEST(ShellCommand, TheCommandIsOneArgumentAndNothingElseIsInterpolated) {
  kit::Fifo fifo;
  // Quotes and expansions belong to the command; the shell sees it whole.
  linux::run_shell_command("printf '%s|' \"$0\" 'a b' \"$#\" > " + fifo.path() + "; echo >> " + fifo.path());
  // printf repeats its format for each argument, giving the shell's own name, "a b" in one piece
  // and a count of 0 further arguments. The echo supplies the newline that ends the line.
  EXPECT_EQ(fifo.read_line(), "/bin/sh|a b|0|");
}

TEST(ShellCommand, EndsWithTheShellWhateverItsChildrenDo) {
  struct Case {
    const char* name;
    std::string command;
  };
  kit::Fifo fifo;
  // 20,000,000 bytes are far more than a pipe holds, so output into an unread pipe would block
  // here. The last case needs a wait for the shell itself: waiting for its streams to close would
  // take the sleeper's 600 seconds.
  const Case cases[] = {
      {"empty command", ""},
      {"much output on both streams", "head -c 20000000 /dev/zero; head -c 20000000 /dev/zero >&2"},
      // Would hold a pipe of ours open for as long as it lives.
      {"a background child keeps the streams", "sleep 600 & echo $! > " + fifo.path()},
  };
  // There is nothing to assert in the loop; the check is that each call returns.
  for (const auto& c : cases) linux::run_shell_command(c.command);
  // The last case sends the pid of its sleeper, which is then killed so that it does not outlive
  // the test.
  auto sleeper = fifo.read_line();
  ASSERT_TRUE(sleeper);
  ::kill(std::stoi(*sleeper), SIGKILL);
}

TEST(ShellCommand, ChildGetsDefaultSignalsAndAnEmptyMask) {
  // Signal dispositions and masks belong to the process and its threads, so they are changed in a
  // child and the test runner keeps its own.
  auto result = kit::run_in_child([] {
    // The agent ignores SIGPIPE; its children must not inherit that.
    ::signal(SIGPIPE, SIG_IGN);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    // A blocked mask, like an ignored signal, passes through fork and exec unless it is reset on
    // the way.
    pthread_sigmask(SIG_BLOCK, &block, nullptr);
    kit::TempDir dir;
    const std::string out = dir / "status";
    // Read by the command that replaces the shell: a waiting shell blocks
    // signals of its own.
    linux::run_shell_command("exec grep -E '^Sig(Ign|Blk)' /proc/self/status > " + out);
    const std::string text = kit::read_file(out);
    std::printf("%s", text.c_str());
    const auto ign_at = text.find("SigIgn:");
    const auto blk_at = text.find("SigBlk:");
    // Exit code 2 means that a line was missing, 1 that a mask was wrong.
    if (ign_at == std::string::npos || blk_at == std::string::npos) return 2;
    // The label is seven characters long; stoull skips the white space after it and reads the mask
    // as hex.
    const auto ign = std::stoull(text.substr(ign_at + 7), nullptr, 16);
    const auto blk = std::stoull(text.substr(blk_at + 7), nullptr, 16);
    // Signal n is bit n-1, so SIGPIPE, 13, is 0x1000. Only that bit must be clear in the ignored
    // set, while the blocked set must be zero altogether.
    return (ign & (1ull << (SIGPIPE - 1))) == 0 && blk == 0 ? 0 : 1;
  });
  EXPECT_TRUE(result.ok()) << result.describe();
}

TEST(Workflow, StepsRunInOrderOnTheirOwnThread) {
  use_event_pipe();
  take_batches();
  log::ScopedCapture logs;
  kit::Fifo fifo;
  const auto started = std::chrono::steady_clock::now();
  // The shell command comes last on purpose: once its line arrives, all the steps before it are
  // over.
  execute(Action::workflow({
      wf::PressKey{{0x04, 0x06}},
      wf::Delay{50},
      wf::PressKey{{0x04, 0x19}},
      wf::Delay{0},
      wf::TypeText{"hi"},
      wf::RunAppleScript{"tell app"},
      wf::PressKey{{0x00, 0x39}},  // no mapping: a warning, and the workflow goes on
      wf::RunShellCommand{"echo done > " + fifo.path()},
  }));
  ASSERT_EQ(fifo.read_line(), "done");
  // Only a lower bound, since a loaded machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
  // Two mapped chords give four batches; the text, script and unmapped steps add none.
  EXPECT_EQ(take_batches(), (Batches{{key(KEY_LEFTCTRL, 1), key(KEY_C, 1), syn},
                                     {key(KEY_C, 0), key(KEY_LEFTCTRL, 0), syn},
                                     {key(KEY_LEFTCTRL, 1), key(KEY_V, 1), syn},
                                     {key(KEY_V, 0), key(KEY_LEFTCTRL, 0), syn}}));
  EXPECT_EQ(logs.count("TypeText injection is not implemented on Linux yet"), 1u);
  EXPECT_EQ(logs.count("RunAppleScript is only supported on macOS"), 1u);
  EXPECT_EQ(logs.count("shortcut usage has no Linux mapping — press ignored"), 1u);
}

TEST(Script, WarnsFromItsWorkerAndDoesNothingElse) {
  use_event_pipe();
  take_batches();
  log::ScopedCapture logs;
  execute(Action::run_apple_script("display dialog \"x\""));
  // A script leaves nothing in a FIFO to wait for, so its warning serves as the signal.
  ASSERT_TRUE(wait_for_log(logs, "RunAppleScript is only supported on macOS"));
  auto warns = logs.find("RunAppleScript is only supported on macOS");
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(warns[0].target, "quillfen_inject::inject::linux");
  EXPECT_TRUE(take_batches().empty());
}

}  // namespace
}  // namespace quillfen::inject::testing

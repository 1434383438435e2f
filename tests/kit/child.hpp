// Child processes for tests that touch process-wide state (the installed
// log subscriber, the terminate handler, signals, exec, uid changes):
// run a lambda in a forked child, or start a real executable, and collect
// its exit status and output with bounded waits.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "kit/waits.hpp"

namespace quillfen::kit {

using namespace std::chrono_literals;

struct ChildResult {
  bool exited = false;     // ended through exit/_exit
  int exit_code = -1;      // when exited
  int signal = 0;          // the signal that ended it, when not exited
  bool timed_out = false;  // killed by the runner after its deadline
  std::string out;         // standard output
  std::string err;         // standard error

  bool ok() const noexcept { return exited && exit_code == 0; }
  // "exit 0", "signal 6 (Aborted)", "timed out", with the captured output,
  // for assertion messages.
  std::string describe() const;
};

struct ChildOptions {
  // Switch to this uid (and gid, with no supplementary groups) in the child
  // before the body runs. Needs root; see can_change_uid().
  std::optional<uid_t> uid;
  std::chrono::milliseconds timeout = 60s;
};

// A uid (equal to a gid) with no passwd or group entry.
uid_t unused_uid();
bool can_change_uid() noexcept;

// A running child with its standard output and error on pipes.
class Process {
 public:
  // Forks; the child runs `body` and exits with its result (125 when it
  // throws, 126 when the uid change fails). The body must not rely on other
  // threads of the test process: only the forking thread exists in the child.
  static Process fork(std::function<int()> body, const ChildOptions& options = {});

  // Starts `argv[0]` (searched on PATH when it has no '/') with the current
  // environment changed by `env` (a value sets, none unsets), an empty
  // signal mask and default SIGPIPE/SIGTERM/SIGINT. Throws when it cannot.
  static Process spawn(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::optional<std::string>>>& env = {});

  Process(Process&& other) noexcept;
  Process& operator=(Process&&) = delete;
  // Kills and reaps a child still running.
  ~Process();

  pid_t pid() const noexcept { return pid_; }
  bool kill(int sig) const noexcept;

  // Reads output until `text` appears in standard error (or output), the
  // child closes it, or the timeout passes. True when it appeared.
  // Only output from offset `from` on is searched (e.g. err().size() at an
  // earlier point, to wait for a second occurrence).
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout = kProcessWait, std::size_t from = 0);
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout = kProcessWait);

  // Waits for the child to end (killing it after the timeout) and returns
  // its status and all of its output.
  ChildResult wait(std::chrono::milliseconds timeout = 60s);

  const std::string& out() const noexcept { return out_; }
  const std::string& err() const noexcept { return err_; }

 private:
  Process(pid_t pid, int out_fd, int err_fd);
  // Reads what is there, waiting at most until `deadline`; false once both
  // pipes are closed and the child has ended.
  bool pump(std::chrono::steady_clock::time_point deadline);
  bool wait_for(const std::string& stream, std::string_view text, std::chrono::milliseconds timeout,
                std::size_t from = 0);
  void reap(int options);

  pid_t pid_ = -1;
  int pidfd_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> status_;
};

// Process::fork(body, options).wait(options.timeout).
ChildResult run_in_child(std::function<int()> body, const ChildOptions& options = {});

// A child holding an exclusive flock on `path` (created when missing) until
// killed; "held" on its standard output says it has it. The child makes
// system calls only: a forked copy of a threaded test may not touch a lock
// (malloc's, the log's) that another thread held at the fork.
Process hold_flock(const std::string& path);

}  // namespace quillfen::kit

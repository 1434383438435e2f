// Starting and reaping the injector's child processes. Children start with
// SIGPIPE, SIGTERM and SIGINT at their defaults and an empty signal mask,
// whatever the agent's own dispositions, and every one is reaped by a waiter
// of its own pid (never waitpid(-1), which would take other components'
// children).
#pragma once

#include <expected>
#include <string>
#include <sys/types.h>
#include <vector>

namespace quillfen::inject::process {

// A standard descriptor of the child: the null device, or a descriptor of
// ours dup'ed into place.
struct Stdio {
  int in = -1;   // -1: /dev/null
  int out = -1;  // -1: /dev/null
  int err = -1;  // -1: /dev/null
};

// Starts argv[0] (looked up on PATH when it has no '/') with the agent's
// environment; the errno when it cannot be started.
std::expected<pid_t, int> spawn(const std::vector<std::string>& argv, const Stdio& stdio = {});

// Waits for `pid` to end; its wait status, or the errno.
std::expected<int, int> wait(pid_t pid);

// Leaves `pid` to a detached waiter, for children nobody waits for.
void reap_in_background(pid_t pid);

// "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)".
std::string describe_status(int status);

}  // namespace quillfen::inject::process

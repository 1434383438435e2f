// Children through posix_spawn: SIGPIPE, SIGTERM and SIGINT back to their
// defaults and an empty signal mask, whatever the agent itself blocks or
// ignores. Every child is reaped.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <utility>
#include <vector>

namespace quillfen::agent::process {

// Starts `program` (searched on PATH when it has no '/') with `argv` (argv[0]
// included), the agent's environment plus `extra_env` (NAME=value entries
// that replace same-named ones), and the agent's standard streams.
std::expected<pid_t, std::error_code> spawn_inheriting(const std::string& program,
                                                       const std::vector<std::string>& argv,
                                                       const std::vector<std::pair<std::string, std::string>>& extra_env = {});

// What a captured run gave.
struct Captured {
  int status = 0;  // waitpid status
  std::string out;
  std::string err;
};

enum class RunFailure { Spawn, Wait, TimedOut };
struct RunError {
  RunFailure kind;
  std::error_code code;  // Spawn, Wait
  // "failed to spawn" texts use the OS error; a time-out says how long.
  std::string to_string() const;
};

// Runs `argv` (argv[0] searched on PATH) with standard input /dev/null and
// both output streams captured, read while waiting. A child still running
// after `timeout` is killed, reaped and reported as TimedOut.
std::expected<Captured, RunError> run_captured(const std::vector<std::string>& argv,
                                               std::chrono::milliseconds timeout);

// True for a normal exit with code 0.
bool exited_zero(int status) noexcept;

}  // namespace quillfen::agent::process

// Where the agent's log events go: the filter from QUILLFEN_LOG, standard
// error, and the daily file in the state directory. Set up once, first
// thing in main, and never torn down.
#pragma once

#include <optional>
#include <string>

namespace quillfen::agent::logging {

// The error of a missing home directory.
inline constexpr const char* kHomeNotFound = "could not resolve a home directory for the current user";

// Resolves the state directory and installs the process-wide subscriber.
void init();

// Everything of init() past resolving the state directory: `dir` is where
// the daily files go (created 0700 with its parents when missing); without
// one, `unavailable_error` (default: the missing-home text) is the `error`
// of the warning that logging goes to standard error only.
void init_with_state_dir(std::optional<std::string> dir,
                         std::optional<std::string> unavailable_error = std::nullopt);

// Installs a terminate handler that logs ERROR "agent panicked: {}" and then
// runs the handler it replaced.
void install_panic_hook();

}  // namespace quillfen::agent::logging

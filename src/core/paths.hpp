// The per-user places of the agent's files (configuration, data, state and
// the IPC socket) and the process-wide profile flag that names them.
// Paths are byte strings as the system gives them; none of them need be UTF-8.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "core/io_error.hpp"

namespace quillfen::core::paths {

// Settles once per process whether the development profile is active
// (`QUILLFEN_PROFILE` is exactly "dev") and gives the flag. Later changes of
// the variable have no effect.
bool ensure_profile_flag();

// "quillfen-dev" under the development profile, else "quillfen".
std::string_view app_dir_name(bool dev_profile) noexcept;

// `HOME` when set and non-empty, else the user database's home of the real
// user id; none when neither exists.
std::optional<std::filesystem::path> home_dir();

// Base from `XDG_CONFIG_HOME` (when absolute) or "~/.config/", then the
// application directory name.
std::optional<std::filesystem::path> config_dir(bool dev_profile);

// Base from `XDG_DATA_HOME` (when absolute) or "~/.local/share/".
std::optional<std::filesystem::path> data_dir();

// Base from `XDG_STATE_HOME` (when absolute) or "~/.local/state/": where the
// log files live.
std::optional<std::filesystem::path> state_dir();

// "agent.sock" in `$XDG_RUNTIME_DIR/<app>` when that variable is absolute,
// else in the configuration directory.
std::optional<std::filesystem::path> socket_path();

// The socket path as a name for the local-socket facility.
std::expected<std::filesystem::path, IoError> socket_name();

// "could not resolve a home directory for the current user"
inline constexpr std::string_view kNoHomeText = "could not resolve a home directory for the current user";

// Creates `dir` and every missing ancestor with mode 0700; directories that
// exist keep their modes. Fails when something other than a directory stands
// in the way.
std::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir);

}  // namespace quillfen::core::paths

// The systemd user unit "quillfen-agent.service" that follows the
// launch_at_login setting: its text, how a unit of ours is recognised, the
// per-user unit directories and the search path, the packaged-unit test,
// and the reconciliation that writes, enables, disables and removes it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/io_error.hpp"

namespace quillfen::agent::autostart::linux {

inline constexpr std::string_view kTarget = "quillfen_agent::autostart::linux";
inline constexpr std::string_view kUnitName = "quillfen-agent.service";
inline constexpr std::string_view kMarkerName = "autostart.enabled";

struct Timings {
  // A hung user manager must not keep the agent from starting: each
  // systemctl or systemd-analyze run is killed after this long.
  std::chrono::milliseconds command_timeout = std::chrono::seconds(10);
};

// The unit's twelve lines around an ExecStart value.
std::string render_unit(std::string_view exec_start);

// The ExecStart value for an executable path: "%" and "$" doubled, every
// backslash doubled (systemd reads it as an escape), and the whole quoted
// (inner quotes escaped) when it holds a space. None when the path holds a
// control character, which no unit line can carry.
std::optional<std::string> exec_start_value(const std::filesystem::path& exe);

// The value of the text's only "ExecStart=" line; none with no such line or
// more than one.
std::optional<std::string> exec_start_of(std::string_view unit_text);

// True when the text is exactly the rendering of its own ExecStart value.
bool is_generated_unit(std::string_view unit_text);

// The program an ExecStart value names (the inverse of exec_start_value).
std::string packaged_unit_program(std::string_view exec_start);

std::expected<std::filesystem::path, core::IoError> config_tier_unit_path();
std::expected<std::filesystem::path, core::IoError> data_tier_unit_path();

// Appends "<dir>/systemd/user" for each absolute entry of the variable (or
// of `default_list` when it is unset, not UTF-8 or blank).
void unit_dirs_from_env(const char* variable, std::string_view default_list,
                        std::vector<std::filesystem::path>& out);

// The data-tier and config-tier unit directories, those that can be formed.
std::vector<std::filesystem::path> own_unit_dirs();

// systemd-analyze's user unit path (or the fallback list), without `own`.
std::vector<std::filesystem::path> unit_search_dirs(const std::vector<std::filesystem::path>& own,
                                                    const Timings& timings = {});

// The first unit of our name on the search path, when it runs `exe`.
std::optional<std::filesystem::path> find_packaged_unit(const std::vector<std::filesystem::path>& dirs,
                                                        const std::filesystem::path& exe);

// Brings the unit in line with `enabled`. Never fails: failures are logged.
// Serialised process-wide, in call order; blocks its caller while files are
// written and systemctl runs (each run bounded by the timings).
void reconcile(bool enabled, const Timings& timings = {});

// The same on a short-lived thread of its own, so the caller goes on at
// once; its place in the order is taken before this returns. Runs in the
// caller when no thread can be started.
void reconcile_in_background(bool enabled, const Timings& timings = {});

// Waits until every reconcile begun so far has finished, so that the
// process never ends or replaces itself halfway through one.
void settle();

// The steps of reconcile, for tests and reconcile itself.
std::expected<void, core::IoError> reconcile_unit(bool enabled, const Timings& timings = {});
bool run_systemctl(const std::vector<std::string>& args, const Timings& timings = {});

}  // namespace quillfen::agent::autostart::linux

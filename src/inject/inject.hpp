// The injector's entry: opens applications, folders and addresses itself and
// hands every other action, wheel output and held chord to the Linux executor.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/binding/action.hpp"
#include "core/binding/shortcut.hpp"
#include "core/scroll.hpp"

namespace quillfen::inject {

inline constexpr const char* log_target = "quillfen_inject::inject";

// Carries out one action on the caller's thread. Nothing is returned:
// failures are logged.
void execute(const core::binding::Action& action);

// Emits one wheel delta on the action device, carrying the process's
// fractional remainder. Non-finite, zero and pixel deltas do nothing.
void emit_scroll(core::ScrollDelta delta);

// Moves one holder of a held chord from `previous` to `next` (either may be
// none); a key goes down with its first holder and up with its last.
void update_held_shortcut(std::optional<core::binding::KeyChord> previous,
                          std::optional<core::binding::KeyChord> next);

// Why opening a target failed.
class OpenFailure {
 public:
  enum class Kind : std::uint8_t { SystemError = 0, NotStarted = 1, Unsuccessful = 2 };

  static OpenFailure system_error() { return OpenFailure(Kind::SystemError); }
  // `commands`: those tried, e.g. "wslview, xdg-open".
  static OpenFailure not_started(std::string commands);
  static OpenFailure unsuccessful(std::string command, int wait_status, std::string stderr_text);

  Kind kind() const noexcept { return kind_; }
  // "IO error"; "error spawning command(s) '...'"; "command '...' did not
  // execute successfully; exit status: N" with the trimmed standard error
  // after "\ncommand stderr:\n" when there is any.
  std::string to_string() const;

 private:
  explicit OpenFailure(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string command_;
  int status_ = 0;
  std::string stderr_;
};

// A leading "~" that is the whole text or is followed by "/" becomes the
// home directory ($HOME when set and non-empty, else the password database);
// everything else comes back unchanged.
std::string expand_home_prefix(std::string_view target);

// Whether this is Windows Subsystem for Linux, judged from files under
// `root` (a seam for tests; "" is the real root).
bool running_under_wsl(std::string_view root = "");

// Expands and opens a target with the desktop's opener. The target is always
// one argument of its own; no shell parses it.
std::expected<void, OpenFailure> open_target(std::string_view target, std::string_view root = "");

// The last-resort opener, run as `sh -s -- <target>` with this on standard
// input; it reads the target as "$1" only.
extern const std::string_view builtin_open_script;

}  // namespace quillfen::inject

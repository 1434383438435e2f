/*
 * Keeps the agent's systemd user unit and its enablement in line with the autostart setting. A
 * reconcile first clears a generated unit out of the config tier, then sorts the data-tier unit
 * into absent, generated or foreign, and from that and the setting enables, disables, writes or
 * removes. Ownership rests on two proofs: a unit is ours if its text matches the template exactly,
 * and an enablement is ours if the marker file exists. Reconciles run one at a time in the order
 * their turns were taken, and most failures of systemctl are logged without stopping the run.
 */
#include "agent/autostart/linux.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/process/spawn.hpp"
#include "agent/process/table.hpp"
#include "agent/process/status.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "log/log.hpp"

namespace quillfen::agent::autostart::linux {

namespace fs = std::filesystem;
using core::IoError;

namespace {

// These two pieces also decide ownership, because is_generated_unit compares whole texts. After
// any change to them, units written from the earlier wording count as foreign and are no longer
// updated or removed.
constexpr std::string_view kBefore =
    "[Unit]\n"
    "Description=Quillfen background agent (Logitech HID++ device control)\n"
    "After=graphical-session.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "ExecStart=";
constexpr std::string_view kAfter =
    "\n"
    "Restart=on-failure\n"
    "RestartSec=5\n"
    "\n"
    "[Install]\n"
    "WantedBy=graphical-session.target\n";

// Builds the result in one pass and does not look again at inserted text, so doubling a character
// ends: a\b becomes a\\b. The search text must not be empty, or the position would stop advancing.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  for (;;) {
    auto hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

// The views point into the given text, which must outlive them. A final newline adds no empty last
// line, and a carriage return is dropped just where a newline follows it.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

using core::files::read_utf8;

std::string path_text(const fs::path& p) { return core::text::lossy_utf8(p.native()); }

std::string error_text(const IoError& e) { return e.to_string(); }

// XDG base when set, non-empty and absolute (raw bytes), else home + rel.
std::expected<fs::path, IoError> tier_dir(const char* variable, const char* home_relative) {
  // The home directory is looked up first, so without one this fails even when the variable holds
  // an absolute path.
  auto home = core::paths::home_dir();
  if (!home) return std::unexpected(IoError::custom(std::errc::no_such_file_or_directory, std::string(core::paths::kNoHomeText)));
  const char* v = std::getenv(variable);
  fs::path base = (v && v[0] == '/') ? fs::path(v) : *home / home_relative;
  return base / "systemd" / "user";
}

fs::path marker_path() {
  auto dir = core::paths::data_dir();
  return dir ? *dir / kMarkerName : fs::path(kMarkerName);
}

// The autostart lock as turns handed out in call order: a reconcile moved
// beside start-up takes its turn at once, so a reload that comes later
// still reconciles after it.
struct Turns {
  std::mutex mutex;
  std::condition_variable changed;
  std::uint64_t next = 0;     // the turn the next caller gets
  std::uint64_t serving = 0;  // the turn that may run now
};

// The first turn is 0 and serving starts at 0, so the first caller runs without waiting.
Turns& turns() {
  // Leaked: a detached reconcile may still run while the process exits.
  static auto* t = new Turns;
  return *t;
}

std::uint64_t take_turn() {
  std::lock_guard lock(turns().mutex);
  return turns().next++;
}

void clear_marker(const fs::path& marker) {
  if (::unlink(marker.c_str()) == 0) {
    QF_DEBUG(kTarget, "cleared the autostart marker", {{"path", path_text(marker)}});
  } else if (errno != ENOENT) {
    QF_WARN(kTarget, "could not clear the autostart marker",
            {{"error", error_text(IoError::from_errno(errno))}, {"path", path_text(marker)}});
  }
}

// The marker records that the enablement is Quillfen's own, which disable_if_marked later relies
// on. It is created before systemctl runs, so a crash in between leaves a marker without an
// enablement rather than an enablement nobody would undo. If it cannot be recorded, nothing is
// enabled.
void enable_with_marker(const Timings& timings) {
  const fs::path marker = marker_path();
  if (auto made = core::paths::create_private_dirs(marker.parent_path()); !made) {
    QF_WARN(kTarget, "could not record the autostart enablement; leaving autostart unchanged",
            {{"error", error_text(made.error())}});
    return;
  }
  const std::vector<std::string> enable = {"enable", std::string(kUnitName)};
  // O_EXCL tells a marker made by this call from one that was there before. A new one is taken
  // back if enabling fails; an existing one stays, since it may stand for an earlier enablement
  // that worked.
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    if (!run_systemctl(enable, timings)) clear_marker(marker);
  } else if (errno == EEXIST) {
    run_systemctl(enable, timings);
  } else {
    QF_WARN(kTarget, "could not record the autostart enablement; leaving autostart unchanged",
            {{"error", error_text(IoError::from_errno(errno))}});
  }
}

void disable_if_marked(const Timings& timings) {
  const fs::path marker = marker_path();
  struct stat st {};
  if (::stat(marker.c_str(), &st) != 0) {
    QF_DEBUG(kTarget, "autostart enablement was not made by Quillfen; leaving it alone");
    return;
  }
  // The marker goes only after a successful disable, so a failed one is tried again at the next
  // reconcile with autostart off.
  if (run_systemctl({"disable", std::string(kUnitName)}, timings)) clear_marker(marker);
}

std::expected<void, IoError> remove_generated_unit(const Timings& timings) {
  auto path = data_tier_unit_path();
  if (!path) return std::unexpected(path.error());
  auto text = read_utf8(*path);
  // A file that is missing or cannot be read counts as nothing to remove, not as an error.
  if (!text) return {};
  if (!is_generated_unit(*text)) {
    QF_WARN(kTarget, "leaving a systemd user unit this app did not write in place", {{"path", path_text(*path)}});
    return {};
  }
  if (::unlink(path->c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  QF_INFO(kTarget, "removed the generated systemd user unit", {{"path", path_text(*path)}});
  run_systemctl({"daemon-reload"}, timings);
  return {};
}

// Written aside and renamed into place, so a crash or a full disk never
// leaves a truncated unit (which would count as foreign and never be
// repaired).
std::expected<void, IoError> write_unit(const fs::path& path, std::string_view text) {
  core::files::ReplaceOptions options;
  options.mode = 0666;
  // The process id keeps two agents from sharing a temporary file, and the .tmp ending keeps
  // systemd from taking a leftover for a unit.
  options.temp_name = fmt::format(".{}.{}.tmp", kUnitName, ::getpid());
  auto written = core::files::replace_file(path, text, options);
  if (!written) return std::unexpected(std::move(written.error().error));
  return {};
}

std::expected<fs::path, IoError> own_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(IoError{ec, {}});
  return exe;
}

}  // namespace

std::string render_unit(std::string_view exec_start) {
  std::string out;
  out.reserve(kBefore.size() + exec_start.size() + kAfter.size());
  out.append(kBefore).append(exec_start).append(kAfter);
  return out;
}

// Escapes a path for ExecStart, where systemd gives backslash, percent and dollar a meaning of
// their own. For example, /opt/a b/50% becomes "/opt/a b/50%%", with the quotes added because of
// the space. A control character gives no value, since a newline would start another line in the
// unit.
std::optional<std::string> exec_start_value(const fs::path& exe) {
  std::string v = core::text::lossy_utf8(exe.native());
  for (unsigned char c : v) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  // Backslashes come first; done later, this step would double the one that escapes a quote below.
  replace_all(v, "\\", "\\\\");
  replace_all(v, "%", "%%");
  replace_all(v, "$", "$$");
  if (v.find(' ') != std::string::npos) {
    replace_all(v, "\"", "\\\"");
    v = "\"" + v + "\"";
  }
  return v;
}

std::optional<std::string> exec_start_of(std::string_view unit_text) {
  std::optional<std::string> found;
  for (auto line : split_lines(unit_text)) {
    if (!line.starts_with("ExecStart=")) continue;
    // A second ExecStart line makes the command ambiguous, so the unit yields no value and can be
    // neither generated nor a packaged match.
    if (found) return std::nullopt;
    found = std::string(line.substr(10));
  }
  return found;
}

// Takes the command out, renders the template around it and compares every byte. The command may
// name another path, so a unit from an earlier install location is still ours, while one added
// comment line or CRLF line ends make it foreign.
bool is_generated_unit(std::string_view unit_text) {
  auto value = exec_start_of(unit_text);
  return value && unit_text == render_unit(*value);
}

// Undoes the escaping of exec_start_value and drops the arguments: "/opt/a b/agent" --x gives
// /opt/a b/agent, and /usr/bin/agent --x gives /usr/bin/agent.
std::string packaged_unit_program(std::string_view v) {
  std::string program;
  if (v.starts_with('"')) {
    // A backslash takes the next character as it is: that undoes both the
    // quote escaping and the backslash doubling.
    for (std::size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '\\' && i + 1 < v.size() && (v[i + 1] == '"' || v[i + 1] == '\\')) {
        program.push_back(v[++i]);
      } else if (c == '"') {
        break;
      } else {
        program.push_back(c);
      }
    }
  } else {
    std::string_view rest = core::text::trim_start(v);
    std::size_t end = 0;
    while (end < rest.size()) {
      std::size_t bad = 1;
      auto d = core::text::decode_utf8(rest, end, &bad);
      if (d && core::text::is_unicode_whitespace(d->cp)) break;
      // Bytes that are not valid UTF-8 are stepped over and stay part of the program, so the loop
      // moves on with any input.
      end += d ? d->len : bad;
    }
    program = std::string(rest.substr(0, end));
    replace_all(program, "\\\\", "\\");
  }
  replace_all(program, "%%", "%");
  replace_all(program, "$$", "$");
  return program;
}

std::expected<fs::path, IoError> config_tier_unit_path() {
  auto dir = tier_dir("XDG_CONFIG_HOME", ".config");
  if (!dir) return std::unexpected(dir.error());
  return *dir / kUnitName;
}

std::expected<fs::path, IoError> data_tier_unit_path() {
  auto dir = tier_dir("XDG_DATA_HOME", ".local/share");
  if (!dir) return std::unexpected(dir.error());
  return *dir / kUnitName;
}

// Adds to the list in the variable's order, which is the search order. An unset, blank or
// non-UTF-8 variable falls back to the default list, and entries that are empty or relative are
// skipped: /a:b:/c adds /a/systemd/user and /c/systemd/user.
void unit_dirs_from_env(const char* variable, std::string_view default_list, std::vector<fs::path>& out) {
  const char* v = std::getenv(variable);
  std::string_view list = default_list;
  if (v && core::text::is_utf8(v) && !core::text::trim(v).empty()) list = v;
  while (true) {
    auto colon = list.find(':');
    std::string_view piece = core::text::trim(list.substr(0, colon));
    if (!piece.empty() && piece.front() == '/') out.push_back(fs::path(piece) / "systemd" / "user");
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
}

std::vector<fs::path> own_unit_dirs() {
  std::vector<fs::path> out;
  if (auto p = data_tier_unit_path()) out.push_back(p->parent_path());
  if (auto p = config_tier_unit_path()) out.push_back(p->parent_path());
  return out;
}

std::vector<fs::path> unit_search_dirs(const std::vector<fs::path>& own, const Timings& timings) {
  std::vector<fs::path> dirs;
  auto run = process::run_captured({"systemd-analyze", "--user", "unit-paths"}, timings.command_timeout);
  if (run && process::exited_zero(run->status) && core::text::is_utf8(run->out)) {
    for (auto line : split_lines(run->out)) {
      auto dir = core::text::trim(line);
      if (!dir.empty()) dirs.emplace_back(dir);
    }
  }
  // Reached when systemd-analyze fails, times out or prints nothing usable; the directories are
  // then put together from the environment and the usual fixed paths, higher precedence first.
  if (dirs.empty()) {
    unit_dirs_from_env("XDG_CONFIG_DIRS", "/etc/xdg", dirs);
    dirs.emplace_back("/etc/systemd/user");
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) dirs.push_back(fs::path(runtime) / "systemd" / "user");
    dirs.emplace_back("/run/systemd/user");
    unit_dirs_from_env("XDG_DATA_DIRS", "/usr/local/share:/usr/share", dirs);
    dirs.emplace_back("/usr/local/lib/systemd/user");
    dirs.emplace_back("/usr/lib/systemd/user");
  }
  // Our own directories are left out, or the unit this code writes could be mistaken for a
  // packaged one.
  std::erase_if(dirs, [&](const fs::path& d) {
    for (const auto& o : own) {
      if (process::same_path(d, o)) return true;
    }
    return false;
  });
  return dirs;
}

// The first directory that holds the unit decides, because systemd lets it shadow those after it.
// If that unit is unreadable, ambiguous or starts another program, the search ends without a match
// instead of going on to a unit systemd would not use.
std::optional<fs::path> find_packaged_unit(const std::vector<fs::path>& dirs, const fs::path& exe) {
  for (const auto& dir : dirs) {
    fs::path candidate = dir / kUnitName;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    auto text = read_utf8(candidate);
    if (!text) return std::nullopt;
    auto value = exec_start_of(*text);
    if (!value) return std::nullopt;
    fs::path program = packaged_unit_program(*value);
    std::error_code e1, e2;
    // Resolving both sides lets a unit that names a symlink match the real executable. If either
    // path cannot be resolved, the two are compared as written.
    auto cp = fs::canonical(program, e1);
    auto ce = fs::canonical(exe, e2);
    bool same = (!e1 && !e2) ? process::same_path(cp, ce) : process::same_path(program, exe);
    if (same) return candidate;
    return std::nullopt;
  }
  return std::nullopt;
}

// Returns true only for exit status zero. Each failure is logged here, so callers that go on
// regardless can ignore the result.
bool run_systemctl(const std::vector<std::string>& args, const Timings& timings) {
  std::string text;
  for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
  std::vector<std::string> argv = {"systemctl", "--user"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto run = process::run_captured(argv, timings.command_timeout);
  if (!run) {
    switch (run.error().kind) {
      case process::RunFailure::Spawn:
        QF_WARN(kTarget, fmt::format("systemctl --user {} failed to spawn: {}", text, run.error().to_string()));
        break;
      case process::RunFailure::Wait:
        QF_WARN(kTarget, fmt::format("systemctl --user {} could not be waited for: {}", text, run.error().to_string()));
        break;
      case process::RunFailure::TimedOut:
        QF_WARN(kTarget, fmt::format("systemctl --user {} did not finish within {} and was killed", text,
                                     process::duration_text(timings.command_timeout)));
        break;
    }
    return false;
  }
  if (!process::exited_zero(run->status)) {
    QF_WARN(kTarget, fmt::format("systemctl --user {} exited {}: {}", text, process::wait_status_text(run->status),
                                 core::text::trim(core::text::lossy_utf8(run->err))));
    return false;
  }
  QF_DEBUG(kTarget, fmt::format("systemctl --user {} succeeded", text));
  return true;
}

std::expected<void, IoError> reconcile_unit(bool enabled, const Timings& timings) {
  auto exe = own_executable();
  if (!exe) return std::unexpected(exe.error());

  // The config tier comes before the data tier in systemd's search, so a generated unit left there
  // would hide the one written below. A failure to remove it is logged and the reconcile goes on.
  if (auto legacy = config_tier_unit_path()) {
    if (auto text = read_utf8(*legacy)) {
      if (is_generated_unit(*text)) {
        if (::unlink(legacy->c_str()) == 0) {
          QF_INFO(kTarget, "removed the generated systemd user unit from the user's config tier",
                  {{"path", path_text(*legacy)}});
          run_systemctl({"daemon-reload"}, timings);
        } else {
          QF_WARN(kTarget, "could not remove the legacy systemd user unit",
                  {{"error", error_text(IoError::from_errno(errno))}, {"path", path_text(*legacy)}});
        }
      } else {
        QF_WARN(kTarget, "leaving a hand-edited systemd user unit in place; it takes precedence over Quillfen's own",
                {{"path", path_text(*legacy)}});
      }
    }
  }

  auto path = data_tier_unit_path();
  if (!path) return std::unexpected(path.error());

  enum class State { Absent, Generated, Foreign };
  // Foreign is the starting assumption, so a file that cannot be understood is left alone; absence
  // has to be shown by the error code.
  State state = State::Foreign;
  std::string current;
  if (auto text = read_utf8(*path)) {
    current = std::move(*text);
    state = is_generated_unit(current) ? State::Generated : State::Foreign;
  } else if (text.error().code == std::errc::no_such_file_or_directory ||
             text.error().code == std::errc::not_a_directory) {
    state = State::Absent;
  }
  // Any other file there (unreadable, not UTF-8) is not ours: foreign.

  if (state == State::Foreign) {
    QF_WARN(kTarget, "leaving a systemd user unit this app did not write in place", {{"path", path_text(*path)}});
    // The file stays untouched, but the setting still applies: the unit is enabled by name, and
    // disabled only if the marker says Quillfen enabled it.
    if (enabled) {
      enable_with_marker(timings);
    } else {
      disable_if_marked(timings);
    }
    return {};
  }

  if (!enabled) {
    if (state == State::Absent) {
      QF_DEBUG(kTarget, "systemd user unit already absent");
      disable_if_marked(timings);
      return {};
    }
    // Disabling comes before the removal, while systemctl can still read the unit's [Install]
    // section.
    disable_if_marked(timings);
    return remove_generated_unit(timings);
  }

  auto own = own_unit_dirs();
  auto dirs = unit_search_dirs(own, timings);
  if (auto packaged = find_packaged_unit(dirs, *exe)) {
    // A generated unit in the data tier would shadow the packaged one, so it has to go before the
    // enable. If it cannot be removed, the reconcile stops there.
    if (auto removed = remove_generated_unit(timings); !removed) return removed;
    QF_INFO(kTarget, "enabling the packaged systemd user unit", {{"path", path_text(*packaged)}});
    enable_with_marker(timings);
    return {};
  }

  auto value = exec_start_value(*exe);
  if (!value) {
    return std::unexpected(IoError::custom(
        std::errc::invalid_argument,
        fmt::format("the executable path {} holds a control character, which a systemd unit cannot carry",
                    core::text::debug_quote(exe->native()))));
  }
  const std::string rendered = render_unit(*value);
  // An unchanged unit saves the write and the reload, but it is enabled again in case the
  // enablement was lost.
  if (state == State::Generated && current == rendered) {
    QF_DEBUG(kTarget, "systemd user unit already current", {{"path", path_text(*path)}});
    enable_with_marker(timings);
    return {};
  }
  if (auto written = write_unit(*path, rendered); !written) return written;
  QF_INFO(kTarget, "systemd user unit written", {{"path", path_text(*path)}});
  // The manager reads the new text before the enable. A failed reload is logged and does not hold
  // the enable back.
  run_systemctl({"daemon-reload"}, timings);
  enable_with_marker(timings);
  return {};
}

namespace {

void reconcile_in_turn(std::uint64_t turn, bool enabled, const Timings& timings) {
  auto& t = turns();
  {
    std::unique_lock lock(t.mutex);
    t.changed.wait(lock, [&] { return t.serving == turn; });
  }
  // Nothing may leave this block early: without the increment below, each later turn and settle
  // would wait forever, and an exception leaving a detached thread would end the process.
  try {
    if (auto r = reconcile_unit(enabled, timings); !r) {
      QF_WARN(kTarget, "agent systemd unit reconcile failed", {{"error", error_text(r.error())}, {"enabled", enabled}});
    }
  } catch (const std::exception& e) {
    QF_WARN(kTarget, "agent systemd unit reconcile failed", {{"error", std::string(e.what())}, {"enabled", enabled}});
  } catch (...) {
    QF_WARN(kTarget, "agent systemd unit reconcile failed",
            {{"error", std::string("unknown exception")}, {"enabled", enabled}});
  }
  {
    std::lock_guard lock(t.mutex);
    ++t.serving;
  }
  // Waiters wait for different turns, so all are woken; a single wake-up could reach one whose
  // turn has not come.
  t.changed.notify_all();
}

}  // namespace

void reconcile(bool enabled, const Timings& timings) { reconcile_in_turn(take_turn(), enabled, timings); }

void reconcile_in_background(bool enabled, const Timings& timings) {
  // Taken on the caller's thread, so the order follows the calls and not the moment each thread
  // gets to run.
  const auto turn = take_turn();
  try {
    // The thread holds its own copy of the timings, so the caller's may go away. If it cannot
    // start, the work runs here and blocks the caller, because a turn once taken must be served.
    std::thread(reconcile_in_turn, turn, enabled, timings).detach();
  } catch (const std::system_error&) {
    reconcile_in_turn(turn, enabled, timings);
  }
}

// Waits for the turns handed out up to now. With turns 0 to 2 taken, it returns once serving
// reaches 3; reconciles that arrive later do not prolong the wait.
void settle() {
  auto& t = turns();
  std::unique_lock lock(t.mutex);
  const auto taken = t.next;
  t.changed.wait(lock, [&] { return t.serving >= taken; });
}

}  // namespace quillfen::agent::autostart::linux

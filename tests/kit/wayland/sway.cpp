/*
 * Runs sway or weston headless in a private directory and holds the constructor until the
 * compositor is ready for clients. Both go through start_compositor(), and a compositor that fails
 * to start or come up leaves process_ null with the reason in error_, so ok() has to be checked
 * before the other calls. Sway's socket paths are found by searching the directory, and msg() and
 * spawn_client() then use them.
 */
#include "kit/wayland/sway.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

namespace quillfen::kit {

std::string toplevel_client_path() { return QUILLFEN_TOPLEVEL_CLIENT; }

namespace {

// The first entry of `dir` whose name starts with `prefix` and ends with
// `suffix`, lock files aside.
std::string find_entry(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  // Stays empty when nothing matches or the directory cannot be opened. With the prefix
  // "wayland-", wayland-1 is taken and wayland-1.lock is passed over.
  std::string found;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n.starts_with(prefix) && n.ends_with(suffix) && !n.ends_with(".lock")) {
        found = dir + "/" + std::string(n);
        break;
      }
    }
    ::closedir(d);
  }
  return found;
}

// Starts a compositor as an unused uid that owns `dir`, its runtime
// directory and home; none, with the reason, when it cannot.
std::unique_ptr<Process> start_compositor(const std::string& dir, std::vector<std::string> command,
                                          std::vector<std::pair<std::string, std::optional<std::string>>> env,
                                          std::string& error) {
  const uid_t uid = unused_uid();
  // Done before the spawn, because the compositor creates its sockets here after it has given up
  // root. Giving a directory to another uid itself needs privilege, so an ordinary user stops at
  // this point.
  if (::chown(dir.c_str(), uid, uid) != 0 || ::chmod(dir.c_str(), 0700) != 0) {
    error = "cannot hand the runtime directory to the compositor's uid";
    return nullptr;
  }
  const std::string id = std::to_string(uid);
  // setpriv changes the ids and then execs the command in its own place, so the SIGTERM sent by
  // the destructors reaches the compositor itself.
  std::vector<std::string> argv{"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  argv.insert(argv.end(), command.begin(), command.end());
  for (const char* unset : {"WAYLAND_DISPLAY", "WAYLAND_SOCKET", "DISPLAY"}) env.emplace_back(unset, std::nullopt);
  env.emplace_back("XDG_RUNTIME_DIR", dir);
  env.emplace_back("HOME", dir);
  try {
    return std::make_unique<Process>(Process::spawn(argv, env));
  } catch (const std::exception& e) {
    error = "cannot start " + command.front() + ": " + e.what();
    return nullptr;
  }
}

}  // namespace

Sway::Sway() {
  const std::string config = dir_.path() + "/config";
  write_file(config, "");
  process_ = start_compositor(dir_.path(), {"sway", "-c", config},
                              {{"WLR_BACKENDS", "headless"}, {"WLR_LIBINPUT_NO_DEVICES", "1"}, {"WLR_RENDERER", "pixman"}},
                              error_);
  if (!process_) return;
  // Both sockets appear once sway is ready for clients.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    display_ = find_entry(dir_.path(), "wayland-", "");
    ipc_ = find_entry(dir_.path(), "sway-ipc.", ".sock");
    // The sockets may exist before sway answers on them, so a real request settles it. The order
    // matters: swaymsg runs only once ipc_ has a path.
    if (!display_.empty() && !ipc_.empty() && msg({"-t", "get_version"})) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "sway did not come up";
  // ok() tests this pointer, so clearing it is what marks the failure.
  process_.reset();
}

Sway::~Sway() {
  if (process_) {
    process_->kill(SIGTERM);
    // Waiting lets sway exit before dir_, which holds its sockets, is destroyed.
    process_->wait(std::chrono::seconds(30));
  }
}

Weston::Weston() {
  // The socket name can be fixed, with no search as for sway, because the runtime directory is
  // private to this object.
  process_ = start_compositor(
      dir_.path(), {"weston", "--backend=headless-backend.so", "--socket=" + display(), "--idle-time=0"}, {}, error_);
  if (!process_) return;
  if (process_->wait_for_stderr("launching", std::chrono::seconds(30))) return;
  // The captured output has to be read before the reset below discards the process.
  error_ = "weston did not come up: " + process_->err();
  process_.reset();
}

Weston::~Weston() {
  if (process_) {
    process_->kill(SIGTERM);
    process_->wait(std::chrono::seconds(30));
  }
}

bool Sway::msg(const std::vector<std::string>& args) {
  // Naming the socket keeps swaymsg from looking for a sway through its environment.
  std::vector<std::string> argv{"swaymsg", "-s", ipc_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Process::spawn(argv);
  return p.wait(std::chrono::seconds(30)).ok();
}

std::unique_ptr<Process> Sway::spawn_client(const std::string& app_id) {
  auto p = std::make_unique<Process>(Process::spawn(
      {toplevel_client_path(), app_id}, {{"XDG_RUNTIME_DIR", dir_.path()}, {"WAYLAND_DISPLAY", display_}}));
  // The client prints this after a round trip that follows its first buffer, so the window is
  // known to the compositor when this returns.
  if (!p->wait_for_stdout("mapped\n", std::chrono::seconds(30))) return nullptr;
  return p;
}

}  // namespace quillfen::kit

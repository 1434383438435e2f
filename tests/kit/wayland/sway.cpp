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

}  // namespace

Sway::Sway() {
  const uid_t uid = unused_uid();
  const std::string config = dir_.path() + "/config";
  write_file(config, "");
  if (::chown(dir_.path().c_str(), uid, uid) != 0 || ::chmod(dir_.path().c_str(), 0700) != 0) {
    error_ = "cannot hand the runtime directory to the compositor's uid";
    return;
  }
  const std::string id = std::to_string(uid);
  try {
    process_ = std::make_unique<Process>(Process::spawn(
        {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "sway", "-c", config},
        {{"XDG_RUNTIME_DIR", dir_.path()},
         {"HOME", dir_.path()},
         {"WLR_BACKENDS", "headless"},
         {"WLR_LIBINPUT_NO_DEVICES", "1"},
         {"WLR_RENDERER", "pixman"},
         {"WAYLAND_DISPLAY", std::nullopt},
         {"WAYLAND_SOCKET", std::nullopt},
         {"DISPLAY", std::nullopt}}));
  } catch (const std::exception& e) {
    error_ = std::string("cannot start sway: ") + e.what();
    return;
  }
  // Both sockets appear once sway is ready for clients.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    display_ = find_entry(dir_.path(), "wayland-", "");
    ipc_ = find_entry(dir_.path(), "sway-ipc.", ".sock");
    if (!display_.empty() && !ipc_.empty() && msg({"-t", "get_version"})) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  error_ = "sway did not come up";
  process_.reset();
}

Sway::~Sway() {
  if (process_) {
    process_->kill(SIGTERM);
    process_->wait(std::chrono::seconds(30));
  }
}

Weston::Weston() {
  const uid_t uid = unused_uid();
  if (::chown(dir_.path().c_str(), uid, uid) != 0 || ::chmod(dir_.path().c_str(), 0700) != 0) {
    error_ = "cannot hand the runtime directory to the compositor's uid";
    return;
  }
  const std::string id = std::to_string(uid);
  try {
    process_ = std::make_unique<Process>(Process::spawn(
        {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "weston", "--backend=headless-backend.so",
         "--socket=" + display(), "--idle-time=0"},
        {{"XDG_RUNTIME_DIR", dir_.path()}, {"HOME", dir_.path()}, {"WAYLAND_DISPLAY", std::nullopt},
         {"WAYLAND_SOCKET", std::nullopt}, {"DISPLAY", std::nullopt}}));
  } catch (const std::exception& e) {
    error_ = std::string("cannot start weston: ") + e.what();
    return;
  }
  if (process_->wait_for_stderr("launching", std::chrono::seconds(30))) return;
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
  std::vector<std::string> argv{"swaymsg", "-s", ipc_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Process::spawn(argv);
  return p.wait(std::chrono::seconds(30)).ok();
}

std::unique_ptr<Process> Sway::spawn_client(const std::string& app_id) {
  auto p = std::make_unique<Process>(Process::spawn(
      {toplevel_client_path(), app_id}, {{"XDG_RUNTIME_DIR", dir_.path()}, {"WAYLAND_DISPLAY", display_}}));
  if (!p->wait_for_stdout("mapped\n", std::chrono::seconds(30))) return nullptr;
  return p;
}

}  // namespace quillfen::kit

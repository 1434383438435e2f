// A stand-in for quillfen-overlay, compiled so that /proc shows its own
// image (a script's would be the shell's). QUILLFEN_FAKE_OVERLAY lists what
// it does, comma-separated, in this order:
//   record=<file>  write argv, QUILLFEN_RUN, open descriptors, blocked and
//                  ignored signals to <file> (renamed into place when whole)
//   ignore-term    ignore SIGTERM
//   lock           create and lock <QUILLFEN_FAKE_DIR>/overlay.lock
//   claim          write overlay.claim with its run, pid, start time, image
//   run=<n>        claim this run instead of QUILLFEN_RUN
//   hold           stay until killed; without it, exit at once
//   exit=<n>       the exit code (default 0)
// It prints "ready pid=<pid>" when it has done all of that.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/process/table.hpp"

namespace {

std::string status_line(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return {};
  char line[512];
  std::string out;
  while (std::fgets(line, sizeof line, f)) {
    if (std::string_view(line).starts_with(key)) out = std::string(line + std::strlen(key));
  }
  std::fclose(f);
  while (!out.empty() && (out.back() == '\n' || out.front() == '\t')) {
    if (out.back() == '\n') out.pop_back();
    else out.erase(0, 1);
  }
  return out;
}

void write_whole(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) std::_Exit(90);
  std::fputs(text.c_str(), f);
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const char* modes = std::getenv("QUILLFEN_FAKE_OVERLAY");
  const char* dir = std::getenv("QUILLFEN_FAKE_DIR");
  const char* run_env = std::getenv("QUILLFEN_RUN");
  std::string run = run_env ? run_env : "";
  int code = 0;
  bool hold = false;
  std::string_view rest = modes ? modes : "";
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string item(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    if (item.starts_with("record=")) {
      std::string text = "argc=" + std::to_string(argc) + "\n";
      for (int i = 0; i < argc; ++i) text += fmt::format("argv{}={}\n", i, argv[i]);
      text += fmt::format("run={}\n", run_env ? run_env : "(unset)");
      text += "fds=";
      if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
          if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
          text += std::string(e->d_name) + " ";
        }
        ::closedir(d);
      }
      text += fmt::format("\nblocked={}\nignored={}\n", status_line("SigBlk:"), status_line("SigIgn:"));
      write_whole(item.substr(7), text);
    } else if (item == "ignore-term") {
      std::signal(SIGTERM, SIG_IGN);
    } else if (item == "lock") {
      std::string lock = std::string(dir ? dir : ".") + "/overlay.lock";
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 91;
    } else if (item.starts_with("run=")) {
      run = item.substr(4);
    } else if (item == "claim") {
      auto self = quillfen::agent::process::read_process(::getpid());
      std::string text = fmt::format("# fake overlay\nrun = {}\ncompat=1\npid={}\n", run, ::getpid());
      if (self && self->started_at) text += fmt::format("started_at={}\n", *self->started_at);
      if (self && self->exe) text += fmt::format("image={}\n", self->exe->string());
      write_whole(std::string(dir ? dir : ".") + "/overlay.claim", text);
    } else if (item == "hold") {
      hold = true;
    } else if (item.starts_with("exit=")) {
      code = std::atoi(item.c_str() + 5);
    }
  }
  // Tell a waiting test it is ready.
  std::printf("ready pid=%d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  while (hold) ::pause();
  return code;
}

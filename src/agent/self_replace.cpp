/*
 * Swaps the running image for another executable in two steps that share one static list. At start
 * the numbers of the open descriptors are recorded; later the exec step marks the rest above 2
 * close-on-exec, clears the signal mask and calls execve.
 */
#include "agent/self_replace.hpp"

#include <cerrno>
#include <csignal>
#include <unistd.h>
#include <dirent.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace quillfen::agent::self_replace {

namespace {

std::vector<int>& inherited() {
  static std::vector<int> fds;
  return fds;
}

template <class F>
void for_each_open_descriptor(F f) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  // Listing the directory opens a descriptor that appears in the listing; it is skipped because
  // closedir ends it.
  const int own = ::dirfd(dir);
  while (auto* entry = ::readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) f(fd);
  }
  ::closedir(dir);
}

}  // namespace

void remember_inherited_descriptors() {
  for_each_open_descriptor([](int fd) { inherited().push_back(fd); });
}

std::vector<std::string> replacement_argv(const std::filesystem::path& program, std::span<const std::string> own_args) {
  std::vector<std::string> argv;
  argv.reserve(own_args.size() + 1);
  argv.push_back(program.string());
  argv.insert(argv.end(), own_args.begin(), own_args.end());
  return argv;
}

std::error_code exec_replacement(const std::filesystem::path& program, std::span<const std::string> own_args) {
  auto args = replacement_argv(program, own_args);
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  // execve needs a null at the end. The pointers refer into args, which must stay unchanged until
  // the call.
  argv.push_back(nullptr);

  for_each_open_descriptor([](int fd) {
    if (fd <= 2 || std::find(inherited().begin(), inherited().end(), fd) != inherited().end()) return;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  });

  sigset_t empty, previous;
  sigemptyset(&empty);
  pthread_sigmask(SIG_SETMASK, &empty, &previous);
  ::execve(program.c_str(), argv.data(), environ);
  // Reached only when execve failed. errno is saved before another call can change it, then the
  // old mask returns.
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return {error, std::generic_category()};
}

}  // namespace quillfen::agent::self_replace

#include "agent/self_replace.hpp"

#include <cerrno>
#include <csignal>
#include <unistd.h>

extern char** environ;

namespace quillfen::agent::self_replace {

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
  argv.push_back(nullptr);

  sigset_t empty, previous;
  sigemptyset(&empty);
  pthread_sigmask(SIG_SETMASK, &empty, &previous);
  ::execve(program.c_str(), argv.data(), environ);
  const int error = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return {error, std::generic_category()};
}

}  // namespace quillfen::agent::self_replace

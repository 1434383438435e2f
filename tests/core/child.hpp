// Runs a function in a forked child (through the kit's runner) and hands
// back the text it returns, so process-wide state (the profile flag, the
// environment, uid changes, locks) stays out of the test process.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit/child.hpp"

namespace quillfen::core::testing {

// The child's returned text, or none when it crashed or exited otherwise.
inline std::optional<std::string> in_child(const std::function<std::string()>& fn,
                                           const kit::ChildOptions& options = {}) {
  const kit::ChildResult r = kit::run_in_child(
      [&] {
        const std::string out = fn();
        std::fwrite(out.data(), 1, out.size(), stdout);
        return 0;
      },
      options);
  if (!r.ok()) return std::nullopt;
  return r.out;
}

// Sets (or, for none, unsets) a variable in the current process.
inline void put_env(const char* name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

// Restores the variables it touched when it goes.
class EnvGuard {
 public:
  EnvGuard() = default;
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put_env(it->first.c_str(), it->second);
  }
  EnvGuard& put(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    put_env(name, value);
    return *this;
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory, removed with its contents when it goes.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quillfen-core-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs the child as a user without a user database entry.
inline kit::ChildOptions as_unknown_user() {
  kit::ChildOptions o;
  o.uid = kit::unused_uid();
  return o;
}

}  // namespace quillfen::core::testing

// Environment fixtures: variables set for a scope, and a throw-away home
// with its own XDG base directories.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/fs.hpp"

namespace quillfen::kit {

// Sets or unsets environment variables; every variable it touched gets its
// old value (or absence) back when the object goes, in reverse order.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);
  // PATH becomes `dir` followed by the old PATH.
  ScopedEnv& prepend_path(const std::string& dir);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A temporary HOME with XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_STATE_HOME,
// XDG_CACHE_HOME and XDG_RUNTIME_DIR (0700) in it, and QUILLFEN_PROFILE
// unset. With `xdg` false the XDG variables are unset instead, so the
// home-based defaults apply: the accessors then name those default places
// (not created) and runtime_dir() is empty. Everything is restored and
// removed afterwards.
class HomeEnv {
 public:
  struct Options {
    bool xdg = true;
  };
  HomeEnv() : HomeEnv(Options{}) {}
  explicit HomeEnv(Options options);

  const std::string& root() const noexcept { return dir_.path(); }
  const std::string& home() const noexcept { return home_; }
  const std::string& config_home() const noexcept { return config_; }
  const std::string& data_home() const noexcept { return data_; }
  const std::string& state_home() const noexcept { return state_; }
  const std::string& cache_home() const noexcept { return cache_; }
  const std::string& runtime_dir() const noexcept { return runtime_; }
  // For further variables that must be restored with the rest.
  ScopedEnv& env() noexcept { return env_; }

 private:
  TempDir dir_;
  std::string home_, config_, data_, state_, cache_, runtime_;
  ScopedEnv env_;
};

}  // namespace quillfen::kit

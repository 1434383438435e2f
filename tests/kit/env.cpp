/*
 * Changes environment variables for a scope by recording each old value before the change and
 * replaying the records backwards on destruction. HomeEnv builds on this: it makes a home inside a
 * temporary directory, then either points the XDG variables at sibling directories or unsets them.
 * The environment is shared by the whole process, so overlapping scopes must end in the reverse
 * order of their start.
 */
#include "kit/env.hpp"

#include <cstdlib>
#include <sys/stat.h>

namespace quillfen::kit {

ScopedEnv::~ScopedEnv() {
  // Newest first, because a name can be recorded twice: "old" set to "one" and then "two" leaves
  // records "old", "one", and only the backward replay ends on "old".
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second) {
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::remember(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // Copied, since a later setenv may invalidate the pointer. A variable set to "" stays distinct
  // from an absent one.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv& ScopedEnv::prepend_path(const std::string& dir) {
  const char* old = std::getenv("PATH");
  std::string value = dir;
  // No colon after `dir` when PATH is empty, as an empty PATH element means the current directory.
  if (old != nullptr && old[0] != '\0') value += std::string(":") + old;
  return set("PATH", value);
}

HomeEnv::HomeEnv(Options options) : dir_("quillfen-home"), home_(dir_ / "home") {
  make_dirs(home_, 0700);
  env_.set("HOME", home_).unset("QUILLFEN_PROFILE");
  if (!options.xdg) {
    // The paths the home-based defaults give; nothing is created.
    config_ = home_ + "/.config";
    data_ = home_ + "/.local/share";
    state_ = home_ + "/.local/state";
    cache_ = home_ + "/.cache";
    for (const char* name :
         {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"}) {
      env_.unset(name);
    }
    return;
  }
  config_ = dir_ / "config";
  data_ = dir_ / "data";
  state_ = dir_ / "state";
  cache_ = dir_ / "cache";
  runtime_ = dir_ / "runtime";
  const std::pair<const char*, const std::string*> vars[] = {
      {"XDG_CONFIG_HOME", &config_}, {"XDG_DATA_HOME", &data_},   {"XDG_STATE_HOME", &state_},
      {"XDG_CACHE_HOME", &cache_},   {"XDG_RUNTIME_DIR", &runtime_}};
  for (const auto& [name, path] : vars) {
    make_dirs(*path, 0700);
    env_.set(name, *path);
  }
}

}  // namespace quillfen::kit

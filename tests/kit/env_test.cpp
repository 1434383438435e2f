/*
 * Checks that the environment fixtures change what getenv sees while they live and put it back
 * when their scope closes. The tests take values before an inner block, change them inside it and
 * compare after it, so the destructors have run by then.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "kit/env.hpp"
#include "kit/fs.hpp"

namespace quillfen::kit {
namespace {

// Copies the value, so a result taken before a fixture starts stays valid after the variable
// changes, and absence compares as nullopt.
std::optional<std::string> get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnv, RestoresValuesAndAbsence) {
  ::setenv("QF_KIT_A", "old", 1);
  ::unsetenv("QF_KIT_B");
  {
    ScopedEnv env;
    // QF_KIT_A is changed twice so that restoring must go back past "one" to "old".
    env.set("QF_KIT_A", "one").set("QF_KIT_A", "two").set("QF_KIT_B", "new");
    EXPECT_EQ(get("QF_KIT_A"), "two");
    env.unset("QF_KIT_B");
    EXPECT_EQ(get("QF_KIT_B"), std::nullopt);
  }
  EXPECT_EQ(get("QF_KIT_A"), "old");
  EXPECT_EQ(get("QF_KIT_B"), std::nullopt);
  ::unsetenv("QF_KIT_A");
}

TEST(ScopedEnv, PrependsToPath) {
  auto before = get("PATH");
  {
    ScopedEnv env;
    env.prepend_path("/x/bin");
    // The colon is expected only if PATH was set.
    EXPECT_EQ(get("PATH"), "/x/bin" + (before ? ":" + *before : std::string{}));
  }
  EXPECT_EQ(get("PATH"), before);
}

TEST(HomeEnv, PointsEveryBaseIntoItsOwnTreeAndCleansUp) {
  auto home_before = get("HOME");
  auto state_before = get("XDG_STATE_HOME");
  // Lives outside the block so the path can still be checked once the fixture is gone.
  std::string root;
  {
    HomeEnv env;
    root = env.root();
    EXPECT_EQ(get("HOME"), env.home());
    EXPECT_EQ(get("XDG_CONFIG_HOME"), env.config_home());
    EXPECT_EQ(get("XDG_DATA_HOME"), env.data_home());
    EXPECT_EQ(get("XDG_STATE_HOME"), env.state_home());
    EXPECT_EQ(get("XDG_RUNTIME_DIR"), env.runtime_dir());
    EXPECT_EQ(get("QUILLFEN_PROFILE"), std::nullopt);
    EXPECT_EQ(file_mode(env.runtime_dir()), 0700);
    EXPECT_TRUE(env.state_home().starts_with(root));
    // A file left in the tree makes the later check cover removal of a directory that is not
    // empty.
    write_file(env.state_home() + "/leftover", "x");
  }
  EXPECT_FALSE(exists(root));
  EXPECT_EQ(get("HOME"), home_before);
  EXPECT_EQ(get("XDG_STATE_HOME"), state_before);
}

TEST(HomeEnv, WithoutXdgUsesTheHomeDefaults) {
  HomeEnv env({.xdg = false});
  for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    EXPECT_EQ(get(name), std::nullopt) << name;
  }
  // Only the name is compared, as this mode does not create the directory.
  EXPECT_EQ(env.state_home(), env.home() + "/.local/state");
  EXPECT_TRUE(env.runtime_dir().empty());
}

}  // namespace
}  // namespace quillfen::kit

/*
 * Checks where configuration, data, state and the agent socket live for a given environment, and
 * how private directories are created. The profile flag is fixed on first use within a process, so
 * lookups run in forked children that set their variables before asking for a path. The children
 * return the paths as one line of text, with "-" for a path that could not be resolved. Directory
 * creation is tested in the test process itself, on a scratch directory.
 */
#include "core/paths.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "child.hpp"

namespace quillfen::core::paths {
namespace {

using testing::in_child;
using testing::put_env;

// The defaults describe a plain user with a home and nothing else set, so a case names just the
// variables it changes. None removes a variable from the child, which also keeps the developer's
// own settings out of the result.
struct Env {
  std::optional<std::string> profile = std::nullopt;
  std::optional<std::string> home = "/h";
  std::optional<std::string> config = std::nullopt;
  std::optional<std::string> data = std::nullopt;
  std::optional<std::string> state = std::nullopt;
  std::optional<std::string> runtime = std::nullopt;
};

// native() keeps the path's bytes as they are, which the case with a byte outside UTF-8 needs.
std::string show(const std::optional<std::filesystem::path>& p) { return p ? p->native() : "-"; }

// "config | data | state | socket" computed in a child with exactly `env`.
std::string dirs_in_child(const Env& env) {
  return in_child([&] {
           put_env("QUILLFEN_PROFILE", env.profile);
           put_env("HOME", env.home);
           put_env("XDG_CONFIG_HOME", env.config);
           put_env("XDG_DATA_HOME", env.data);
           put_env("XDG_STATE_HOME", env.state);
           put_env("XDG_RUNTIME_DIR", env.runtime);
           return show(config_dir(ensure_profile_flag())) + " | " + show(data_dir()) + " | " + show(state_dir()) +
                  " | " + show(socket_path());
         })
      .value_or("<child failed>");
}

TEST(Paths, DirectoriesFromEnvironment) {
  struct Case {
    Env env;
    std::string want;
  };
  // An XDG value counts when it is an absolute path; empty or relative ones such as "cfg" fall
  // back to the default under the home. The socket uses the runtime directory if that is usable
  // and otherwise sits in the configuration directory, so XDG_CONFIG_HOME=/x alone moves it to
  // /x/quillfen/agent.sock. The dev profile renames the last directory in all four paths.
  const Case cases[] = {
      {{}, "/h/.config/quillfen | /h/.local/share/quillfen | /h/.local/state/quillfen | /h/.config/quillfen/agent.sock"},
      {{.config = "cfg"}, "/h/.config/quillfen | /h/.local/share/quillfen | /h/.local/state/quillfen | "
                          "/h/.config/quillfen/agent.sock"},
      {{.config = ""}, "/h/.config/quillfen | /h/.local/share/quillfen | /h/.local/state/quillfen | "
                       "/h/.config/quillfen/agent.sock"},
      {{.config = "/x"}, "/x/quillfen | /h/.local/share/quillfen | /h/.local/state/quillfen | /x/quillfen/agent.sock"},
      {{.config = "/x", .runtime = "/run/user/1000"},
       "/x/quillfen | /h/.local/share/quillfen | /h/.local/state/quillfen | /run/user/1000/quillfen/agent.sock"},
      {{.runtime = "run"}, "/h/.config/quillfen | /h/.local/share/quillfen | /h/.local/state/quillfen | "
                           "/h/.config/quillfen/agent.sock"},
      {{.data = "/d", .state = "/s/"}, "/h/.config/quillfen | /d/quillfen | /s/quillfen | /h/.config/quillfen/agent.sock"},
      {{.data = "d", .state = ""}, "/h/.config/quillfen | /h/.local/share/quillfen | /h/.local/state/quillfen | "
                                   "/h/.config/quillfen/agent.sock"},
      {{.profile = "dev", .config = "/x", .runtime = "/r"},
       "/x/quillfen-dev | /h/.local/share/quillfen-dev | /h/.local/state/quillfen-dev | /r/quillfen-dev/agent.sock"},
      // Bytes that are not UTF-8 pass through unchanged.
      {{.home = "/h\xff"}, "/h\xff/.config/quillfen | /h\xff/.local/share/quillfen | /h\xff/.local/state/quillfen | "
                           "/h\xff/.config/quillfen/agent.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(dirs_in_child(c.env), c.want);
}

TEST(Paths, EmptyHomeFallsBackToUserDatabase) {
  const struct passwd* pw = ::getpwuid(::getuid());
  // The expected paths are built from this entry, so without a home in it there is nothing to
  // compare against.
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') GTEST_SKIP() << "no user database home";
  const std::filesystem::path home(pw->pw_dir);
  const std::string got = dirs_in_child({.home = ""});
  EXPECT_EQ(got, (home / ".config/quillfen").native() + " | " + (home / ".local/share/quillfen").native() + " | " +
                     (home / ".local/state/quillfen").native() + " | " +
                     (home / ".config/quillfen/agent.sock").native());
  // An unset HOME must behave like an empty one.
  EXPECT_EQ(dirs_in_child({.home = std::nullopt}), got);
}

TEST(Paths, ProfileFlagValues) {
  struct Case {
    std::optional<std::string> value;
    bool dev;
  };
  // The match is exact: other case, trailing blanks and longer words all select the default
  // profile.
  const Case cases[] = {
      {"dev", true},    {"Dev", false},  {"DEV", false}, {"development", false}, {"prod", false},
      {"production", false}, {"", false}, {"dev ", false}, {"\xff", false}, {std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A fresh child for each value, since a process that has settled its flag would go on giving
    // the first answer.
    const auto got = in_child([&] {
      put_env("QUILLFEN_PROFILE", c.value);
      return std::string(ensure_profile_flag() ? "dev" : "default");
    });
    EXPECT_EQ(got, c.dev ? "dev" : "default") << c.value.value_or("<unset>");
  }
}

TEST(Paths, ProfileFlagIsSettledOnFirstUse) {
  const auto got = in_child([] {
    put_env("HOME", "/h");
    put_env("XDG_CONFIG_HOME", std::nullopt);
    put_env("QUILLFEN_PROFILE", std::nullopt);
    // This call settles the flag while the variable is unset. Setting it to dev afterwards must
    // change neither the configuration nor the data path, or one process could spread its files
    // over two profiles.
    std::string out = show(config_dir(ensure_profile_flag()));
    put_env("QUILLFEN_PROFILE", "dev");
    out += " " + show(config_dir(ensure_profile_flag())) + " " + show(data_dir());
    // The XDG variables are read on every call.
    put_env("XDG_CONFIG_HOME", "/later");
    return out + " " + show(config_dir(ensure_profile_flag()));
  });
  EXPECT_EQ(got, "/h/.config/quillfen /h/.config/quillfen /h/.local/share/quillfen /later/quillfen");
}

TEST(Paths, NoHomeDirectoryAnywhere) {
  if (!kit::can_change_uid()) GTEST_SKIP() << "needs root to switch to a user without a database entry";
  const auto got = in_child([] {
    put_env("HOME", std::nullopt);
    // All four XDG variables are absolute and would be enough to build the paths, yet a home
    // directory is still required.
    put_env("XDG_CONFIG_HOME", "/x");
    put_env("XDG_DATA_HOME", "/d");
    put_env("XDG_STATE_HOME", "/s");
    put_env("XDG_RUNTIME_DIR", "/r");
    auto name = socket_name();
    return show(home_dir()) + show(config_dir(ensure_profile_flag())) + show(data_dir()) + show(state_dir()) +
           show(socket_path()) + " " + (name ? name->native() : name.error().to_string());
  }, testing::as_unknown_user());
  // The five dashes are the five unresolved paths in call order: home, configuration, data, state
  // and socket. The error text of socket_name follows them.
  EXPECT_EQ(got, "----- could not resolve a home directory for the current user");
}

TEST(Paths, SocketName) {
  const auto got = in_child([] {
    put_env("HOME", "/h");
    put_env("XDG_RUNTIME_DIR", "/run/user/7");
    auto name = socket_name();
    return name ? name->native() : name.error().to_string();
  });
  EXPECT_EQ(got, "/run/user/7/quillfen/agent.sock");
}

TEST(Paths, CreatePrivateDirs) {
  testing::ScratchDir tmp;
  const auto deep = tmp.path() / "a" / "b" / "c";
  // With the mask cleared, the modes on disk are the ones the code asked for. Under a mask of 077
  // even a request for 0777 would end as 0700, and the check below would prove nothing.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(create_private_dirs(deep).has_value());
  ::umask(old_mask);
  struct stat st {};
  for (const auto& p : {tmp.path() / "a", tmp.path() / "a" / "b", deep}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // 07777 keeps the setuid, setgid and sticky bits in the comparison, so those must be clear
    // too. The parents a and b are checked as well as the last directory.
    EXPECT_EQ(st.st_mode & 07777, 0700U) << p;
  }
  // Existing directories keep their modes.
  ASSERT_EQ(::chmod((tmp.path() / "a").c_str(), 0755), 0);
  // Just d is new here. The 0755 set on a must survive, so modes are applied to directories being
  // created and not to the whole chain.
  ASSERT_TRUE(create_private_dirs(deep / "d").has_value());
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755U);
  // A file in the way is an error.
  const auto file = tmp.path() / "file";
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  // The file is tried both as the final component and as a parent. Something already existing at
  // the path is not enough for success; it has to be a directory.
  EXPECT_FALSE(create_private_dirs(file).has_value());
  EXPECT_FALSE(create_private_dirs(file / "sub").has_value());
}

}  // namespace
}  // namespace quillfen::core::paths

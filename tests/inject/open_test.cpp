// Opening applications, folders and addresses: home expansion, the WSL
// test, and the opener commands as fakes on PATH that record what they got.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "core/binding/action.hpp"
#include "inject/inject.hpp"
#include "kit/env.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fifo.hpp"
#include "kit/fs.hpp"
#include "log/capture.hpp"

namespace quillfen::inject::testing {
namespace {

using namespace std::chrono_literals;

// Checks how a configured target reaches a program that can open it: the home prefix is expanded,
// the system root is examined for WSL, and an opener is started. The two pure steps are tested by
// table. The rest use a fixture whose PATH holds nothing but fake openers; each fake writes its
// arguments and streams to a record file and then its name to a FIFO. A test therefore calls
// open_target, reads the FIFO, and only then looks at the record.
std::string passwd_home() {
  const passwd* pw = ::getpwuid(::getuid());
  // A user without an entry, or an entry without a directory, gives an empty string, since a
  // std::string must not be built from null.
  return pw && pw->pw_dir ? pw->pw_dir : "";
}

TEST(ExpandHomePrefix, Table) {
  struct Case {
    std::optional<std::string> home;  // none: unset
    std::string target;
    std::string expected;  // "@" stands for the password database's home
  };
  // Only a lone "~" or a leading "~/" is replaced, and the rest is appended as it stands, so
  // "/home/u/" and "~/x" give a double slash. Variables and "~alice" stay as written. An empty
  // HOME counts as unset, and both fall back to the password database.
  const Case cases[] = {
      {"/home/u", "~", "/home/u"},
      {"/home/u", "~/Music", "/home/u/Music"},
      {"/home/u", "~/", "/home/u/"},
      {"/home/u/", "~/x", "/home/u//x"},
      {"/home/u", "~alice/x", "~alice/x"},
      {"/home/u", "a~b", "a~b"},
      {"/home/u", "$HOME/x", "$HOME/x"},
      {"/home/u", "${XDG_MUSIC_DIR}", "${XDG_MUSIC_DIR}"},
      {"/home/u", "", ""},
      {"/home/u", "/abs/~/x", "/abs/~/x"},
      {"", "~/x", "@/x"},
      {std::nullopt, "~/x", "@/x"},
      {"/home/\xff", "~/x", "~/x"},  // not UTF-8: no fall-back to the database
  };
  for (const auto& c : cases) {
    kit::ScopedEnv env;
    if (c.home) {
      env.set("HOME", *c.home);
    } else {
      env.unset("HOME");
    }
    std::string expected = c.expected;
    // The database's home differs between machines, so it is filled in at run time: "@/x" becomes
    // that home followed by "/x".
    if (expected.starts_with('@')) expected = passwd_home() + expected.substr(1);
    EXPECT_EQ(expand_home_prefix(c.target), expected) << c.target << " with HOME=" << c.home.value_or("(unset)");
  }
}

TEST(RunningUnderWsl, Table) {
  struct Case {
    const char* name;
    // Paths are relative to a temporary root that takes the place of "/".
    std::vector<std::pair<std::string, std::string>> files;
    bool wsl;
  };
  // The name is matched in whatever case, in either kernel file. A sign of Docker overrules it,
  // since a container can show the kernel of a WSL host.
  const Case cases[] = {
      {"nothing readable", {}, false},
      {"osrelease", {{"proc/sys/kernel/osrelease", "5.15.90.1-microsoft-standard-WSL2\n"}}, true},
      {"version in any case", {{"proc/version", "Linux version 5.15 (Microsoft@Microsoft.com)\n"}}, true},
      {"a plain kernel", {{"proc/sys/kernel/osrelease", "6.1.0-amd64\n"}, {"proc/version", "Linux version 6.1\n"}},
       false},
      {"docker marker wins", {{".dockerenv", ""}, {"proc/version", "Microsoft"}}, false},
      {"docker cgroup wins", {{"proc/self/cgroup", "0::/Docker/abc\n"}, {"proc/sys/kernel/osrelease", "microsoft"}},
       false},
  };
  for (const auto& c : cases) {
    kit::TempDir root;
    for (const auto& [path, text] : c.files) {
      const std::string full = root / path;
      // Cuts at the last slash; for ".dockerenv" that leaves the root itself.
      kit::make_dirs(full.substr(0, full.rfind('/')));
      kit::write_file(full, text);
    }
    EXPECT_EQ(running_under_wsl(root.path()), c.wsl) << c.name;
  }
}

// A fake opener: records its arguments, one per line after their count, and
// what its three standard streams are, then tells the FIFO its name.
std::string recorder(const kit::Fifo& fifo, const std::string& name, const std::string& record,
                     const std::string& tail = {}) {
  // The streams are read first, because inside the braces descriptor 1 is already the record file.
  // Tools have full paths since PATH holds only fakes. The record is a count, the arguments in
  // brackets, which keep an empty one visible, and three stream lines: one argument gives five
  // lines, three give seven. The tail runs before the name goes to the FIFO, so whatever it writes
  // is complete once a test has read that name.
  return "s0=$(/usr/bin/readlink /proc/$$/fd/0); s1=$(/usr/bin/readlink /proc/$$/fd/1);"
         " s2=$(/usr/bin/readlink /proc/$$/fd/2)\n"
         "{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done;"
         " printf '%s\\n' \"$s0\" \"$s1\" \"$s2\"; } > '" + record + "'\n" + tail +
         "echo " + name + " > '" + fifo.path() + "'\n";
}

struct Opener : ::testing::Test {
  kit::FakeBin bin;
  kit::Fifo fifo;
  kit::TempDir scratch;
  kit::ScopedEnv env;
  kit::TempDir not_wsl;  // an empty root: never WSL
  // Built from scratch, so it must stay declared after it; members are initialised in order of
  // declaration.
  std::string record = scratch / "record";

  // Only the fakes are on PATH, so no real opener of this machine is used.
  void SetUp() override { env.set("PATH", bin.dir()); }

  std::vector<std::string> recorded() { return kit::lines(kit::read_file(record)); }
};

TEST_F(Opener, XdgOpenGetsTheTargetAsItsOnlyArgumentWithNullStreams) {
  bin.add("xdg-open", recorder(fifo, "xdg-open", record));
  env.set("HOME", "/home/u");
  // Just "~/Music" changes. The others must arrive byte for byte, which shows that no shell
  // expands "$(...)" or splits at the space or "&".
  const std::pair<std::string, std::string> cases[] = {
      {"/home/u/My Files", "/home/u/My Files"},
      {"~/Music", "/home/u/Music"},
      {"-x", "-x"},
      {"", ""},
      {"https://example.org/?a=1&b=$(touch pwned)", "https://example.org/?a=1&b=$(touch pwned)"},
  };
  for (const auto& [target, expected] : cases) {
    ASSERT_TRUE(open_target(target, not_wsl.path())) << target;
    // open_target does not wait for xdg-open, so without this read the record could be unfinished
    // or still that of the previous case.
    ASSERT_EQ(fifo.read_line(), "xdg-open");
    EXPECT_EQ(recorded(), (std::vector<std::string>{"1", "[" + expected + "]", "/dev/null", "/dev/null", "/dev/null"}))
        << target;
  }
}

TEST_F(Opener, WithoutXdgOpenTheBuiltInScriptGoesToShOnStandardInput) {
  const std::string input = scratch / "stdin";
  // The tail saves standard input to a file, and does so before the FIFO is told.
  bin.add("sh", recorder(fifo, "sh", record, "/usr/bin/cat > '" + input + "'\n"));
  ASSERT_TRUE(open_target("-rf /", not_wsl.path()));
  ASSERT_EQ(fifo.read_line(), "sh");
  auto got = recorded();
  // One count, three arguments and three streams make seven lines; got[4] is standard input, which
  // carries the script here.
  ASSERT_EQ(got.size(), 7u);
  // "-s" makes sh read the script from standard input, and "--" ends its options, so "-rf /"
  // becomes the script's first argument and not a set of flags.
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
            (std::vector<std::string>{"3", "[-s]", "[--]", "[-rf /]"}));
  EXPECT_EQ(got[5], "/dev/null");
  EXPECT_EQ(got[6], "/dev/null");
  EXPECT_EQ(kit::read_file(input), builtin_open_script);
}

TEST_F(Opener, TheBuiltInScriptHandsTheTargetOverUntouched) {
  // The real shell runs the real script, which finds a fake desktop opener.
  ASSERT_EQ(::symlink("/bin/sh", (bin.dir() + "/sh").c_str()), 0);
  bin.add("gio", recorder(fifo, "gio", record));
  for (const std::string target : {"-x", "$(touch pwned) `id` ; x", "~user/x"}) {
    ASSERT_TRUE(open_target(target, not_wsl.path())) << target;
    ASSERT_EQ(fifo.read_line(), "gio") << target;
    auto got = recorded();
    ASSERT_GE(got.size(), 4u);
    // The "--" keeps "-x" from being read as an option of gio, and the target with spaces and
    // quotes still counts as one argument.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
              (std::vector<std::string>{"3", "[open]", "[--]", "[" + target + "]"}));
  }
  EXPECT_FALSE(kit::exists("pwned"));
}

TEST_F(Opener, NothingToStartIsAWarningWithTheUnexpandedPath) {
  // With HOME set, an expanded path would read "/home/u/x" and so differ from the "~/x" expected
  // in the warning.
  env.set("HOME", "/home/u");
  log::ScopedCapture logs;
  execute(core::binding::Action::open_application(
      *core::binding::ApplicationTarget::from_wire({.path = "~/x", .display_name = "X"})));
  auto warns = logs.find("could not open configured application, folder, or URL", "quillfen_inject::inject");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  // Neither xdg-open nor sh is on PATH; the error names sh, the last one tried.
  EXPECT_EQ(log::to_text(*warns[0].field("error")), "error spawning command(s) 'sh'");
  EXPECT_EQ(log::to_text(*warns[0].field("path")), "~/x");
}

struct Wsl : Opener {
  kit::TempDir wsl_root;
  void SetUp() override {
    // The override replaces the base version, so it has to be called here or PATH would still lead
    // to the machine's real openers.
    Opener::SetUp();
    kit::make_dirs(wsl_root / "proc");
    kit::write_file(wsl_root / "proc/version", "Linux version 5.15 (Microsoft@Microsoft.com)\n");
  }
};

TEST_F(Wsl, WslviewIsWaitedForAndItsFailureCarriesItsStderr) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> error;  // none: success
  };
  // Stderr is trimmed at both ends, and its heading is left out when there was none. A signal is
  // reported differently from an exit status. "chatty" in the error column is a marker for the
  // prefix check below, not an expected text.
  const Case cases[] = {
      {"success", "exit 0", std::nullopt},
      {"failure with stderr", "printf ' \\t boom\\n\\n' >&2\nexit 3",
       "command 'wslview' did not execute successfully; exit status: 3\ncommand stderr:\nboom"},
      {"failure without stderr", "exit 1", "command 'wslview' did not execute successfully; exit status: 1"},
      {"killed", "kill -KILL $$", "command 'wslview' did not execute successfully; signal: 9 (SIGKILL)"},
      // More than a pipe holds: read while waiting, or it never ends.
      {"chatty", "/usr/bin/head -c 1000000 /dev/zero | /usr/bin/tr '\\0' x >&2\nexit 2", "chatty"},
  };
  for (const auto& c : cases) {
    // The script follows the recorder, so the name is already in the FIFO when the fake exits or
    // kills itself.
    bin.add("wslview", recorder(fifo, "wslview", record) + c.script);
    auto opened = open_target("C:\\x", wsl_root.path());
    // A timeout of zero works only because open_target returns after wslview has ended; if it did
    // not wait, the line might not be there yet.
    ASSERT_EQ(fifo.read_line(0ms), "wslview") << c.name << ": waited for before the call returned";
    auto got = recorded();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1], "[C:\\x]");
    EXPECT_EQ(got[2], "/dev/null");
    EXPECT_EQ(got[3], "/dev/null");
    EXPECT_NE(got[4], "/dev/null") << "stderr is read";
    if (!c.error) {
      EXPECT_TRUE(opened) << c.name;
    } else if (*c.error == "chatty") {
      ASSERT_FALSE(opened);
      // Compares the start alone, as a million x characters follow.
      EXPECT_TRUE(opened.error().to_string().starts_with(
          "command 'wslview' did not execute successfully; exit status: 2\ncommand stderr:\nxxx"));
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error().to_string(), *c.error) << c.name;
    }
  }
}

TEST_F(Wsl, WithoutWslviewXdgOpenAndThenNothing) {
  bin.add("xdg-open", recorder(fifo, "xdg-open", record));
  // With no wslview on PATH the next opener is tried, and like elsewhere it is not waited for,
  // hence the FIFO read with its normal timeout.
  ASSERT_TRUE(open_target("/mnt/c", wsl_root.path()));
  EXPECT_EQ(fifo.read_line(), "xdg-open");
  ASSERT_EQ(::unlink((bin.dir() + "/xdg-open").c_str()), 0);
  auto opened = open_target("/mnt/c", wsl_root.path());
  ASSERT_FALSE(opened);
  // The error lists the commands in the order tried. Under WSL the built-in script for sh is not
  // among them.
  EXPECT_EQ(opened.error().to_string(), "error spawning command(s) 'wslview, xdg-open'");
}

}  // namespace
}  // namespace quillfen::inject::testing

/*
 * Tests the systemd user unit behind autostart, first as text and paths, then through whole
 * reconcile runs. The early tests feed plain values to the rendering, parsing and directory
 * functions and compare the results. The later ones point the home and PATH at temporary
 * directories, where short shell scripts take the place of systemctl and systemd-analyze. The
 * systemctl script appends its arguments to a file, so a run is judged by the calls recorded
 * there, the unit and marker files left behind and the captured log events.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>
#include <unistd.h>

#include "agent/autostart/linux.hpp"
#include "kit/child.hpp"
#include "kit/env.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fs.hpp"
#include "log/capture.hpp"

namespace {

using namespace quillfen;
using namespace quillfen::agent::autostart::linux;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Log target handed to the capture's lookups, which ties the expected messages to the autostart
// code.
constexpr std::string_view kT = "quillfen_agent::autostart::linux";

// Reconcile writes a unit for the running program, which here is the test binary, so the expected
// path has to be read at run time.
fs::path self_exe() { return fs::read_symlink("/proc/self/exe"); }
// Dereferences the value unchecked: the test binary must not sit under a path with a control
// character, since such a path has no value.
std::string rendered_for_self() { return render_unit(*exec_start_value(self_exe())); }

// ---- unit text, values and the search path ----

TEST(UnitText, RenderingHasItsFixedFrameAroundTheValue) {
  auto text = render_unit(*exec_start_value("/usr/bin/quillfen-agent"));
  // The path is 23 bytes long and the frame around it 219, so the whole text is 242 bytes. A
  // single byte added to or lost from the frame fails here.
  EXPECT_EQ(text.size(), 141u + 23u + 78u);
  auto lines = kit::lines(text);
  // An assertion rather than an expectation, because the index 6 below needs the lines to exist.
  ASSERT_EQ(lines.size(), 12u);
  EXPECT_EQ(lines[6], "ExecStart=/usr/bin/quillfen-agent");
  EXPECT_TRUE(text.ends_with("WantedBy=graphical-session.target\n"));
}

// Percent signs, dollar signs and backslashes are doubled wherever they stand. Quotes go around
// the value only when the path has a space, and only then is an inner quote escaped: /opt/a"b/a
// stays as it is, while the path with both a space and quotes gets the outer pair and a backslash
// before each inner one.
TEST(UnitText, ExecStartValues) {
  struct Case {
    const char* path;
    std::optional<std::string> value;
  } cases[] = {
      {"/usr/bin/quillfen-agent", "/usr/bin/quillfen-agent"},
      {"/opt/x%y/quillfen-agent", "/opt/x%%y/quillfen-agent"},
      {"/opt/a$b/quillfen-agent", "/opt/a$$b/quillfen-agent"},
      {"/opt/my apps/quillfen-agent", "\"/opt/my apps/quillfen-agent\""},
      {"/opt/my \"q\" apps/a", "\"/opt/my \\\"q\\\" apps/a\""},
      {"/opt/a\"b/a", "/opt/a\"b/a"},
      {"/opt/back\\slash/a", "/opt/back\\\\slash/a"},
      // A control character cannot be carried by a unit line (a newline would
      // add directives): no value at all.
      {"/opt/a\nExecStartPre=/bin/evil/x", std::nullopt},
      {"/opt/tab\there/a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(exec_start_value(c.path), c.value) << c.path;
}

TEST(UnitText, PackagedProgramUndoesTheValue) {
  // Round trip over the awkward paths. In the one with a space and a trailing backslash, the
  // backslash is doubled just before the closing quote; a parser that took the second one as
  // escaping that quote would run past the end of the value. A path that already holds %% and $$
  // must come back with the same number of signs.
  for (const char* path : {"/usr/bin/quillfen-agent", "/opt/x%y/$HOME/a", "/opt/my apps/quillfen-agent",
                           "/opt/my \"q\" apps/a", "/opt/a\"b/a", "/opt/back\\slash/a", "/opt/sp ace\\/\\\"/a",
                           "/opt/trailing\\", "/opt/sp ace/trailing\\", "/opt/%%$$/a"}) {
    // Each listed path must have a value, as the optional is dereferenced without a check.
    EXPECT_EQ(packaged_unit_program(*exec_start_value(path)), path) << path;
  }
  // Values a packager may write but the renderer would not: arguments after the program are
  // dropped, quotes keep a space inside the program, a missing closing quote reads to the end, and
  // a blank value gives an empty program.
  struct Case {
    const char* value;
    const char* program;
  } cases[] = {
      {"/usr/bin/a --flag", "/usr/bin/a"},
      {"\"/usr/bin/a b\" --flag", "/usr/bin/a b"},
      {"\"/unterminated", "/unterminated"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(packaged_unit_program(c.value), c.program) << c.value;
}

TEST(UnitText, ExecStartOfAndGeneratedUnits) {
  const std::string own = render_unit("/usr/bin/quillfen-agent");
  std::string crlf;
  // Turns each newline into a carriage return plus newline and copies every other character.
  for (char c : own) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  std::string two = own + "ExecStart=/bin/other\n";
  std::string other = render_unit("/opt/elsewhere/quillfen-agent");
  std::string indented = own;
  // Replacing zero characters inserts the space, so the line no longer starts with the key.
  indented.replace(indented.find("ExecStart="), 0, " ");
  // Two separate questions about one text: which program it names, and whether it is exactly what
  // the renderer would write. CRLF endings keep the value readable but make the text foreign. A
  // unit for another program still counts as generated, which is what lets a unit left by a moved
  // executable be rewritten or removed.
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> value;
    bool generated;
  } cases[] = {
      {"own", own, "/usr/bin/quillfen-agent", true},
      {"crlf", crlf, "/usr/bin/quillfen-agent", false},
      {"two ExecStart lines", two, std::nullopt, false},
      {"another program", other, "/opt/elsewhere/quillfen-agent", true},
      {"indented line does not count", indented, std::nullopt, false},
      {"empty value", "ExecStart=\n", "", false},
      {"empty text", "", std::nullopt, false},
  };
  // An absent value and an empty one are different answers: "ExecStart=" alone gives an empty
  // string, while no such line, or two of them, gives nothing.
  for (const auto& c : cases) {
    EXPECT_EQ(exec_start_of(c.text), c.value) << c.name;
    EXPECT_EQ(is_generated_unit(c.text), c.generated) << c.name;
  }
}

TEST(UnitPaths, TiersFollowAbsoluteXdgVariablesOnly) {
  kit::HomeEnv home;
  EXPECT_EQ(*data_tier_unit_path(), fs::path(home.data_home()) / "systemd/user/quillfen-agent.service");
  EXPECT_EQ(*config_tier_unit_path(), fs::path(home.config_home()) / "systemd/user/quillfen-agent.service");
  // A relative directory in the variable is ignored, and the path falls back to .config under the
  // home.
  home.env().set("XDG_CONFIG_HOME", "relative/config");
  EXPECT_EQ(*config_tier_unit_path(), fs::path(home.home()) / ".config/systemd/user/quillfen-agent.service");
}

TEST(UnitSearch, FallbackListWhenSystemdAnalyzeIsMissing) {
  kit::HomeEnv home;
  kit::FakeBin bin;
  kit::ScopedEnv env;
  // PATH holds just the empty fake directory, so systemd-analyze cannot be found. The two
  // directory lists are unset to bring in their defaults, and the runtime directory is fixed so
  // the expected list does not depend on the user running the test.
  env.set("PATH", bin.dir()).unset("XDG_CONFIG_DIRS").unset("XDG_DATA_DIRS").set("XDG_RUNTIME_DIR", "/run/user/1000");
  // Order matters as much as content, since the first directory with a unit wins the later lookup.
  // The user's own data and config directories must not appear.
  std::vector<fs::path> expected = {"/etc/xdg/systemd/user",        "/etc/systemd/user",
                                    "/run/user/1000/systemd/user",  "/run/systemd/user",
                                    "/usr/local/share/systemd/user", "/usr/share/systemd/user",
                                    "/usr/local/lib/systemd/user",   "/usr/lib/systemd/user"};
  EXPECT_EQ(unit_search_dirs(own_unit_dirs()), expected);

  // Relative entries are dropped, a value of nothing but whitespace counts as unset and brings in
  // the default list, and entries are trimmed with blank ones skipped: " /a : :/b " yields just /a
  // and /b.
  struct Case {
    const char* data_dirs;
    std::vector<fs::path> contributes;
  } cases[] = {
      {"relative:/opt/share", {"/opt/share/systemd/user"}},
      {"  \t ", {"/usr/local/share/systemd/user", "/usr/share/systemd/user"}},
      {" /a : :/b ", {"/a/systemd/user", "/b/systemd/user"}},
  };
  for (const auto& c : cases) {
    env.set("XDG_DATA_DIRS", c.data_dirs);
    std::vector<fs::path> got;
    unit_dirs_from_env("XDG_DATA_DIRS", "/usr/local/share:/usr/share", got);
    EXPECT_EQ(got, c.contributes) << c.data_dirs;
  }
}

TEST(UnitSearch, SystemdAnalyzeListWithoutTheOwnDirectories) {
  kit::HomeEnv home;
  kit::FakeBin bin;
  // Exits 3 unless called with exactly "--user unit-paths", so a wrong command line would show up
  // as the fallback list. The output has a trailing slash, padding, an empty line and a double
  // slash: the user's own two directories must be recognised and left out despite their spelling.
  bin.add("systemd-analyze", fmt::format("[ \"$*\" = \"--user unit-paths\" ] || exit 3\n"
                                         "printf '%s\\n' '{}/systemd/user/' ' /etc/systemd/user ' '' '{}//systemd/user' "
                                         "'/usr/lib/systemd/user'",
                                         home.data_home(), home.config_home()));
  EXPECT_EQ(unit_search_dirs(own_unit_dirs()),
            (std::vector<fs::path>{"/etc/systemd/user", "/usr/lib/systemd/user"}));
  // A failing run or one that lists nothing falls back.
  for (const char* script : {"echo /x; exit 1", "echo '   '", "printf '/bad\\377\\n'"}) {
    // The scripts in turn print a path but fail, print only blanks, and print a byte that is not
    // valid UTF-8.
    bin.add("systemd-analyze", script);
    auto dirs = unit_search_dirs(own_unit_dirs());
    ASSERT_FALSE(dirs.empty());
    // None of the scripts prints this directory, so finding it last shows that the fallback list
    // was used.
    EXPECT_EQ(dirs.back(), fs::path("/usr/lib/systemd/user")) << script;
  }
  // A hung one is killed after the bound and the fallback serves.
  bin.add("systemd-analyze", "exec sleep 600");
  // The script sleeps for 600 seconds, so only the 200ms limit can end it in reasonable time. Its
  // exec puts sleep in the shell's own process, so killing that process leaves no sleeping child
  // behind.
  auto dirs = unit_search_dirs(own_unit_dirs(), Timings{.command_timeout = 200ms});
  ASSERT_FALSE(dirs.empty());
  EXPECT_EQ(dirs.back(), fs::path("/usr/lib/systemd/user"));
}

TEST(UnitSearch, PackagedUnitMustRunThisExecutable) {
  kit::TempDir root;
  const auto exe = fs::path(root / "bin/quillfen-agent");
  kit::make_dirs(root / "bin");
  // The content does not matter: what counts is whether the unit's program and this path are the
  // same file.
  kit::write_file(exe, "x", 0755);
  fs::create_symlink(exe, root / "bin/link-agent");
  for (const char* d : {"a", "b", "c"}) kit::make_dirs(root / d);
  // The first directory is never created, so the search has to step over one that does not exist.
  std::vector<fs::path> dirs = {root / "missing", root / "a", root / "b", root / "c"};
  // Writes over an earlier unit in the same directory, which lets the steps below build on each
  // other.
  auto unit_in = [&](const char* dir, const std::string& text) { kit::write_file(root / (std::string(dir) + "/quillfen-agent.service"), text); };

  // The first unit found decides, even when a later one would match.
  unit_in("b", render_unit(root / "bin/other"));
  unit_in("c", render_unit(exe.string()));
  // Directory a has no unit yet and is passed over. The one in b runs another program and ends the
  // search, though c would match: the earlier unit is the one systemd would use.
  EXPECT_EQ(find_packaged_unit(dirs, exe), std::nullopt);

  // The program is named through a symlink and followed by an argument, and still counts as this
  // executable.
  unit_in("a", "[Service]\nExecStart=" + (root / "bin/link-agent") + " --daemon\n");
  EXPECT_EQ(find_packaged_unit(dirs, exe), fs::path(root / "a/quillfen-agent.service"));

  // An empty value, two ExecStart lines and none at all. The unit in a still decides, so the good
  // one in c is not used; two lines are refused even when both name the right program.
  for (const std::string& text :
       {std::string("[Service]\nExecStart=\n"),
        "ExecStart=" + exe.string() + "\nExecStart=" + exe.string() + "\n", std::string("no exec line\n")}) {
    unit_in("a", text);
    EXPECT_EQ(find_packaged_unit(dirs, exe), std::nullopt) << text;
  }
}

// ---- reconcile with fake systemd tools ----

class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to be set before the script is made, because the path is written into the script's text.
    calls_ = bin_.dir() + "/systemctl.log";
    fake_systemctl({});
    // An empty search path of its own, so no unit of the machine counts.
    kit::make_dirs(packaged_dir_.path());
    // Reports one directory that exists and is empty, so the list is not blank and the fallback to
    // the machine's directories stays out.
    bin_.add("systemd-analyze", "echo " + packaged_dir_.path());
  }

  // Records each call; exits 1 for the listed subcommands.
  void fake_systemctl(std::vector<std::string> failing, const char* stderr_text = "Failed to connect to bus") {
    // The arguments are logged before the case runs, so failing calls are recorded too. The
    // subcommand is the second argument because each call starts with --user.
    std::string script = fmt::format("echo \"$*\" >> '{}'\ncase \"$2\" in\n", calls_);
    // The spaces around the error text check trimming: the expected log message has the text
    // without them.
    for (const auto& f : failing) script += fmt::format("  {}) echo '  {}  ' >&2; exit 1;;\n", f, stderr_text);
    script += "esac\nexit 0";
    bin_.add("systemctl", script);
  }

  std::vector<std::string> calls() const {
    // The log file first appears with the first call, so a missing file means that systemctl was
    // not run.
    if (!kit::exists(calls_)) return {};
    return kit::lines(kit::read_file(calls_));
  }
  std::string unit_path() const { return home_.data_home() + "/systemd/user/quillfen-agent.service"; }
  // A unit here overrides the one in the data directory, so reconcile deals with this place as
  // well.
  std::string legacy_path() const { return home_.config_home() + "/systemd/user/quillfen-agent.service"; }
  // Records that the app itself enabled the unit; without it, switching autostart off leaves the
  // enablement alone.
  std::string marker() const { return home_.data_home() + "/quillfen/autostart.enabled"; }
  void put_unit(const std::string& path, const std::string& text) {
    kit::make_dirs(fs::path(path).parent_path());
    kit::write_file(path, text);
  }

  kit::HomeEnv home_;
  kit::FakeBin bin_;
  kit::TempDir packaged_dir_;
  std::string calls_;
  log::ScopedCapture logs_;
};

// What lies at the data directory's unit path before the run. OtherPath is generated text for a
// different program, so the app may replace it; Foreign and NotUtf8 are texts it must not touch.
enum class UnitBefore { Absent, Current, OtherPath, Foreign, NotUtf8 };
// Unchanged is meant for the Foreign and NotUtf8 starts, as the check compares with one of those
// two texts.
enum class UnitAfter { Absent, Current, Unchanged };

// One row of the table. The failing list names subcommands that exit 1, calls are given without
// their leading --user, and each message must be logged exactly once, though others may be logged
// besides.
struct ReconcileCase {
  const char* name;
  UnitBefore before;
  bool marker_before;
  bool enabled;
  std::vector<std::string> failing;
  bool packaged;
  std::vector<std::string> calls;
  UnitAfter after;
  bool marker_after;
  std::vector<std::string> messages;
};

class ReconcileTable : public Reconcile, public ::testing::WithParamInterface<ReconcileCase> {};

TEST_P(ReconcileTable, FollowsTheSetting) {
  const auto& c = GetParam();
  const std::string foreign = "[Service]\nExecStart=/bin/true\n";
  const std::string not_utf8 = "[Service]\nExecStart=/bin/\xff\n";
  switch (c.before) {
    case UnitBefore::Absent:
      break;
    case UnitBefore::Current:
      put_unit(unit_path(), rendered_for_self());
      break;
    case UnitBefore::OtherPath:
      put_unit(unit_path(), render_unit("/opt/old/quillfen-agent"));
      break;
    case UnitBefore::Foreign:
      put_unit(unit_path(), foreign);
      break;
    case UnitBefore::NotUtf8:
      put_unit(unit_path(), not_utf8);
      break;
  }
  // An empty file is enough, since only its existence counts.
  if (c.marker_before) {
    kit::make_dirs(fs::path(marker()).parent_path());
    kit::write_file(marker(), "");
  }
  // The packaged unit runs this very test binary, otherwise it would not be accepted.
  if (c.packaged) put_unit(packaged_dir_ / "quillfen-agent.service", render_unit(self_exe().string()));
  // Replaces the script from SetUp, under which each call succeeds.
  fake_systemctl(c.failing);

  reconcile(c.enabled);

  std::vector<std::string> expected_calls;
  for (const auto& call : c.calls) expected_calls.push_back("--user " + call);
  // Compares the whole list, so an extra call, a missing one or a different order fails.
  EXPECT_EQ(calls(), expected_calls);
  switch (c.after) {
    case UnitAfter::Absent:
      EXPECT_FALSE(kit::exists(unit_path()));
      break;
    case UnitAfter::Current:
      ASSERT_TRUE(kit::exists(unit_path()));
      EXPECT_EQ(kit::read_file(unit_path()), rendered_for_self());
      break;
    case UnitAfter::Unchanged:
      EXPECT_EQ(kit::read_file(unit_path()), c.before == UnitBefore::Foreign ? foreign : not_utf8);
      break;
  }
  EXPECT_EQ(kit::exists(marker()), c.marker_after);
  // The mode is checked only for a marker made by this run; one placed by the test has the test's
  // own mode.
  if (c.marker_after && !c.marker_before) {
    EXPECT_EQ(kit::file_mode(marker()), 0600);
  }
  for (const auto& m : c.messages) EXPECT_EQ(logs_.count(m, kT), 1u) << m;
  // Holds for the rows with a failing systemctl too: a failed enable or disable is logged but does
  // not make the reconcile itself fail.
  EXPECT_EQ(logs_.count("agent systemd unit reconcile failed"), 0u);
}

const std::string kEnable = "enable quillfen-agent.service";
const std::string kDisable = "disable quillfen-agent.service";
const std::string kReload = "daemon-reload";

// The rows pin down when each step runs. A reload follows only a written or removed unit, so
// AlreadyCurrent goes straight to enable. If enable fails, a marker made in that run is cleared
// but an older one stays, as the earlier enablement may still hold. Switching off runs disable
// only with a marker, and a failed disable keeps the marker although the unit goes. With a
// packaged unit, a generated one is removed before enabling, while a foreign one stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReconcileTable,
    ::testing::Values(
        ReconcileCase{"FirstStart", UnitBefore::Absent, false, true, {}, false, {kReload, kEnable}, UnitAfter::Current,
                      true, {"systemd user unit written", "systemctl --user enable quillfen-agent.service succeeded"}},
        ReconcileCase{"AlreadyCurrentEnableFailsMarkerStays", UnitBefore::Current, true, true, {"enable"}, false,
                      {kEnable}, UnitAfter::Current, true,
                      {"systemd user unit already current",
                       "systemctl --user enable quillfen-agent.service exited exit status: 1: Failed to connect to bus"}},
        ReconcileCase{"FreshMarkerClearedWhenEnableFails", UnitBefore::Absent, false, true, {"enable"}, false,
                      {kReload, kEnable}, UnitAfter::Current, false, {"cleared the autostart marker"}},
        ReconcileCase{"OffWithMarker", UnitBefore::Current, true, false, {}, false, {kDisable, kReload},
                      UnitAfter::Absent, false, {"removed the generated systemd user unit", "cleared the autostart marker"}},
        ReconcileCase{"OffWithoutMarkerLeavesEnablementAlone", UnitBefore::Current, false, false, {}, false, {kReload},
                      UnitAfter::Absent, false,
                      {"autostart enablement was not made by Quillfen; leaving it alone",
                       "removed the generated systemd user unit"}},
        ReconcileCase{"OffDisableFailsMarkerStaysUnitGoes", UnitBefore::Current, true, false, {"disable"}, false,
                      {kDisable, kReload}, UnitAfter::Absent, true, {"removed the generated systemd user unit"}},
        ReconcileCase{"OffAlreadyAbsent", UnitBefore::Absent, false, false, {}, false, {}, UnitAfter::Absent, false,
                      {"systemd user unit already absent"}},
        ReconcileCase{"ForeignOn", UnitBefore::Foreign, false, true, {}, false, {kEnable}, UnitAfter::Unchanged, true,
                      {"leaving a systemd user unit this app did not write in place"}},
        ReconcileCase{"ForeignOffWithMarker", UnitBefore::Foreign, true, false, {}, false, {kDisable},
                      UnitAfter::Unchanged, false, {"leaving a systemd user unit this app did not write in place"}},
        ReconcileCase{"NotUtf8IsForeign", UnitBefore::NotUtf8, false, true, {}, false, {kEnable}, UnitAfter::Unchanged,
                      true, {"leaving a systemd user unit this app did not write in place"}},
        ReconcileCase{"MovedExecutableRewrites", UnitBefore::OtherPath, true, true, {}, false, {kReload, kEnable},
                      UnitAfter::Current, true, {"systemd user unit written"}},
        ReconcileCase{"PackagedUnitReplacesGenerated", UnitBefore::Current, false, true, {}, true, {kReload, kEnable},
                      UnitAfter::Absent, true,
                      {"removed the generated systemd user unit", "enabling the packaged systemd user unit"}},
        ReconcileCase{"PackagedUnitLeavesForeignAlone", UnitBefore::Foreign, false, true, {}, true, {kEnable},
                      UnitAfter::Unchanged, true, {"leaving a systemd user unit this app did not write in place"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(Reconcile, LegacyConfigTierUnit) {
  // A generated one goes first, with its own reload.
  put_unit(legacy_path(), render_unit("/opt/old/quillfen-agent"));
  reconcile(false);
  EXPECT_FALSE(kit::exists(legacy_path()));
  // One reload and nothing else: there is no marker, so no disable, and no unit in the data
  // directory to remove.
  EXPECT_EQ(calls(), std::vector<std::string>{"--user daemon-reload"});
  EXPECT_EQ(logs_.count("removed the generated systemd user unit from the user's config tier"), 1u);

  // A hand-edited one stays, with a warning on every reconcile.
  put_unit(legacy_path(), "[Service]\nExecStart=/mine\n");
  reconcile(true);
  reconcile(true);
  EXPECT_EQ(kit::read_file(legacy_path()), "[Service]\nExecStart=/mine\n");
  EXPECT_EQ(logs_.count("leaving a hand-edited systemd user unit in place; it takes precedence over Quillfen's own"),
            2u);
  // The app's own unit is still written, even though the hand-edited one takes precedence over it.
  EXPECT_EQ(kit::read_file(unit_path()), rendered_for_self());
}

TEST_F(Reconcile, UnitIsWrittenWholeIntoAPrivateDirectory) {
  reconcile(true);
  EXPECT_EQ(kit::file_mode(home_.data_home() + "/systemd/user"), 0700);
  // The full listing also shows that no temporary file is left beside the unit.
  EXPECT_EQ(kit::list_dir(home_.data_home() + "/systemd/user"), std::vector<std::string>{"quillfen-agent.service"});
}

TEST_F(Reconcile, UnwritableDataTierFailsWithoutEnabling) {
  // A file where the directory should be.
  kit::make_dirs(home_.data_home());
  // With a regular file of that name in the way, the directory systemd/user cannot be made, even
  // by root.
  kit::write_file(home_.data_home() + "/systemd", "");
  reconcile(true);
  EXPECT_EQ(logs_.count("agent systemd unit reconcile failed", kT), 1u);
  // Without a unit on disk there is nothing to enable, so systemctl must not be reached.
  EXPECT_TRUE(calls().empty());
}

TEST_F(Reconcile, NoHomeDirectory) {
  // Unsetting HOME is not enough by itself, as the home can still be looked up in the user
  // database.
  home_.env().unset("HOME");
  if (!kit::can_change_uid()) GTEST_SKIP() << "needs root to run as a user without a home";
  {
    // Only a user with no passwd entry has no home at all: run as one.
    auto r = kit::run_in_child(
        [] {
          // The child takes its own capture and reports through its return value: 1 for a wrong
          // number of failure events, 2 for a missing or different error text, 3 when anything
          // else was logged.
          log::ScopedCapture logs;
          reconcile(true);
          auto events = logs.find("agent systemd unit reconcile failed", kT);
          if (events.size() != 1) return 1;
          auto* error = events[0].field("error");
          if (!error || log::to_text(*error) != "could not resolve a home directory for the current user") return 2;
          return logs.events().size() == 1 ? 0 : 3;
        },
        {.uid = kit::unused_uid()});
    EXPECT_TRUE(r.ok()) << r.describe();
  }
}

// Three ways for the command to end without a normal exit: it cannot be started, it outlives its
// time limit, or a signal ends it. Each must give false and a message of its own.
TEST_F(Reconcile, SystemctlThatCannotRunOrHangs) {
  struct Case {
    const char* name;
    std::optional<std::string> script;  // none: no systemctl on PATH
    std::string message;
    Timings timings;
  } cases[] = {
      {"missing", std::nullopt, "systemctl --user daemon-reload failed to spawn: No such file or directory (os error 2)", {}},
      {"hangs", "exec /bin/sleep 600", "systemctl --user daemon-reload did not finish within 200ms and was killed",
       {.command_timeout = 200ms}},
      {"killed", "kill -9 $$", "systemctl --user daemon-reload exited signal: 9 (SIGKILL): ", {}},
  };
  for (const auto& c : cases) {
    kit::FakeBin only;
    kit::ScopedEnv env;
    // Hides the fixture's systemctl as well as the machine's, so the first case really finds none.
    // It also hides sleep, which is why the script names it by its full path.
    env.set("PATH", only.dir());
    if (c.script) only.add("systemctl", *c.script);
    // Drops the events of the previous case, so the count of one belongs to this case alone.
    logs_.sink().clear();
    EXPECT_FALSE(run_systemctl({"daemon-reload"}, c.timings)) << c.name;
    EXPECT_EQ(logs_.count(c.message, kT), 1u) << c.name << ": " << (logs_.events().empty() ? "" : logs_.events().back().message);
  }
}

}  // namespace

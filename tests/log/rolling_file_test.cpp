/*
 * Drives RollingFile through its life on disk: naming a day's file, creating the directory,
 * opening, appending, changing files at UTC midnight and pruning old ones. Most cases go through
 * Fixture, which supplies the clock, the birth times and the diagnostic callback through
 * RollingFileOptions, so moving its now field and then writing a line is what triggers a rollover.
 * Failures to open come back as the error text of open, while failures to prune or roll over go to
 * the diagnostic callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "kit/child.hpp"
#include "kit/fs.hpp"
#include "log/rolling_file.hpp"
#include "log/utc.hpp"

namespace quillfen::log {
namespace {

using namespace std::chrono;
using TimePoint = system_clock::time_point;

using testing::at;

TEST(LogFileName, IsTheUtcDate) {
  EXPECT_EQ(log_file_name(at(2026, 12, 14, 23, 59, 59) + milliseconds{999}), "agent.2026-12-14.log");
  EXPECT_EQ(log_file_name(at(2026, 12, 15)), "agent.2026-12-15.log");
  EXPECT_EQ(log_file_name(at(2100, 3, 1, 7)), "agent.2100-03-01.log");
}

// A name counts when it has the fixed digit widths and a real calendar date. 2026-02-30 has the
// right shape but no such day exists, 2026-1-14 is one digit short, and +026 has the right length
// but a sign where a digit belongs.
TEST(LogFileDate, AcceptsOnlyOurOwnDailyNames) {
  struct Case {
    const char* name;
    std::optional<sys_days> day;
  } cases[] = {
      {"agent.2026-12-14.log", sys_days{year{2026} / 12 / 14}},
      {"agent.2028-02-29.log", sys_days{year{2028} / 2 / 29}},
      {"agent-notes.log", std::nullopt},
      {"agent.2026-02-30.log", std::nullopt},
      {"agent.2026-13-01.log", std::nullopt},
      {"agent.2026-1-14.log", std::nullopt},
      {"agent.2026-12-14.log.1", std::nullopt},
      {"agent.2026-12-14.txt", std::nullopt},
      {"agent.2026_12_14.log", std::nullopt},
      {"xagent.2026-12-14.log", std::nullopt},
      {"agent.+026-12-14.log", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(log_file_date(c.name), c.day) << c.name;
}

TEST(CreatePrivateDirs, NewDirectoriesAre0700AndExistingOnesKeepTheirMode) {
  kit::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  std::string leaf = tmp / "a/b/c";
  ASSERT_TRUE(create_private_dirs(leaf).has_value());
  EXPECT_EQ(kit::file_mode(tmp / "a"), 0700);
  EXPECT_EQ(kit::file_mode(tmp / "a/b"), 0700);
  EXPECT_EQ(kit::file_mode(leaf), 0700);
  // The parent was set to 0755 above, so a 0700 here would mean that an existing directory was
  // changed.
  EXPECT_EQ(kit::file_mode(tmp.path()), 0755);
  ASSERT_TRUE(create_private_dirs(leaf + "/").has_value());
}

TEST(CreatePrivateDirs, AFileInTheWayIsAnError) {
  kit::TempDir tmp;
  kit::write_file(tmp / "file", "");
  auto made = create_private_dirs(tmp / "file/sub");
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), "Not a directory (os error 20)");
}

// A rolling file over a fake clock, collecting its diagnostics.
struct Fixture {
  kit::TempDir tmp;
  std::string dir = tmp / "state";
  TimePoint now = at(2026, 12, 14, 12);
  std::map<std::string, TimePoint> births;  // files with a birth time
  // While false, files report no birth time and the date in the name decides what is pruned.
  bool report_births = false;
  std::mutex mutex;
  std::vector<std::string> diagnostics;

  Fixture() { kit::make_dirs(dir, 0700); }

  // The callbacks capture this, so the fixture must outlive a file opened with these options, and
  // later changes to now, births and report_births take effect without reopening.
  RollingFileOptions options() {
    RollingFileOptions o;
    o.directory = dir;
    o.now = [this] { return now; };
    o.birth_time = [this](int, const char* name) -> std::optional<TimePoint> {
      if (!report_births) return std::nullopt;
      auto it = births.find(name);
      if (it == births.end()) return std::nullopt;
      return it->second;
    };
    o.diagnostic = [this](std::string_view text) {
      std::lock_guard lock(mutex);
      diagnostics.emplace_back(text);
    };
    return o;
  }

  // Returns null after recording the failure, so callers must assert on the result before using
  // it.
  std::shared_ptr<RollingFile> open() {
    auto f = RollingFile::open(options());
    if (!f) ADD_FAILURE() << f.error();
    return f ? *f : nullptr;
  }

  // Looks in the state directory under tmp, even after dir has been pointed elsewhere.
  std::string read(std::string_view name) { return kit::read_file(tmp / ("state/" + std::string(name))); }
};

TEST(RollingFile, CreatesTodaysFile0600AndAppends) {
  Fixture fx;
  kit::write_file(fx.dir + "/agent.2026-12-14.log", "earlier\n", 0644);
  ::chmod((fx.dir + "/agent.2026-12-14.log").c_str(), 0644);
  auto file = fx.open();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->current_path(), fx.dir + "/agent.2026-12-14.log");
  file->write_line("one\n");
  // The event carries the epoch as its time, while the fixture's clock says 2026: the stamp in the
  // line has to come from the event.
  file->write(Event{Level::Info, "t", "two", {}, TimePoint{}});
  EXPECT_EQ(fx.read("agent.2026-12-14.log"), "earlier\none\n1970-01-01T00:00:00.000000Z  INFO t: two\n");
  // An existing file keeps its mode.
  EXPECT_EQ(kit::file_mode(fx.dir + "/agent.2026-12-14.log"), 0644);

  fx.now = at(2026, 12, 20, 1);
  auto fresh = fx.open();
  ASSERT_TRUE(fresh);
  EXPECT_EQ(kit::file_mode(fx.dir + "/agent.2026-12-20.log"), 0600);
  EXPECT_TRUE(fx.diagnostics.empty());
}

TEST(RollingFile, CreatesAMissingDirectoryOnTheRetry) {
  Fixture fx;
  fx.dir = fx.tmp / "not/yet";
  auto file = fx.open();
  ASSERT_TRUE(file);
  EXPECT_EQ(kit::file_mode(fx.dir), 0700);
  EXPECT_EQ(kit::file_mode(fx.dir + "/agent.2026-12-14.log"), 0600);
}

// Each text has a prefix for the step that failed and the system error after it. Error 40, ELOOP,
// is what open gives for a link as the last path component under O_NOFOLLOW; error 6, ENXIO, is
// what it gives for a non-blocking write-only open of a fifo without a reader.
TEST(RollingFile, OpenFailuresNameTheStep) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> arrange;
    std::string error;
  } cases[] = {
      {"file in place of the directory",
       [](Fixture& fx) {
         kit::write_file(fx.tmp / "plain", "");
         fx.dir = fx.tmp / "plain/state";
       },
       "failed to create log directory: Not a directory (os error 20)"},
      {"directory in place of the file",
       [](Fixture& fx) { kit::make_dirs(fx.dir + "/agent.2026-12-14.log"); },
       "failed to create log file: Is a directory (os error 21)"},
      {"symlink in place of the file",
       [](Fixture& fx) {
         kit::write_file(fx.tmp / "victim", "untouched");
         ASSERT_EQ(::symlink((fx.tmp / "victim").c_str(), (fx.dir + "/agent.2026-12-14.log").c_str()), 0);
       },
       "failed to create log file: Too many levels of symbolic links (os error 40)"},
      // Refused at once instead of blocking until a reader appears.
      {"fifo in place of the file",
       [](Fixture& fx) { ASSERT_EQ(::mkfifo((fx.dir + "/agent.2026-12-14.log").c_str(), 0600), 0); },
       "failed to create log file: No such device or address (os error 6)"},
  };
  for (const auto& c : cases) {
    Fixture fx;
    // Has to run before options(), which picks up the directory that one case replaces.
    c.arrange(fx);
    auto f = RollingFile::open(fx.options());
    ASSERT_FALSE(f.has_value()) << c.name;
    EXPECT_EQ(f.error(), c.error) << c.name;
  }
  // The link case again, now looking at its target: refusing must also mean that the file behind
  // the link is neither truncated nor appended to.
  Fixture fx;
  kit::write_file(fx.tmp / "victim", "untouched");
  ::symlink((fx.tmp / "victim").c_str(), (fx.dir + "/agent.2026-12-14.log").c_str());
  (void)RollingFile::open(fx.options());
  EXPECT_EQ(kit::read_file(fx.tmp / "victim"), "untouched");
}

TEST(RollingFile, RollsOverAtUtcMidnight) {
  Fixture fx;
  fx.now = at(2026, 12, 14, 23, 59, 59);
  auto file = fx.open();
  ASSERT_TRUE(file);
  file->write_line("before\n");
  // One nanosecond before midnight is still the old day; midnight itself, set next, is the first
  // instant of the new one.
  fx.now = at(2026, 12, 15) - nanoseconds{1};
  file->write_line("last moment\n");
  fx.now = at(2026, 12, 15);
  file->write_line("after\n");
  fx.now = at(2026, 12, 15, 18);
  file->write_line("later\n");
  EXPECT_EQ(fx.read("agent.2026-12-14.log"), "before\nlast moment\n");
  EXPECT_EQ(fx.read("agent.2026-12-15.log"), "after\nlater\n");
  EXPECT_EQ(file->current_path(), fx.dir + "/agent.2026-12-15.log");
  EXPECT_EQ(kit::file_mode(fx.dir + "/agent.2026-12-15.log"), 0600);

  // A clock that jumps days ahead opens the file of the day it lands on.
  fx.now = at(2026, 12, 19, 3);
  // From the 15th straight to the 19th: the name comes from the current date, not from adding a
  // day to the last.
  file->write_line("jumped\n");
  EXPECT_EQ(fx.read("agent.2026-12-19.log"), "jumped\n");
  EXPECT_TRUE(fx.diagnostics.empty());
}

TEST(RollingFile, FailedRolloverKeepsThePreviousFileUntilTheNextMidnight) {
  Fixture fx;
  auto file = fx.open();
  ASSERT_TRUE(file);
  kit::make_dirs(fx.dir + "/agent.2026-12-15.log");  // blocks tomorrow's file
  fx.now = at(2026, 12, 15, 0, 0, 1);
  // The first write after midnight tries to roll over and fails on the directory, so the line goes
  // to the file of the 14th.
  file->write_line("a\n");
  fx.now = at(2026, 12, 15, 22);
  file->write_line("b\n");
  // Still one message after the second write at 22:00: a failed rollover is not tried again within
  // the same day, which keeps a lasting fault from printing one message per line.
  ASSERT_EQ(fx.diagnostics.size(), 1u);
  EXPECT_EQ(fx.diagnostics[0], "Couldn't create writer for logs: failed to create log file: Is a directory (os error 21)");
  EXPECT_EQ(fx.read("agent.2026-12-14.log"), "a\nb\n");

  fx.now = at(2026, 12, 16, 0, 0, 1);
  file->write_line("c\n");
  EXPECT_EQ(fx.diagnostics.size(), 1u);
  EXPECT_EQ(fx.read("agent.2026-12-16.log"), "c\n");
}

struct PruneCase {
  // Becomes part of the test's name, where GoogleTest accepts letters, digits and underscores and
  // wants no duplicates.
  const char* name;
  // Files present before the open: name and, when the file system is to
  // report one, its birth time as days before "now".
  std::vector<std::pair<std::string, std::optional<int>>> files;
  std::vector<std::string> remaining;  // sorted, after opening today's file
};

class Prune : public ::testing::TestWithParam<PruneCase> {};

// Files for the 6th to the 13th. With births_reversed the day number doubles as an age: seen from
// the 14th at noon, the file of the 6th was born on the 8th and that of the 13th on the 1st, so
// age and name disagree on which is oldest.
std::vector<std::pair<std::string, std::optional<int>>> eight_days(bool births_reversed) {
  std::vector<std::pair<std::string, std::optional<int>>> out;
  for (int d = 6; d <= 13; ++d) {
    std::optional<int> born;
    if (births_reversed) born = d;  // days ago: the newest name was created first
    out.emplace_back(fmt::format("agent.2026-12-{:02}.log", d), born);
  }
  return out;
}

TEST_P(Prune, KeepsTheNewestOwnFiles) {
  const auto& c = GetParam();
  Fixture fx;
  for (const auto& [name, born] : c.files) {
    kit::write_file(fx.dir + "/" + name, name);
    if (born) {
      fx.report_births = true;
      fx.births[name] = fx.now - days{*born};
    }
  }
  auto file = fx.open();
  ASSERT_TRUE(file);
  EXPECT_EQ(kit::list_dir(fx.dir), c.remaining);
  EXPECT_TRUE(fx.diagnostics.empty());
}

// Pruning runs before today's file is opened and cuts the matching files to six, so the result is
// seven when today's is new and six when it was there already. Eight files by name lose the 6th
// and 7th; with reversed births the 12th and 13th go instead, being 12 and 13 days old. Seven
// files that include today's lose the 8th alone.
INSTANTIATE_TEST_SUITE_P(
    Tables, Prune,
    ::testing::Values(
        PruneCase{"eight_past_days_by_name",
                  eight_days(false),
                  {"agent.2026-12-08.log", "agent.2026-12-09.log", "agent.2026-12-10.log", "agent.2026-12-11.log",
                   "agent.2026-12-12.log", "agent.2026-12-13.log", "agent.2026-12-14.log"}},
        PruneCase{"birth_time_wins_over_the_name",
                  eight_days(true),
                  {"agent.2026-12-06.log", "agent.2026-12-07.log", "agent.2026-12-08.log", "agent.2026-12-09.log",
                   "agent.2026-12-10.log", "agent.2026-12-11.log", "agent.2026-12-14.log"}},
        PruneCase{"six_files_stay",
                  {{"agent.2026-12-01.log", {}},
                   {"agent.2026-12-02.log", {}},
                   {"agent.2026-12-03.log", {}},
                   {"agent.2026-12-04.log", {}},
                   {"agent.2026-12-05.log", {}},
                   {"agent.2026-12-06.log", {}}},
                  {"agent.2026-12-01.log", "agent.2026-12-02.log", "agent.2026-12-03.log", "agent.2026-12-04.log",
                   "agent.2026-12-05.log", "agent.2026-12-06.log", "agent.2026-12-14.log"}},
        PruneCase{"todays_file_counts_and_is_reopened",
                  {{"agent.2026-12-08.log", {}},
                   {"agent.2026-12-09.log", {}},
                   {"agent.2026-12-10.log", {}},
                   {"agent.2026-12-11.log", {}},
                   {"agent.2026-12-12.log", {}},
                   {"agent.2026-12-13.log", {}},
                   {"agent.2026-12-14.log", {}}},
                  {"agent.2026-12-09.log", "agent.2026-12-10.log", "agent.2026-12-11.log", "agent.2026-12-12.log",
                   "agent.2026-12-13.log", "agent.2026-12-14.log"}},
        // Other files that look alike are neither counted nor removed, even
        // when they are the oldest by birth time.
        PruneCase{"foreign_files_are_left_alone",
                  {{"agent-notes.log", 400},
                   {"agent.log", 300},
                   {"agent.2026-12-14.log.old", 200},
                   {"agent.2026-12-08.log", 8},
                   {"agent.2026-12-09.log", 7},
                   {"agent.2026-12-10.log", 6},
                   {"agent.2026-12-11.log", 5},
                   {"agent.2026-12-12.log", 4},
                   {"agent.2026-12-13.log", 3}},
                  {"agent-notes.log", "agent.2026-12-08.log", "agent.2026-12-09.log", "agent.2026-12-10.log",
                   "agent.2026-12-11.log", "agent.2026-12-12.log", "agent.2026-12-13.log", "agent.2026-12-14.log",
                   "agent.2026-12-14.log.old", "agent.log"}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RollingFile, PruneSkipsWhatIsNotARegularFile) {
  Fixture fx;
  kit::make_dirs(fx.dir + "/agent.2026-11-01.log");
  kit::write_file(fx.tmp / "elsewhere", "keep");
  ASSERT_EQ(::symlink((fx.tmp / "elsewhere").c_str(), (fx.dir + "/agent.2026-11-02.log").c_str()), 0);
  for (int d = 8; d <= 13; ++d) kit::write_file(fx.dir + fmt::format("/agent.2026-12-{:02}.log", d), "");
  ASSERT_TRUE(fx.open());
  auto names = kit::list_dir(fx.dir);
  // Nine is six dated files, today's, the directory and the link. Had the last two been counted,
  // there would have been eight candidates to cut to six.
  EXPECT_EQ(names.size(), 9u);
  EXPECT_TRUE(kit::exists(fx.dir + "/agent.2026-11-01.log"));
  EXPECT_TRUE(kit::exists(fx.dir + "/agent.2026-11-02.log"));
  EXPECT_EQ(kit::read_file(fx.tmp / "elsewhere"), "keep");
}

TEST(RollingFile, RolloverPrunesToo) {
  Fixture fx;
  for (int d = 8; d <= 13; ++d) kit::write_file(fx.dir + fmt::format("/agent.2026-12-{:02}.log", d), "");
  auto file = fx.open();
  ASSERT_TRUE(file);
  EXPECT_EQ(kit::list_dir(fx.dir).size(), 7u);
  fx.now = at(2026, 12, 15, 0, 0, 5);
  // Seven dated files exist at this point, so the rollover drops the 8th to get to six and then
  // adds the 15th, which makes seven again.
  file->write_line("x\n");
  auto names = kit::list_dir(fx.dir);
  EXPECT_EQ(names.size(), 7u);
  EXPECT_EQ(names.front(), "agent.2026-12-09.log");
  EXPECT_EQ(names.back(), "agent.2026-12-15.log");
}

TEST(RollingFile, RealBirthTimesDecideWhenTheFileSystemHasThem) {
  kit::TempDir probe;
  kit::write_file(probe / "f", "");
  int dfd = ::open(probe.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool has_birth = statx_birth_time(dfd, "f").has_value();
  ::close(dfd);
  if (!has_birth) GTEST_SKIP() << "the file system reports no birth times";

  Fixture fx;
  // Created newest name first, so creation order is the reverse of the names.
  for (int d = 13; d >= 6; --d) {
    kit::write_file(fx.dir + fmt::format("/agent.2026-12-{:02}.log", d), "");
    // Birth times come from the coarse kernel clock; keep them apart.
    std::this_thread::sleep_for(milliseconds{20});
  }
  auto o = fx.options();
  o.birth_time = nullptr;  // the real statx
  ASSERT_TRUE(RollingFile::open(std::move(o)).has_value());
  auto names = kit::list_dir(fx.dir);
  // Creation ran from the 13th down to the 6th, so the 13th and 12th are the oldest by birth and
  // go; six plus today's remain. By name the 6th and 7th would have gone.
  ASSERT_EQ(names.size(), 7u);
  EXPECT_EQ(names.front(), "agent.2026-12-06.log");
  EXPECT_FALSE(kit::exists(fx.dir + "/agent.2026-12-13.log"));
  EXPECT_FALSE(kit::exists(fx.dir + "/agent.2026-12-12.log"));
}

TEST(RollingFile, PermissionFailuresArePrintedAndChangeNothingElse) {
  if (!kit::can_change_uid()) GTEST_SKIP() << "needs root to run a child as another user";
  uid_t uid = kit::unused_uid();

  // A root-owned 0755 directory: listable, but nothing in it can be removed
  // or created by the child.
  Fixture locked;
  ::chmod(locked.tmp.path().c_str(), 0755);
  ::chmod(locked.dir.c_str(), 0755);
  for (int d = 6; d <= 13; ++d) kit::write_file(locked.dir + fmt::format("/agent.2026-12-{:02}.log", d), "");
  auto r = kit::run_in_child(
      [&] {
        RollingFileOptions o = locked.options();
        o.diagnostic = nullptr;  // standard error
        auto f = RollingFile::open(std::move(o));
        std::printf("%s\n", f ? "opened" : f.error().c_str());
        return 0;
      },
      {.uid = uid});
  ASSERT_TRUE(r.ok()) << r.describe();
  // Pruning failures are reported one by one and do not stop the open; the failure to create
  // today's file is what open returns. With no birth times reported, eight files put the 6th and
  // 7th over the limit of six.
  EXPECT_EQ(r.err, fmt::format("Failed to remove old log file {0}/agent.2026-12-06.log: Permission denied (os error 13)\n"
                               "Failed to remove old log file {0}/agent.2026-12-07.log: Permission denied (os error 13)\n",
                               locked.dir));
  EXPECT_EQ(r.out, "failed to create log file: Permission denied (os error 13)\n");
  EXPECT_EQ(kit::list_dir(locked.dir).size(), 8u);

  // A directory the child owns but may not read: nothing is pruned, and
  // today's file is still opened.
  Fixture unreadable;
  ::chmod(unreadable.tmp.path().c_str(), 0755);
  for (int d = 6; d <= 13; ++d) kit::write_file(unreadable.dir + fmt::format("/agent.2026-12-{:02}.log", d), "");
  // The child needs to own this directory because mode 0300, set next, gives its rights to the
  // owner alone: write and search let it create a file by name, while the missing read right stops
  // it from listing.
  ASSERT_EQ(::chown(unreadable.dir.c_str(), uid, static_cast<gid_t>(uid)), 0);
  ::chmod(unreadable.dir.c_str(), 0300);
  r = kit::run_in_child(
      [&] {
        RollingFileOptions o = unreadable.options();
        o.diagnostic = nullptr;
        auto f = RollingFile::open(std::move(o));
        std::printf("%s\n", f ? "opened" : f.error().c_str());
        return 0;
      },
      {.uid = uid});
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.err, "Error reading the log directory/files: Permission denied (os error 13)\n");
  EXPECT_EQ(r.out, "opened\n");
  ::chmod(unreadable.dir.c_str(), 0700);
  EXPECT_EQ(kit::list_dir(unreadable.dir).size(), 9u);
}

TEST(RollingFile, ConcurrentWritersNeverSplitALineAcrossARollover) {
  Fixture fx;
  // Holds the raw tick count, since several threads read the clock while one moves it; the
  // fixture's plain now field would be a data race.
  std::atomic<TimePoint::rep> clock{at(2026, 12, 14, 23, 59).time_since_epoch().count()};
  auto o = fx.options();
  o.now = [&] { return TimePoint{TimePoint::duration{clock.load()}}; };
  auto opened = RollingFile::open(std::move(o));
  ASSERT_TRUE(opened.has_value());
  auto file = *opened;
  constexpr int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own letter and length, from 100 a's to 250 d's, so a line mixed with
      // another's or cut short fails the check on its ending.
      std::string pad(100 + 50 * t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        if (t == 0 && i == kLines / 2) clock.store(at(2026, 12, 15).time_since_epoch().count());
        file->write_line(fmt::format("{} {} {}\n", t, i, pad));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Which file a line lands in depends on timing, so the two are read together and the total must
  // be 4 * 500 = 2000.
  auto all = fx.read("agent.2026-12-14.log") + fx.read("agent.2026-12-15.log");
  auto got = kit::lines(all);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : got) {
    int t = line[0] - '0';
    // Stops before t is used as a length; garbage in the first character could make it negative.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    EXPECT_TRUE(line.ends_with(" " + std::string(100 + 50 * t, static_cast<char>('a' + t)))) << line;
  }
}

}  // namespace
}  // namespace quillfen::log

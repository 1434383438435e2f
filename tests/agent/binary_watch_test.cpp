/*
 * Checks how a changed or deleted executable is noticed, first as a pure sequence of polls and
 * steps, then with the real thread. The table tests feed stamps, misses and read errors to one
 * state and compare each returned step, acknowledging an update as soon as it is reported. The
 * thread tests change a temporary file behind a symlink and read messages from a channel. The
 * sender is moved into the watch, so the channel closing is the sign that the watch has ended.
 */
#include "agent/binary_watch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "kit/fs.hpp"
#include "kit/run_awaitable.hpp"
#include "log/capture.hpp"

namespace bw = quillfen::agent::binary_watch;
using namespace std::chrono_literals;

namespace {

// The stamp the watch starts from; the two below differ from it and from each other.
constexpr bw::ExecutableStamp kBase{100, 5, 0};
constexpr bw::ExecutableStamp kNew{200, 9, 1};
constexpr bw::ExecutableStamp kNewer{300, 9, 2};

// Polls and steps pair up by position, so both lists need the same length. Removal reporting is on
// unless a row turns it off.
struct SequenceCase {
  const char* name;
  std::vector<bw::Poll> polls;
  std::vector<bw::Step> steps;
  bool removal_reporting = true;
};

using S = bw::Step;
// Typed as a poll so that it can stand beside stamps in one list. A miss means the file is absent;
// a read failure says nothing about whether it exists.
const bw::Poll kGone = bw::Missing{};
const bw::Poll kError = bw::ReadFailed{};

class Sequence : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(Sequence, StepsFollowThePolls) {
  const auto& c = GetParam();
  // Starts with the base stamp, no candidate and no misses counted.
  bw::WatchState state{"/opt/quillfen/quillfen-agent", kBase, std::nullopt, 0, c.removal_reporting};
  std::vector<S> steps;
  for (const auto& poll : c.polls) {
    steps.push_back(bw::observe(state, poll));
    // Plays the part of a consumer that answers at once. The answer clears the candidate but not
    // the starting stamp, so four polls of kNew give continue, report, continue, report.
    if (steps.back() == S::ReportUpdate) bw::acknowledged(state);
  }
  EXPECT_EQ(steps, c.steps);
}

// An update needs the same new stamp twice, so a file still being written is not reported. A read
// error between the two keeps the candidate, while a miss or a return to the base stamp drops it.
// Removal needs three misses in a row, and a read error or a found file starts the count again:
// two misses, an error and two more misses report nothing. With removal reporting off, misses
// never report, but a later change still does.
INSTANTIATE_TEST_SUITE_P(
    BinaryWatch, Sequence,
    ::testing::Values(
        SequenceCase{"Unchanged", {kBase, kBase, kBase}, {S::Continue, S::Continue, S::Continue}},
        SequenceCase{"StableChangeReportedOnSecondPoll", {kNew, kNew}, {S::Continue, S::ReportUpdate}},
        SequenceCase{"SlowWriteWaitsForTwoEqualPolls", {kNew, kNewer, kNewer}, {S::Continue, S::Continue, S::ReportUpdate}},
        SequenceCase{"ChangeUndoneIsForgotten", {kNew, kBase, kNew}, {S::Continue, S::Continue, S::Continue}},
        SequenceCase{"AcknowledgedButStillDifferentReportsAgain",
                     {kNew, kNew, kNew, kNew},
                     {S::Continue, S::ReportUpdate, S::Continue, S::ReportUpdate}},
        SequenceCase{"ThreeMissesReportRemoval", {kGone, kGone, kGone}, {S::Continue, S::Continue, S::ReportRemoval}},
        SequenceCase{"RecreatedWithinTwoMissesIsComparedWithBaseline",
                     {kGone, kGone, kBase, kGone, kGone},
                     {S::Continue, S::Continue, S::Continue, S::Continue, S::Continue}},
        SequenceCase{"ReadErrorRestartsTheMissCount",
                     {kGone, kGone, kError, kGone, kGone},
                     {S::Continue, S::Continue, S::Continue, S::Continue, S::Continue}},
        SequenceCase{"ReadErrorKeepsTheCandidate", {kNew, kError, kNew}, {S::Continue, S::Continue, S::ReportUpdate}},
        SequenceCase{"MissClearsTheCandidate", {kNew, kGone, kNew}, {S::Continue, S::Continue, S::Continue}},
        SequenceCase{"TranslocatedNeverReportsRemoval",
                     {kGone, kGone, kGone, kGone, kNew, kNew},
                     {S::Continue, S::Continue, S::Continue, S::Continue, S::Continue, S::ReportUpdate},
                     false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(BinaryWatch, RemovalReportingDependsOnAWholeComponent) {
  EXPECT_FALSE(bw::reports_removal("/private/var/AppTranslocation/x/quillfen-agent"));
  // A longer directory name that merely begins with the word must not switch removal reporting
  // off.
  EXPECT_TRUE(bw::reports_removal("/opt/AppTranslocationX/quillfen-agent"));
  EXPECT_TRUE(bw::reports_removal("/usr/bin/quillfen-agent"));
}

TEST(BinaryWatch, StampFollowsLinksAndTellsMissingFromOtherErrors) {
  quillfen::kit::TempDir dir;
  auto file = std::filesystem::path(dir.path()) / "exe";
  // The temporary stream closes at the end of the statement, so the three bytes are on disk before
  // the stamp is read.
  std::ofstream(file) << "abc";
  std::filesystem::create_symlink(file, std::filesystem::path(dir.path()) / "link");
  auto poll = bw::read_stamp(std::filesystem::path(dir.path()) / "link");
  auto* stamp = std::get_if<bw::ExecutableStamp>(&poll);
  ASSERT_NE(stamp, nullptr);
  // Three is the size of the target's content; the link itself would have a different size.
  EXPECT_EQ(stamp->size, 3u);
  EXPECT_TRUE(std::holds_alternative<bw::Missing>(bw::read_stamp(std::filesystem::path(dir.path()) / "absent")));
  // Looking for a path below a regular file fails with "not a directory" rather than "no such
  // file", so it must not count towards a removal.
  EXPECT_TRUE(std::holds_alternative<bw::ReadFailed>(bw::read_stamp(file / "not-a-dir")));
}

// The real thread over a temporary "executable", with a short period.
class WatchThread : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = std::filesystem::path(dir_.path()) / "quillfen-agent";
    std::ofstream(exe_) << "v1";
    std::filesystem::create_symlink(exe_, std::filesystem::path(dir_.path()) / "self-exe");
  }

  // Can be called once per test, since it moves the sender away. The link is passed in place of
  // the system's own link to the running program.
  void start() { bw::spawn(std::move(sender_), {.period = 5ms}, std::filesystem::path(dir_.path()) / "self-exe"); }

  // Gives nothing once the channel is closed and drained, which the tests read as the end of the
  // thread.
  std::optional<bw::Message> next() {
    return quillfen::kit::run_awaitable(io_, receiver_.recv(), 20s);
  }

  quillfen::kit::TempDir dir_;
  std::filesystem::path exe_;
  asio::io_context io_;
  // Must stay ahead of the two references below, which bind to its halves and are initialised in
  // order of declaration.
  std::pair<bw::Sender, quillfen::rt::MpscReceiver<bw::Message>> channel_ = quillfen::rt::unbounded_mpsc<bw::Message>();
  bw::Sender& sender_ = channel_.first;
  quillfen::rt::MpscReceiver<bw::Message>& receiver_ = channel_.second;
};

TEST_F(WatchThread, ReportsAnUpdateUntilAcknowledgedAndEndsWhenTheReplyIsDropped) {
  start();
  // Written after the start, so the thread has "v1" as its base. The new text is also longer, 11
  // bytes against 2, so the size differs even if the file times do not.
  std::ofstream(exe_) << "version two";
  auto first = next();
  ASSERT_TRUE(first);
  auto* update = std::get_if<bw::BinaryUpdate>(&*first);
  ASSERT_NE(update, nullptr);
  // The message carries the resolved path, not the link the watch was given.
  EXPECT_EQ(update->path, exe_);
  update->reply.send(std::monostate{});
  // Still differs from the start: reported again.
  auto second = next();
  ASSERT_TRUE(second);
  ASSERT_TRUE(std::holds_alternative<bw::BinaryUpdate>(*second));
  second.reset();  // dropped unanswered: the thread ends and drops its sender
  EXPECT_FALSE(next());
}

TEST_F(WatchThread, ReportsRemovalAfterThreeMisses) {
  quillfen::log::ScopedCapture log;
  start();
  // Removes the target and leaves the link, so the polls find a dangling link, which counts as a
  // miss.
  std::filesystem::remove(exe_);
  auto message = next();
  ASSERT_TRUE(message);
  EXPECT_TRUE(std::holds_alternative<bw::ExecutableRemoved>(*message));
  auto events = log.find("own executable is gone — the app was removed; shutting down", "quillfen_agent::binary_watch");
  ASSERT_EQ(events.size(), 1u);
  // A removal needs no answer: the thread ends by itself after sending it.
  EXPECT_FALSE(next());
}

TEST(BinaryWatchSpawn, FailuresDisableTheWatch) {
  quillfen::log::ScopedCapture log;
  quillfen::kit::TempDir dir;
  // This link can be read but its target cannot be examined, which reaches the second failure; the
  // name "no-link" used below does not exist and stops at the first.
  std::filesystem::create_symlink(std::filesystem::path(dir.path()) / "gone", std::filesystem::path(dir.path()) / "dangling");
  struct Case {
    std::filesystem::path link;
    const char* message;
  };
  for (const auto& c : {Case{std::filesystem::path(dir.path()) / "no-link", "could not resolve own executable — binary-update watch disabled"},
                        Case{std::filesystem::path(dir.path()) / "dangling", "could not stat own executable — binary-update watch disabled"}}) {
    auto [sender, receiver] = quillfen::rt::unbounded_mpsc<bw::Message>();
    bw::spawn(std::move(sender), {}, c.link);
    // Checked right after the call with no waiting, so these failures have to be found before
    // spawn returns. The capture is shared by both cases, but their messages differ, so each count
    // stays at one.
    EXPECT_EQ(log.count(c.message, "quillfen_agent::binary_watch"), 1u) << c.message;
    // The sender was dropped: nothing will ever come.
    auto r = receiver.try_recv();
    ASSERT_FALSE(r);
    // Closed rather than merely empty, so a receiver that waits on the channel is not left
    // hanging.
    EXPECT_EQ(r.error(), quillfen::rt::TryRecvError::Closed);
  }
}

}  // namespace

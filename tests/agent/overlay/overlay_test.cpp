/*
 * Exercises the overlay supervision code from its text formats up to live processes. Pure checks
 * cover claim parsing, event wording and the candidate search, then a role probe is run against a
 * real flock. Supervisor tests run supervise() on a thread and read back the events it reports
 * through a locked list. Eviction tests go the other way: they hand events to a SupervisorObserver
 * by hand, and judge it by its captured log records and by how the target processes ended. Fake
 * overlays take their behaviour from environment variables, so these are set before the process
 * that reads them starts.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <cstring>
#include <mutex>
#include <sstream>
#include <poll.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/overlay/eviction.hpp"
#include "agent/overlay/role.hpp"
#include "agent/overlay/supervisor.hpp"
#include "agent/process/spawn.hpp"
#include "agent/process/table.hpp"
#include "kit/child.hpp"
#include "kit/env.hpp"
#include "kit/fs.hpp"
#include "log/capture.hpp"

namespace {

using namespace quillfen;
using namespace quillfen::agent::overlay;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The macro is the path of the fake executable. The environment variable of the same name, used
// further down, carries the comma-separated modes that tell it how to behave.
const std::string kFake = QUILLFEN_FAKE_OVERLAY;
constexpr std::string_view kT = "quillfen_agent::overlay";

// ---- claims and texts ----

TEST(Claim, Parsing) {
  // The expected claim lists run, compat, pid, start time and image in that order. A nullopt claim
  // means the whole text is rejected: a missing required key does that, but so does an optional
  // number that is present and malformed. For pid the limit is 32 bits unsigned, so 4294967295
  // parses and 4294967296 does not. A leading plus sign and blanks around keys and values are
  // accepted, and lines without '=' are skipped.
  struct Case {
    const char* name;
    const char* text;
    std::optional<RoleClaim> claim;
  } cases[] = {
      {"full", "run=7\ncompat=2\npid=42\nstarted_at=1700000000\nimage=/usr/bin/quillfen-overlay\n",
       RoleClaim{7, 2, 42, 1700000000, "/usr/bin/quillfen-overlay"}},
      {"spaces, comments, crlf, unknown keys", "# c\r\n  run = 7 \r\n\tcompat=2\r\nnoequals\r\nx=y\r\npid= +42\r\n",
       RoleClaim{7, 2, 42, std::nullopt, std::nullopt}},
      {"last occurrence counts", "run=1\nrun=8\ncompat=0\npid=1\npid=2\n", RoleClaim{8, 0, 2, std::nullopt, std::nullopt}},
      {"value keeps its inner '='", "run=1\ncompat=0\npid=1\nimage=/a=b\n", RoleClaim{1, 0, 1, std::nullopt, "/a=b"}},
      {"no compat", "run=7\npid=42\n", std::nullopt},
      {"minus pid", "run=7\ncompat=1\npid=-42\n", std::nullopt},
      {"pid above 32 bits", "run=7\ncompat=1\npid=4294967296\n", std::nullopt},
      {"pid at 32 bits", "run=7\ncompat=1\npid=4294967295\n", RoleClaim{7, 1, 4294967295u, std::nullopt, std::nullopt}},
      {"letter in run", "run=7a\ncompat=1\npid=42\n", std::nullopt},
      {"malformed optional number", "run=7\ncompat=1\npid=42\nstarted_at=soon\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_claim(c.text), c.claim) << c.name;
}

// Exit statuses are given in the raw form waitpid() delivers. An exit code sits in the second
// byte, so 3 << 8 reads as exit status 3. A fatal signal sits in the low seven bits, with 0x80
// added when a core was dumped.
TEST(Claim, Texts) {
  RoleClaim bare{7, 1, 42, std::nullopt, std::nullopt};
  RoleClaim imaged{7, 1, 42, 5, "/opt/quillfen-overlay"};
  struct Case {
    SupervisorEvent event;
    const char* text;
  } cases[] = {
      {event::Role{RoleState{}}, "role free"},
      {event::Role{RoleState{RoleState::Kind::HeldBy, bare}}, "role held by run 7 pid 42"},
      {event::Role{RoleState{RoleState::Kind::HeldUnidentified, std::nullopt}}, "role held by an unidentified tenant"},
      {event::HeldByFinishedRun{imaged}, "role held by a finished run: run 7 pid 42 (/opt/quillfen-overlay)"},
      {event::NeverIdentified{}, "role held by a tenant that never identified itself"},
      {event::Started{99}, "helper started, pid 99"},
      {event::Exited{3 << 8, 10s}, "helper exited exit status: 3 after 10s"},
      {event::Exited{SIGSEGV | 0x80, 1500ms}, "helper exited signal: 11 (SIGSEGV) (core dumped) after 1.5s"},
      {event::StartFailed{"No such file or directory (os error 2)"},
       "helper could not be started: No such file or directory (os error 2)"},
      {event::Waiting{4s}, "waiting 4s before the next attempt"},
      {event::Waiting{250ms}, "waiting 250ms before the next attempt"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.event), c.text);
}

TEST(Candidates, BesideTheAgentThenTheFirstOnPath) {
  kit::TempDir root;
  for (const char* d : {"a", "b", "c"}) kit::make_dirs(root / d);
  kit::make_dirs(root / "b/quillfen-overlay");  // a directory is no candidate
  kit::write_file(root / "c/quillfen-overlay", "", 0755);
  kit::write_file(root / "a/other", "", 0755);
  // Directory a holds only a file of another name and b only a directory of the right name, so the
  // search has to pass both before it reaches c.
  auto path = fmt::format("{}:{}:{}:{}", root / "a", root / "b", root / "c", root / "a");
  // The path beside the agent comes back first even though the test never creates it; only the
  // PATH entry depends on what is on disk.
  EXPECT_EQ(overlay_candidates(fs::path("/opt/q/quillfen-agent"), path.c_str()),
            (std::vector<fs::path>{"/opt/q/quillfen-overlay", root / "c/quillfen-overlay"}));
  // Without an agent path the list is empty, although this PATH does hold a match. Without a PATH,
  // below, the sibling alone remains.
  EXPECT_TRUE(overlay_candidates(std::nullopt, path.c_str()).empty());
  EXPECT_EQ(overlay_candidates(fs::path("/opt/q/quillfen-agent"), nullptr),
            std::vector<fs::path>{"/opt/q/quillfen-overlay"});
}

// ---- the role probe ----

TEST(Probe, LockDecidesAndTheClaimNamesTheHolder) {
  kit::TempDir dir;
  const auto lock = dir / "overlay.lock";
  const auto claim = dir / "overlay.claim";
  EXPECT_EQ(probe_role(lock, claim), RoleState{});  // no lock file yet
  kit::write_file(claim, "run=1\ncompat=1\npid=1\n");
  kit::write_file(lock, "");
  EXPECT_EQ(probe_role(lock, claim), RoleState{});  // nobody locks it

  // A flock belongs to the open file description, so this lock conflicts with one taken through a
  // separate open() even inside the same process. That lets a single test play both the holder and
  // the prober.
  int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(probe_role(lock, claim), (RoleState{RoleState::Kind::HeldBy, RoleClaim{1, 1, 1, std::nullopt, std::nullopt}}));
  // The lock stays held from here to the close, so the role is never free; only the claim gets
  // worse. A missing compat, a stray 0xff byte after otherwise complete keys, and no claim file at
  // all each give a holder without identity rather than an error.
  kit::write_file(claim, "run=1\npid=1\n");
  EXPECT_EQ(probe_role(lock, claim).value().kind, RoleState::Kind::HeldUnidentified);
  kit::write_file(claim, "run=1\ncompat=1\npid=1\n\xff");
  EXPECT_EQ(probe_role(lock, claim).value().kind, RoleState::Kind::HeldUnidentified);
  ::unlink(claim.c_str());
  EXPECT_EQ(probe_role(lock, claim).value().kind, RoleState::Kind::HeldUnidentified);
  ::close(fd);

  // A lock that cannot be opened is an error, not a free role.
  kit::TempDir other;
  kit::make_dirs(other / "overlay.lock");
  EXPECT_FALSE(probe_role(other / "overlay.lock", other / "overlay.claim").has_value());
}

// ---- the supervisor ----

class Events {
 public:
  // Called on the supervisor's thread through the settings callback, while the test thread waits
  // or copies.
  void push(const SupervisorEvent& e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    cv_.notify_all();
  }
  // Waits until `pred` holds for the events so far.
  bool wait(const std::function<bool(const std::vector<SupervisorEvent>&)>& pred,
            std::chrono::milliseconds timeout = kit::kProcessWait) {
    // The predicate runs with the mutex held, so it must not call push(), wait() or all(), which
    // would lock it again. It is also checked before the first sleep, so events that arrived
    // earlier are not missed. On timeout the result is false unless the predicate holds by then.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
  }
  // Hands out a copy, because the supervisor may still be adding events while the test walks
  // through them.
  std::vector<SupervisorEvent> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Static and lock-free on purpose: predicates passed to wait() use it while the mutex is already
  // held.
  template <class E>
  static std::size_t count(const std::vector<SupervisorEvent>& v) {
    return static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [](const auto& e) { return std::holds_alternative<E>(e); }));
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<SupervisorEvent> events_;
};

// Runs supervise() on its own thread against lock and claim files in a temporary directory. Tests
// that choose a fake mode fill env_ before calling start(), so the environment is not being
// changed while the thread launches processes.
class Supervisor : public ::testing::Test {
 protected:
  void start(SupervisorTimings timings, std::string executable = kFake) {
    SupervisorSettings s{executable, dir_ / "overlay.lock", dir_ / "overlay.claim", timings, kRun,
                         [this](const SupervisorEvent& e) { events_.push(e); }};
    // The settings are captured by value because the local copy dies when start() returns. Their
    // callback still points at this fixture, which therefore has to outlive the thread.
    thread_ = std::jthread([s](std::stop_token stop) {
      // What the agent blocks or ignores must not reach the overlay.
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGTERM);
      sigaddset(&set, SIGINT);
      // The mask applies to this thread only, but a child inherits the mask of the thread that
      // creates it. The overlay would thus start with SIGTERM and SIGINT blocked unless the spawn
      // resets them.
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      supervise(s, stop);
    });
  }
  // The thread is stopped and joined here, before any member is destroyed, because its callback
  // pushes into events_. The joinable() check covers a test that ended before start().
  ~Supervisor() override {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }

  // The largest 64-bit value shows that the run number travels and compares in full, without
  // passing through a signed or narrower type.
  static constexpr std::uint64_t kRun = 18446744073709551615ull;
  kit::TempDir dir_;
  kit::ScopedEnv env_;
  Events events_;
  std::jthread thread_;
};

TEST_F(Supervisor, StartsTheOverlayWithItsRunTokenAndCleanSignalState) {
  auto record = dir_ / "record";
  env_.set("QUILLFEN_FAKE_OVERLAY", "record=" + record + ",hold").set("QUILLFEN_FAKE_DIR", dir_.path());
  // An ignored signal stays ignored across exec, unlike a handler. The old disposition is put back
  // only after the Started event, when the child already exists; restoring it sooner could hide a
  // missing reset.
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  start({});
  ASSERT_TRUE(events_.wait([](const auto& v) { return Events::count<event::Started>(v) == 1; }));
  std::signal(SIGPIPE, old_pipe);
  // The record is renamed into place once whole.
  ASSERT_TRUE(kit::wait_for_file(record));
  auto text = kit::read_file(record);
  EXPECT_NE(text.find("argc=1\nargv0=" + kFake + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("run=18446744073709551615\n"), std::string::npos) << text;
  // Only descriptors the test process itself leaves inheritable (its own
  // standard streams and whatever its launcher passed) reach the overlay.
  std::string inheritable;
  for (const auto& name : kit::list_dir("/proc/self/fd")) {
    int fd = std::stoi(name);
    int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) inheritable += " " + name;
  }
  auto fds_at = text.find("fds=");
  // Takes what lies between "fds=" and the end of that line, a list of numbers separated by
  // spaces.
  std::string fds = text.substr(fds_at + 4, text.find('\n', fds_at) - fds_at - 4);
  EXPECT_TRUE(fds.starts_with("0 1 2 ")) << text;
  std::istringstream in(fds);
  // Both sides are padded with spaces so that whole numbers are compared: descriptor 1 must not
  // match inside 12.
  for (std::string fd; in >> fd;) EXPECT_NE((inheritable + " ").find(" " + fd + " "), std::string::npos) << fd;
  // Reads the 16 hex digits after the key as one 64-bit signal mask, in which signal n is bit n -
  // 1.
  auto mask = [&](const char* key) {
    auto at = text.find(key);
    return std::stoull(text.substr(at + std::strlen(key), 16), nullptr, 16);
  };
  EXPECT_EQ(mask("blocked="), 0u) << text;
  // On Linux SIGINT is 2, SIGPIPE 13 and SIGTERM 15, which makes the mask 0x5002. Only these three
  // are checked, so other signals ignored by whoever launched the tests do not matter.
  const unsigned long long reset = (1ull << (SIGPIPE - 1)) | (1ull << (SIGTERM - 1)) | (1ull << (SIGINT - 1));
  EXPECT_EQ(mask("ignored=") & reset, 0u) << text;
}

TEST_F(Supervisor, BacksOffDoublingToTheCapAndResetsAfterAStableRun) {
  env_.set("QUILLFEN_FAKE_OVERLAY", "exit=3");
  // With stable_after at an hour no run here counts as stable, so the delay keeps growing. It is
  // doubled before it is used: 10ms gives a first wait of 20ms, then 40ms, then 80ms, where the
  // cap holds it.
  start({.backoff = 10ms, .reset_backoff = 10ms, .max_backoff = 80ms, .stable_after = 1h});
  ASSERT_TRUE(events_.wait([](const auto& v) { return Events::count<event::Waiting>(v) >= 5; }));
  std::vector<std::chrono::nanoseconds> waits;
  std::vector<std::string> order;
  for (const auto& e : events_.all()) {
    if (auto* w = std::get_if<event::Waiting>(&e)) waits.push_back(w->delay);
    if (auto* x = std::get_if<event::Exited>(&e)) {
      EXPECT_EQ(to_string(e).substr(0, 34), "helper exited exit status: 3 after") << x->status;
    }
    // Eight characters are enough to tell the events apart: "helper s" is started, "helper e"
    // exited. That the first is a start also shows that a free role is not announced beforehand.
    if (order.size() < 6) order.push_back(std::string(to_string(e).substr(0, 8)));
  }
  EXPECT_EQ(std::vector<std::chrono::nanoseconds>(waits.begin(), waits.begin() + 5),
            (std::vector<std::chrono::nanoseconds>{20ms, 40ms, 80ms, 80ms, 80ms}));
  EXPECT_EQ(order, (std::vector<std::string>{"helper s", "helper e", "waiting ", "helper s", "helper e", "waiting "}));
}

TEST_F(Supervisor, StableRunsWaitTheResetDelay) {
  env_.set("QUILLFEN_FAKE_OVERLAY", "exit=0");
  // With stable_after at zero every run counts as stable. The reset delay is used as it stands:
  // 5ms, not doubled, whereas the ordinary path would have given 80ms from 40ms.
  start({.backoff = 40ms, .reset_backoff = 5ms, .max_backoff = 80ms, .stable_after = 0ms});
  ASSERT_TRUE(events_.wait([](const auto& v) { return Events::count<event::Waiting>(v) >= 2; }));
  for (const auto& e : events_.all()) {
    if (auto* w = std::get_if<event::Waiting>(&e)) {
      EXPECT_EQ(w->delay, 5ms);
    }
  }
}

TEST_F(Supervisor, MissingExecutableIsAFailedStartThatBacksOff) {
  start({.backoff = 10ms, .max_backoff = 20ms}, dir_ / "nope");
  ASSERT_TRUE(events_.wait([](const auto& v) { return Events::count<event::Waiting>(v) >= 1; }));
  auto all = events_.all();
  EXPECT_EQ(to_string(all.at(0)), "helper could not be started: No such file or directory (os error 2)");
}

// Holds the role lock itself before the supervisor starts, standing in for an overlay that is
// already running.
class HeldRole : public Supervisor {
 protected:
  void SetUp() override {
    kit::write_file(dir_ / "overlay.lock", "");
    fd_ = ::open((dir_ / "overlay.lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
  }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    // Marks the descriptor as closed, since TearDown() calls this again after a test that released
    // the lock itself. A second close could hit a descriptor that was reused meanwhile.
    fd_ = -1;
  }
  void TearDown() override { release(); }
  int fd_ = -1;
};

TEST_F(HeldRole, AnOverlayOfThisRunIsLeftAloneUntilTheRoleIsFree) {
  kit::write_file(dir_ / "overlay.claim", fmt::format("run={}\ncompat=1\npid=1\n", kRun));
  // Three events before the release show that each poll reports the held role anew. The claim
  // carries this run's number, so the holder is reported as HeldBy and not as one of a finished
  // run.
  start({.unidentified_grace = 1h, .poll_interval = 5ms});
  ASSERT_TRUE(events_.wait([](const auto& v) { return v.size() >= 3; }));
  release();
  ASSERT_TRUE(events_.wait([](const auto& v) { return Events::count<event::Started>(v) >= 1; }));
  auto all = events_.all();
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(std::holds_alternative<event::Role>(all[i]));
    EXPECT_EQ(std::get<event::Role>(all[i]).state.kind, RoleState::Kind::HeldBy);
  }
}

TEST_F(HeldRole, AnUnidentifiedHolderIsToleratedForTheGrace) {
  kit::write_file(dir_ / "overlay.claim", "run=1\npid=1\n");  // no compat
  // For the first 100ms the holder is reported as a plain Role event, afterwards as
  // NeverIdentified. The wait asks for two of the latter so that the check below sees more than
  // the moment of change.
  start({.unidentified_grace = 100ms, .poll_interval = 5ms});
  ASSERT_TRUE(events_.wait([](const auto& v) { return Events::count<event::NeverIdentified>(v) >= 2; }));
  auto all = events_.all();
  ASSERT_TRUE(std::holds_alternative<event::Role>(all.at(0)));
  EXPECT_EQ(std::get<event::Role>(all[0]).state.kind, RoleState::Kind::HeldUnidentified);
  EXPECT_EQ(Events::count<event::Started>(all), 0u);
  // Once it is a never-identified holder it stays one.
  auto first = std::find_if(all.begin(), all.end(), [](const auto& e) { return std::holds_alternative<event::NeverIdentified>(e); });
  for (auto it = first; it != all.end(); ++it) EXPECT_TRUE(std::holds_alternative<event::NeverIdentified>(*it));
}

TEST_F(Supervisor, ProbeErrorsWarnAndPauseIncreasingly) {
  // A directory in place of the lock file makes opening it fail on each probe. Such errors go to
  // the log only, so the event list stays empty.
  kit::make_dirs(dir_ / "overlay.lock");
  log::ScopedCapture logs;
  start({.probe_error_pause = 5ms, .probe_error_max = 10ms});
  logs.wait_for("could not read the Actions Ring overlay role", kT, 3, 30s);
  EXPECT_GE(logs.count("could not read the Actions Ring overlay role", kT), 3u);
  EXPECT_TRUE(events_.all().empty());
}

// ---- evictions on real processes ----

// A fake overlay run by a shell that reports how it ended: not our child, as
// an overlay left by an earlier agent is not.
struct Overlay {
  kit::Process shell;
  pid_t pid = -1;
  Overlay(kit::Process s, pid_t p) : shell(std::move(s)), pid(p) {}
  // The source gives up its pid, so that its destructor does not kill the overlay that the new
  // object now owns.
  Overlay(Overlay&& o) noexcept : shell(std::move(o.shell)), pid(std::exchange(o.pid, -1)) {}
  // The shell's end would orphan the overlay.
  ~Overlay() {
    if (pid > 0) ::kill(pid, SIGKILL);
  }
  static Overlay start(const std::string& exe, const std::string& modes, const std::string& dir) {
    // The shell receives the executable as $0, which avoids quoting the path into the script. The
    // echo then prints the exit status, where a death by signal n shows up as 128 + n.
    Overlay o{kit::Process::spawn({"sh", "-c", "\"$0\"; echo status=$?", exe},
                                  {{"QUILLFEN_FAKE_OVERLAY", modes}, {"QUILLFEN_FAKE_DIR", dir}}),
              -1};
    if (!o.shell.wait_for_stdout("ready pid=")) throw std::runtime_error("fake overlay not ready: " + o.shell.err());
    // The pid may arrive in pieces; waiting for the line end makes sure all its digits are there
    // before they are parsed.
    o.shell.wait_for_stdout("\n");
    auto at = o.shell.out().find("ready pid=");
    o.pid = std::stoi(o.shell.out().substr(at + 10));
    return o;
  }
  // "143" after SIGTERM, "137" after SIGKILL.
  std::string status() {
    shell.wait_for_stdout("status=", 30s);
    auto r = shell.wait(30s);
    auto at = r.out.find("status=");
    return at == std::string::npos ? "none: " + r.describe() : r.out.substr(at + 7, 3);
  }
};

// Feeds events straight to an observer, with no supervisor thread. This class hides the enum of
// the same name, which is why results are written as agent::overlay::Eviction.
class Eviction : public ::testing::Test {
 protected:
  kit::TempDir dir_;
  // A copy of its own: these tests look through every process for our
  // overlay image, and other test runs start the shared one.
  const std::string image_ = private_copy(kFake, dir_ / "overlay-image");
  std::vector<fs::path> candidates_{image_};
  // An overlay that ignores SIGTERM is killed after 1s, well inside the 5s deadline, so both ways
  // of ending can be reported as Left.
  SupervisorObserver observer_{{.deadline = 5s, .poll = 20ms, .kill_after = 1s}, [this] { return candidates_; }};
  log::ScopedCapture logs_;

  // Runnable by another user too, for the test that starts it as one.
  static std::string private_copy(const std::string& from, const fs::path& to) {
    fs::copy_file(from, to);
    const auto runnable = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                          fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(to, runnable);
    // The directory needs the same bits, since another user must be able to pass through it to
    // execute the file.
    fs::permissions(to.parent_path(), runnable);
    return to.string();
  }

  // Expects exactly one matching record and returns its outcome field, or its sameness field if
  // there is none. Any other number comes back as text such as "2 events", which then shows in the
  // failed comparison. Tests that provoke the same message repeatedly must clear the log in
  // between.
  std::string outcome(std::string_view message) {
    auto found = logs_.find(message, kT);
    if (found.size() != 1) return fmt::format("{} events", found.size());
    auto* f = found[0].field("outcome");
    if (!f) f = found[0].field("sameness");
    return f ? log::to_text(*f) : "no field";
  }
  // Builds the claim that a live overlay would have written, from what the process table says
  // about it. The process must still be running, because the result of the lookup is used
  // unchecked.
  RoleClaim claim_of(pid_t pid, bool with_identity = true) {
    auto info = agent::process::read_process(pid);
    RoleClaim c{1, 1, static_cast<std::uint32_t>(pid), std::nullopt, std::nullopt};
    if (with_identity) {
      c.started_at = info->started_at;
      c.image = info->exe->string();
    }
    return c;
  }
};

TEST_F(Eviction, SupersededOverlayLeavesOnSigtermOrSigkill) {
  struct Case {
    const char* modes;
    const char* status;
  } cases[] = {{"hold", "143"}, {"ignore-term,hold", "137"}};
  for (const auto& c : cases) {
    logs_.sink().clear();
    auto o = Overlay::start(image_, c.modes, dir_.path());
    observer_.on_event(event::HeldByFinishedRun{claim_of(o.pid)});
    EXPECT_EQ(outcome("asked the superseded overlay to leave"), "Left") << c.modes;
    EXPECT_EQ(o.status(), c.status) << c.modes;
  }
}

TEST_F(Eviction, SupersededClaimThatDoesNotMatchIsLeftAlone) {
  auto o = Overlay::start(image_, "hold", dir_.path());
  auto sleeper = kit::Process::spawn({"sleep", "600"});
  // Keeps the overlay's start time and image but points at the sleep process, as if the pid had
  // been reused.
  auto other_image = claim_of(o.pid);
  other_image.pid = static_cast<std::uint32_t>(sleeper.pid());
  auto later = claim_of(o.pid);
  *later.started_at += 1000;
  struct Case {
    const char* name;
    RoleClaim claim;
    const char* sameness;
  } cases[] = {
      {"no start time, no image", claim_of(o.pid, false), "Inconclusive"},
      {"pid runs another executable", other_image, "Different"},
      {"restarted since", later, "Different"},
  };
  for (const auto& c : cases) {
    logs_.sink().clear();
    observer_.on_event(event::HeldByFinishedRun{c.claim});
    EXPECT_EQ(outcome("left the overlay alone — its pid no longer matches"), c.sameness) << c.name;
  }
  // A mismatch must not signal anyone: neither the real overlay nor the process that a claim
  // wrongly points at.
  EXPECT_TRUE(agent::process::read_process(o.pid).has_value());
  EXPECT_TRUE(agent::process::read_process(sleeper.pid()).has_value());

  logs_.sink().clear();
  // This is 2147483632, still a positive pid_t but far above the largest pid Linux hands out, so
  // no such process can exist.
  RoleClaim gone{1, 1, 0x7ffffff0u, std::nullopt, std::nullopt};
  observer_.on_event(event::HeldByFinishedRun{gone});
  EXPECT_EQ(outcome("asked the superseded overlay to leave"), "AlreadyGone");
}

TEST_F(Eviction, AnImageReplacedByAnUpdateIsStillTheSame) {
  auto installed = dir_ / "quillfen-overlay";
  fs::copy_file(image_, installed);
  auto o = Overlay::start(installed, "ignore-term,hold", dir_.path());
  auto claim = claim_of(o.pid);
  // The update renames a new file over the running one.
  fs::copy_file(image_, dir_ / "new");
  // A rename swaps only the directory entry; the running process keeps the old file, which no
  // longer has a name. The claim was read before this, so it still holds the plain installed path.
  fs::rename(dir_ / "new", installed);
  auto info = agent::process::read_process(o.pid);
  ASSERT_TRUE(info->exe_deleted);
  observer_.on_event(event::HeldByFinishedRun{claim});
  EXPECT_EQ(outcome("asked the superseded overlay to leave"), "Left");
}

TEST_F(Eviction, ZombieChildOfOursCountsAsGoneAndIsReaped) {
  // The overlay a replaced agent image left behind is our own child.
  auto pid = agent::process::spawn_inheriting(image_, {image_}, {{"QUILLFEN_FAKE_OVERLAY", "exit=0"}});
  ASSERT_TRUE(pid.has_value());
  // Wait for it to become a zombie: its pidfd turns readable when it ends.
  {
    // Polling a pidfd waits for the end without collecting the child. A waitpid() here would reap
    // it and leave no zombie for the eviction to deal with.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    ASSERT_GE(pidfd, 0);
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 30'000), 1);
    ::close(pidfd);
  }
  EXPECT_EQ(evict_process({*pid, std::nullopt, std::nullopt}, {.deadline = 2s, .poll = 20ms, .kill_after = 1s}),
            agent::overlay::Eviction::Left);
  // With WNOHANG a child that is still a zombie would return its pid and a running one 0. Only -1
  // says that there is no such child left.
  EXPECT_EQ(::waitpid(*pid, nullptr, WNOHANG), -1);  // already reaped
}

TEST_F(Eviction, UnidentifiedOverlayByImage) {
  // None running.
  observer_.on_event(event::NeverIdentified{});
  EXPECT_EQ(logs_.count("no process is running any overlay image of ours — the role is held by something else", kT), 1u);

  // Two running: nobody is signalled.
  auto a = Overlay::start(image_, "hold", dir_.path());
  auto b = Overlay::start(image_, "hold", dir_.path());
  // A free role ends the previous series. Without it the next NeverIdentified would count as a
  // repeat and no search for the image would follow.
  observer_.on_event(event::Role{});
  observer_.on_event(event::NeverIdentified{});
  auto ambiguous = logs_.find(
      "several processes share this overlay image — left them alone rather than guess which one holds the role", kT);
  ASSERT_EQ(ambiguous.size(), 1u);
  EXPECT_EQ(log::to_text(*ambiguous[0].field("running")), "2");
  ::kill(b.pid, SIGKILL);
  // Waiting for the shell's report makes sure that b is gone and reaped, so the next search finds
  // a alone.
  EXPECT_EQ(b.status(), "137");

  // One running: asked to leave.
  observer_.on_event(event::Role{});
  observer_.on_event(event::NeverIdentified{});
  EXPECT_EQ(outcome("asked the unidentified overlay to leave"), "Left");
  EXPECT_EQ(log::to_text(*logs_.find("asked the unidentified overlay to leave", kT)[0].field("image")), image_);
  EXPECT_EQ(a.status(), "143");
}

TEST_F(Eviction, NeverIdentifiedSeriesWarnsAndEvictsOnce) {
  // Only the first event of a series warns and looks for the overlay; the repeats are logged at
  // debug level. A Role event starts a new series, so the count of searches goes from 1 to 2
  // below.
  for (int i = 0; i < 3; ++i) observer_.on_event(event::NeverIdentified{});
  auto text = "role held by a tenant that never identified itself";
  std::vector<log::Level> levels;
  for (const auto& e : logs_.find(text, kT)) levels.push_back(e.level);
  EXPECT_EQ(levels, (std::vector<log::Level>{log::Level::Warn, log::Level::Debug, log::Level::Debug}));
  EXPECT_EQ(logs_.count("no process is running any overlay image of ours — the role is held by something else", kT), 1u);
  observer_.on_event(event::Role{});
  observer_.on_event(event::NeverIdentified{});
  EXPECT_EQ(logs_.find(text, kT).back().level, log::Level::Warn);
  EXPECT_EQ(logs_.count("no process is running any overlay image of ours — the role is held by something else", kT), 2u);
}

TEST_F(Eviction, AnotherUsersOverlayIsNeverSignalled) {
  if (!kit::can_change_uid()) GTEST_SKIP() << "needs root to run a process as another user";
  auto other = kit::Process::fork(
      [image = image_] {
        ::setenv("QUILLFEN_FAKE_OVERLAY", "hold", 1);
        ::execl(image.c_str(), image.c_str(), nullptr);
        // Reached only if execl() fails, since a successful exec does not return.
        return 127;
      },
      {.uid = kit::unused_uid()});
  ASSERT_TRUE(other.wait_for_stdout("ready")) << other.err();
  auto info = agent::process::read_process(other.pid());
  ASSERT_TRUE(info && info->exe);

  // The image is running, but under another uid, and the search passes over it as if nothing were
  // there.
  observer_.on_event(event::NeverIdentified{});
  EXPECT_EQ(logs_.count("no process is running any overlay image of ours — the role is held by something else", kT), 1u);

  // Pid, start time and image all match the live process, so the owner is the only thing left that
  // can make the answer Different.
  RoleClaim claim{1, 1, static_cast<std::uint32_t>(other.pid()), info->started_at, info->exe->string()};
  observer_.on_event(event::HeldByFinishedRun{claim});
  EXPECT_EQ(outcome("left the overlay alone — its pid no longer matches"), "Different");
  EXPECT_EQ(evict_process({other.pid(), info->started_at, info->exe}), agent::overlay::Eviction::Left);
  // Still running: nothing reached it.
  EXPECT_TRUE(agent::process::read_process(other.pid()).has_value());
  EXPECT_TRUE(other.kill(0));
}

}  // namespace

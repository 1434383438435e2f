/*
 * Checks that acquire() lets one holder at a time own the lock file in the configuration
 * directory. The fixture points the environment at a scratch directory, and acquire() finds its
 * path from there, creates what is missing, opens the file and locks it. The lock lives as long as
 * the returned object or its process, so rivals are played by forked children and by a second call
 * in the same process. Failures are told apart by kind, path and an optional I/O error.
 */
#include "core/single_instance.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "child.hpp"
#include "core/paths.hpp"
#include "log/capture.hpp"

namespace quillfen::core::single_instance {
namespace {

namespace fs = std::filesystem;
using Kind = SingleInstanceError::Kind;
using testing::in_child;

int mode_of(const fs::path& p) {
  struct stat st {};
  // lstat reports on a symbolic link itself instead of its target. The -1 for a failed call cannot
  // equal any real mode, so a missing file fails the comparison.
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

// A home and configuration base in a scratch directory; the configuration
// base starts out missing.
class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceTest() {
    // HOME is needed even though XDG_CONFIG_HOME is set, because without a home no configuration
    // path resolves.
    env_.put("HOME", (tmp_.path() / "home").native()).put("XDG_CONFIG_HOME", base().native());
  }
  fs::path base() const { return tmp_.path() / "cfg" / "deep"; }
  // Must be called after the constructor has set the environment, since the path is read from it
  // and dereferenced directly.
  fs::path dir() const { return *paths::config_dir(paths::ensure_profile_flag()); }
  fs::path lock_path() const { return dir() / "agent.lock"; }

  // Runs acquire() in another process: "ok" or the error text.
  static std::string acquire_in_child() {
    // Whatever the child locks is given up when it ends, so an "ok" leaves nothing held for the
    // next step.
    return in_child([] {
             auto r = acquire();
             return r ? std::string("ok") : r.error().to_string();
           })
        .value_or("<child failed>");
  }

  // Members are destroyed in reverse order, so the environment is restored first and the directory
  // is removed after that.
  testing::ScratchDir tmp_;
  testing::EnvGuard env_;
};

TEST_F(SingleInstanceTest, CreatesMissingDirectoriesPrivately) {
  // Capture has to start before acquire() so that the event it logs is seen.
  log::ScopedCapture cap;
  // A cleared mask shows the modes that acquire() requests: 0700 for the directories and 0600 for
  // the file.
  const mode_t old_mask = ::umask(0);
  auto lock = acquire();
  ::umask(old_mask);
  ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
  EXPECT_EQ(mode_of(tmp_.path() / "cfg"), 0700);
  EXPECT_EQ(mode_of(base()), 0700);
  EXPECT_EQ(mode_of(dir()), 0700);
  EXPECT_EQ(mode_of(lock_path()), 0600);
  EXPECT_EQ(fs::file_size(lock_path()), 0U);
  // Without close-on-exec, a program started by the holder would inherit the descriptor and could
  // keep the lock alive after the holder has gone.
  EXPECT_NE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC, 0);

  const auto events = cap.find("single-instance lock acquired", "quillfen_core::single_instance");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, log::Level::Debug);
  ASSERT_NE(events[0].field("path"), nullptr);
  EXPECT_EQ(log::to_text(*events[0].field("path")), lock_path().native());
}

TEST_F(SingleInstanceTest, ExistingDirectoryAndFileKeepModesAndContent) {
  fs::create_directories(dir());
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  const int fd = ::open(lock_path().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  // The mode passed to open is reduced by the process mask, so it is set again explicitly to make
  // 0644 certain.
  ASSERT_EQ(::chmod(lock_path().c_str(), 0644), 0);

  auto lock = acquire();
  ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
  EXPECT_EQ(mode_of(dir()), 0755);
  EXPECT_EQ(mode_of(lock_path()), 0644);
  EXPECT_EQ(fs::file_size(lock_path()), 1U);  // never truncated
}

TEST_F(SingleInstanceTest, HeldByAnotherProcessUntilDropped) {
  {
    auto lock = acquire();
    ASSERT_TRUE(lock.has_value()) << lock.error().to_string();
    EXPECT_EQ(acquire_in_child(), "another instance already holds the lock at " + lock_path().native());

    // A second acquire in the same process opens a second description.
    auto again = acquire();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, Kind::AlreadyHeld);
    EXPECT_EQ(again.error().path, lock_path());
    EXPECT_FALSE(again.error().io.has_value());
  }
  // The lock object went out of scope at the end of the block, and that alone must free the lock.
  EXPECT_EQ(acquire_in_child(), "ok");
  // The file stays after release. If it were deleted, one process could hold a lock on the removed
  // file while another locks a new one at the same path.
  EXPECT_TRUE(fs::is_regular_file(lock_path()));
  EXPECT_EQ(fs::file_size(lock_path()), 0U);
}

TEST_F(SingleInstanceTest, HolderThatExitsReleasesTheLock) {
  // The child exits while holding the lock; the kernel releases it.
  EXPECT_EQ(in_child([] {
              // _exit skips destructors, so the release cannot come from the lock object. A clean
              // exit with nothing written reaches the parent as an empty string, while a failed
              // acquire would arrive as its error text.
              auto lock = acquire();
              if (!lock) return lock.error().to_string();
              ::_exit(0);
            }),
            "");
  auto lock = acquire();
  EXPECT_TRUE(lock.has_value());
}

TEST_F(SingleInstanceTest, FileInPlaceOfConfigDirectory) {
  fs::create_directories(base());
  const int fd = ::open(dir().c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  auto lock = acquire();
  ASSERT_FALSE(lock.has_value());
  // A configuration path that is a plain file is reported as a failure to open the lock file, with
  // the system error kept in io and left out of the text.
  EXPECT_EQ(lock.error().kind, Kind::OpenFailed);
  EXPECT_TRUE(lock.error().io.has_value());
  EXPECT_EQ(lock.error().to_string(), "could not open lock file at " + lock_path().native());
}

TEST_F(SingleInstanceTest, SymlinkedLockFileIsRefused) {
  fs::create_directories(dir());
  const fs::path target = tmp_.path() / "elsewhere";
  // The link points to a file that does not exist. Following it while creating the lock file would
  // make that target, which the last check rules out; ELOOP shows that the link itself was
  // refused.
  fs::create_symlink(target, lock_path());
  auto lock = acquire();
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error().kind, Kind::OpenFailed);
  ASSERT_TRUE(lock.error().io.has_value());
  EXPECT_EQ(lock.error().io->code.value(), ELOOP);
  EXPECT_FALSE(fs::exists(target));
}

TEST_F(SingleInstanceTest, NoHomeDirectory) {
  if (!kit::can_change_uid()) GTEST_SKIP() << "needs root to switch to a user without a database entry";
  const auto got = in_child([this] {
    testing::put_env("HOME", std::nullopt);
    testing::put_env("XDG_CONFIG_HOME", (tmp_.path() / "nohome").native());
    auto r = acquire();
    if (r) return std::string("ok");
    return std::string(r.error().kind == Kind::PathUnresolved ? "unresolved: " : "other: ") + r.error().to_string();
  }, testing::as_unknown_user());
  EXPECT_EQ(got, "unresolved: could not resolve lock path");
  // The failure must come before any directory is created.
  EXPECT_FALSE(fs::exists(tmp_.path() / "nohome"));
}

TEST(SingleInstanceError, Texts) {
  struct Case {
    SingleInstanceError e;
    std::string text;
  };
  // The I/O error does not appear in the text, so callers that want the cause must read io. A path
  // byte that is not valid UTF-8 is shown as U+FFFD, the three bytes ef bf bd.
  const Case cases[] = {
      {{Kind::PathUnresolved, std::nullopt, {}}, "could not resolve lock path"},
      {{Kind::OpenFailed, IoError::from_errno(EACCES), "/c/agent.lock"}, "could not open lock file at /c/agent.lock"},
      {{Kind::AlreadyHeld, std::nullopt, "/c/agent.lock"}, "another instance already holds the lock at /c/agent.lock"},
      {{Kind::LockFailed, IoError::from_errno(ENOLCK), "/c\xff/agent.lock"},
       "lock attempt at /c\xef\xbf\xbd/agent.lock failed"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.to_string(), c.text);
}

}  // namespace
}  // namespace quillfen::core::single_instance

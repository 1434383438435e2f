/*
 * Checks where the agent's log lines end up: in a daily file, on standard error, or nowhere. The
 * cases prepare a throwaway home and its environment in the parent, run the process-wide set-up in
 * a child, and then judge the child's captured standard error, its exit and the files it left. The
 * first tests cover filtering, colour, file modes and the choice of directory, including the
 * fallback to standard error alone. The last group ends the child through std::terminate and
 * checks that the panic line is written before the earlier handler runs.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>

#include "agent/logging.hpp"
#include "kit/child.hpp"
#include "kit/env.hpp"
#include "kit/fs.hpp"
#include "log/log.hpp"
#include "log/rolling_file.hpp"

namespace quillfen::agent::logging {
namespace {

constexpr std::string_view kUnavailable = "agent log file unavailable — logging to stderr only";

// Every daily file's text, concatenated (a test may straddle midnight).
std::string log_files_text(const std::string& dir) {
  std::string all;
  // A directory that was never made gives empty text, so the caller's own expectation fails and
  // not the listing.
  if (!kit::exists(dir)) return all;
  for (const auto& name : kit::list_dir(dir)) {
    if (log::log_file_date(name)) all += kit::read_file(dir + "/" + name);
  }
  return all;
}

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t n = 0;
  // The search moves on by one character, so overlapping matches count too: "aa" is found twice in
  // "aaa".
  for (auto pos = haystack.find(needle); pos != std::string_view::npos; pos = haystack.find(needle, pos + 1)) ++n;
  return n;
}

// Process-wide set-up happens in a child, so every case starts clean.
kit::ChildResult in_child(std::function<void()> body) {
  // The 0 is reached only when the body returns, so ok() also shows that nothing ended the child
  // early.
  return kit::run_in_child([body = std::move(body)] {
    body();
    return 0;
  });
}

TEST(Init, WritesFilteredLinesToTheFileAndStandardError) {
  kit::HomeEnv home;
  // With no filter set the default applies, which lets INFO through and holds DEBUG back.
  home.env().set("NO_COLOR", "1").unset("QUILLFEN_LOG");
  std::string dir = home.state_home() + "/nested/quillfen";
  auto r = in_child([&] {
    init_with_state_dir(dir);
    QF_INFO("quillfen_agent", "hello", {{"n", 1}});
    QF_DEBUG("quillfen_agent", "hidden");
  });
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(count(r.err, " INFO quillfen_agent: hello n=1\n"), 1u) << r.err;
  EXPECT_EQ(r.err.find("hidden"), std::string::npos);
  EXPECT_EQ(r.err.find(kUnavailable), std::string::npos);
  // Without colour codes both outputs carry the same bytes, so the file can be compared whole.
  EXPECT_EQ(log_files_text(dir), r.err);
  // The missing parent is created as well, and it must be as private as the log directory itself.
  EXPECT_EQ(kit::file_mode(home.state_home() + "/nested"), 0700);
  EXPECT_EQ(kit::file_mode(dir), 0700);
  for (const auto& name : kit::list_dir(dir)) EXPECT_EQ(kit::file_mode(dir + "/" + name), 0600) << name;
}

TEST(Init, ColoursStandardErrorUnlessNoColorIsNonEmpty) {
  struct Case {
    std::optional<std::string> no_color;
    // What counts is whether the value is empty, not what it says: "" keeps the colours, and
    // "false" turns them off just as "1" does.
    bool colours;
  } cases[] = {{std::nullopt, true}, {"", true}, {"1", false}, {"false", false}};
  for (const auto& c : cases) {
    kit::HomeEnv home;
    if (c.no_color) {
      home.env().set("NO_COLOR", *c.no_color);
    } else {
      home.env().unset("NO_COLOR");
    }
    std::string dir = home.state_home() + "/quillfen";
    auto r = in_child([&] {
      init_with_state_dir(dir);
      QF_WARN("quillfen_agent", "coloured?");
    });
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(r.err.find("\x1b[") != std::string::npos, c.colours) << c.no_color.value_or("<unset>");
    EXPECT_NE(r.err.find("coloured?"), std::string::npos);
    auto file = log_files_text(dir);
    EXPECT_NE(file.find(" WARN quillfen_agent: coloured?\n"), std::string::npos);
    EXPECT_EQ(file.find('\x1b'), std::string::npos);
  }
}

TEST(Init, WithoutAFileLogsToStandardErrorAndSaysWhy) {
  struct Case {
    const char* name;
    // Runs in the parent before the child starts, so it can put obstacles in the home first. No
    // directory and no reason gives the home directory message; with a reason, that reason is
    // logged instead.
    std::function<std::optional<std::string>(const kit::HomeEnv&)> dir;
    std::optional<std::string> unavailable_error;
    std::string error;
  } cases[] = {
      {"no home", [](const kit::HomeEnv&) { return std::nullopt; }, std::nullopt,
       "\"could not resolve a home directory for the current user\""},
      {"given reason", [](const kit::HomeEnv&) { return std::nullopt; }, "no state", "\"no state\""},
      {"file in place of a directory",
       [](const kit::HomeEnv& h) -> std::optional<std::string> {
         // An ordinary file stands where a parent directory is needed, so creating `inner` below
         // it fails with ENOTDIR, error 20.
         kit::write_file(h.state_home() + "/quillfen", "");
         return h.state_home() + "/quillfen/inner";
       },
       std::nullopt, "\"Not a directory (os error 20)\""},
      {"directory in place of the file",
       [](const kit::HomeEnv& h) -> std::optional<std::string> {
         std::string dir = h.state_home() + "/quillfen";
         auto now = std::chrono::system_clock::now();
         // Today's and tomorrow's names, so that midnight cannot slip between.
         kit::make_dirs(dir + "/" + log::log_file_name(now));
         kit::make_dirs(dir + "/" + log::log_file_name(now + std::chrono::hours{24}));
         return dir;
       },
       std::nullopt, "\"failed to create log file: Is a directory (os error 21)\""},
  };
  for (const auto& c : cases) {
    kit::HomeEnv home;
    home.env().set("NO_COLOR", "1").unset("QUILLFEN_LOG");
    auto dir = c.dir(home);
    auto r = in_child([&] {
      init_with_state_dir(dir, c.unavailable_error);
      QF_INFO("quillfen_agent", "still logging");
    });
    ASSERT_TRUE(r.ok()) << c.name << r.describe();
    auto warning = std::string(" WARN quillfen_agent::logging: ") + std::string(kUnavailable) + " error=" + c.error + "\n";
    EXPECT_EQ(count(r.err, warning), 1u) << c.name << "\n" << r.err;
    EXPECT_EQ(count(r.err, "still logging"), 1u) << c.name;
  }
}

TEST(Init, EmptyFilterLogsNothingAtAll) {
  kit::HomeEnv home;
  home.env().set("QUILLFEN_LOG", "");
  auto r = in_child([] {
    // This call would warn about the missing file, so the empty output shows that the filter
    // silences the logger's own warning as well.
    init_with_state_dir(std::nullopt);
    QF_ERROR("quillfen_agent", "an error");
  });
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_EQ(r.err, "");
}

TEST(Init, FindsTheStateDirectory) {
  struct Case {
    const char* name;
    std::function<void(kit::HomeEnv&)> arrange;
    // Relative, empty and unset values all fall back to .local/state under the home, while an
    // absolute one is used as it is.
    std::function<std::string(const kit::HomeEnv&)> expected;
  } cases[] = {
      {"absolute XDG_STATE_HOME", [](kit::HomeEnv&) {},
       [](const kit::HomeEnv& h) { return h.state_home() + "/quillfen"; }},
      {"relative XDG_STATE_HOME", [](kit::HomeEnv& h) { h.env().set("XDG_STATE_HOME", "state"); },
       [](const kit::HomeEnv& h) { return h.home() + "/.local/state/quillfen"; }},
      {"empty XDG_STATE_HOME", [](kit::HomeEnv& h) { h.env().set("XDG_STATE_HOME", ""); },
       [](const kit::HomeEnv& h) { return h.home() + "/.local/state/quillfen"; }},
      {"unset XDG_STATE_HOME", [](kit::HomeEnv& h) { h.env().unset("XDG_STATE_HOME"); },
       [](const kit::HomeEnv& h) { return h.home() + "/.local/state/quillfen"; }},
      {"development profile", [](kit::HomeEnv& h) { h.env().set("QUILLFEN_PROFILE", "dev"); },
       [](const kit::HomeEnv& h) { return h.state_home() + "/quillfen-dev"; }},
  };
  for (const auto& c : cases) {
    kit::HomeEnv home;
    home.env().set("NO_COLOR", "1").unset("QUILLFEN_LOG");
    c.arrange(home);
    auto r = in_child([] {
      init();
      QF_INFO("quillfen_agent", "where am i");
    });
    ASSERT_TRUE(r.ok()) << c.name << r.describe();
    EXPECT_EQ(r.err.find(kUnavailable), std::string::npos) << c.name << r.err;
    EXPECT_NE(log_files_text(c.expected(home)).find("where am i"), std::string::npos) << c.name;
    EXPECT_EQ(kit::file_mode(c.expected(home)), 0700) << c.name;
  }
}

TEST(Init, WithoutAHomeDirectoryTheStateHomeIsNotUsed) {
  if (!kit::can_change_uid()) GTEST_SKIP() << "needs root to run as a user without a passwd entry";
  kit::HomeEnv home;
  // Both sources of a home are taken away: HOME is empty and the child's uid has no passwd entry.
  // The directories are opened to everyone so that this uid could write there if the code tried.
  home.env().set("HOME", "").set("NO_COLOR", "1").unset("QUILLFEN_LOG");
  ::chmod(home.root().c_str(), 0777);
  ::chmod(home.state_home().c_str(), 0777);
  auto r = kit::run_in_child(
      [] {
        init();
        return 0;
      },
      {.uid = kit::unused_uid()});
  ASSERT_TRUE(r.ok()) << r.describe();
  EXPECT_NE(r.err.find(std::string(kUnavailable) + " error=\"could not resolve a home directory for the current user\""),
            std::string::npos)
      << r.err;
  // The directory was writable, so finding it empty means it was passed over, not refused.
  EXPECT_TRUE(kit::list_dir(home.state_home()).empty());
}

struct PanicCase {
  const char* name;
  std::optional<std::string> filter;  // QUILLFEN_LOG
  // Chooses what the hook finds already installed: a handler that exits with 42, or the runtime's
  // default, which aborts.
  bool custom_previous;
  std::function<void()> fail;
  std::string panicked;  // expected description; empty: no panic line
  std::string previous_output;
};

class PanicHook : public ::testing::TestWithParam<PanicCase> {};

TEST_P(PanicHook, LogsThenRunsThePreviousHandler) {
  const auto& c = GetParam();
  kit::HomeEnv home;
  home.env().set("NO_COLOR", "1");
  if (c.filter) {
    home.env().set("QUILLFEN_LOG", *c.filter);
  } else {
    home.env().unset("QUILLFEN_LOG");
  }
  std::string dir = home.state_home() + "/quillfen";
  auto r = in_child([&] {
    if (c.custom_previous) {
      std::set_terminate([] {
        std::fputs("previous handler ran\n", stderr);
        // _exit does not flush stdio, so the text is pushed out first.
        std::fflush(stderr);
        _exit(42);
      });
    }
    init_with_state_dir(dir);
    // The custom handler has to be in place before the hook is installed, since the hook hands on
    // to the handler it found.
    install_panic_hook();
    install_panic_hook();  // a second install must not loop
    c.fail();
  });
  if (c.custom_previous) {
    EXPECT_TRUE(r.exited && r.exit_code == 42) << r.describe();
  } else {
    EXPECT_EQ(r.signal, SIGABRT) << r.describe();
  }
  auto line = "ERROR quillfen_agent::logging: agent panicked: " + c.panicked + "\n";
  auto logged = r.err.find(line);
  auto previous = r.err.find(c.previous_output);
  ASSERT_NE(previous, std::string::npos) << r.err;
  if (c.panicked.empty()) {
    EXPECT_EQ(r.err.find("agent panicked"), std::string::npos) << r.err;
    // With an empty filter there is no panic line to place, so the order and file checks below do
    // not apply.
    return;
  }
  ASSERT_NE(logged, std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, "agent panicked"), 1u) << r.err;
  EXPECT_LT(logged, previous);
  // The child died without a normal exit, so the line must have reached the file before the
  // process ended.
  EXPECT_NE(log_files_text(dir).find(line), std::string::npos);
}

// Exceptions are thrown in a thread of their own because nothing on the main thread's stack can
// catch them there, so they reach std::terminate.
INSTANTIATE_TEST_SUITE_P(
    Cases, PanicHook,
    ::testing::Values(
        PanicCase{"uncaught_in_a_thread", std::nullopt, false,
                  [] { std::thread([] { throw std::runtime_error("boom"); }).join(); }, "boom",
                  "terminate called after throwing an instance of 'std::runtime_error'"},
        PanicCase{"no_active_exception", std::nullopt, true, [] { std::terminate(); },
                  "terminate called without an active exception", "previous handler ran\n"},
        PanicCase{"not_a_std_exception", std::nullopt, true, [] { std::thread([] { throw 7; }).join(); }, "exception of type int",
                  "previous handler ran\n"},
        PanicCase{"empty_filter_logs_nothing", "", false, [] { std::thread([] { throw std::logic_error("quiet"); }).join(); }, "",
                  "terminate called after throwing an instance of 'std::logic_error'"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace quillfen::agent::logging

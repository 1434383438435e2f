/*
 * Runs takeover::take_over against a real child process that plays the lock holder, and checks
 * from the captured log and from process state whether the caller got the lock. Each test builds
 * its own HomeEnv, copies the fake agent into it, and waits for "ready" before the takeover
 * starts. The parameterized test varies the holder's answer, file name and uid, and runs a second
 * process beside it that must survive. A separate test checks the fields attached to the log
 * events.
 */
#include "agent/takeover.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>

#include "kit/child.hpp"
#include "kit/env.hpp"
#include "log/capture.hpp"

namespace {

using namespace std::chrono_literals;
namespace kit = quillfen::kit;
namespace takeover = quillfen::agent::takeover;

// Filters the captured log, so events from other targets cannot upset the exact message
// comparison.
constexpr auto kTarget = "quillfen_agent::takeover";

// Signal 0 delivers nothing: kill only reports whether the pid exists and may be signalled. That
// permission check also covers a holder under another uid, which is why the foreign case needs
// root.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

struct TakeoverCase {
  const char* name;
  std::vector<std::string> holder_args;
  const char* holder_name = "quillfen-agent";
  bool taken = false;
  // An empty list is a claim too: the takeover must then log nothing under kTarget.
  std::vector<const char*> messages;  // in order
  bool foreign = false;
};

class Takeover : public ::testing::TestWithParam<TakeoverCase> {};

TEST_P(Takeover, DecidesFromTheHolder) {
  const auto& c = GetParam();
  if (c.foreign && !kit::can_change_uid()) GTEST_SKIP() << "needs root to run a holder under another uid";
  kit::HomeEnv home;
  const auto bin = std::filesystem::path(home.root()) / "bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(QUILLFEN_FAKE_AGENT, bin / c.holder_name);
  std::filesystem::copy_file(QUILLFEN_FAKE_AGENT, bin / "quillfen-agent-decoy");
  std::filesystem::create_directories(bin / "decoy");
  // The decoy ends up with the file name quillfen-agent in another directory, so picking a victim
  // by name alone would hit it and fail the last check.
  std::filesystem::rename(bin / "quillfen-agent-decoy", bin / "decoy" / "quillfen-agent");

  auto decoy = kit::Process::spawn({(bin / "decoy" / "quillfen-agent").string(), "--decoy"});
  ASSERT_TRUE(decoy.wait_for_stdout("ready"));
  auto args = c.holder_args;
  args.insert(args.begin(), (bin / c.holder_name).string());
  if (c.foreign) {
    args.push_back("--uid");
    args.push_back(std::to_string(kit::unused_uid()));
  }
  auto holder = kit::Process::spawn(args);
  // Without this wait take_over could run before the holder is set up and find the lock free.
  ASSERT_TRUE(holder.wait_for_stdout("ready")) << holder.err();

  quillfen::log::ScopedCapture log;
  takeover::Timings timings;
  timings.probe.call_deadline = 300ms;
  // A holder that keeps the lock would use up every attempt, so these cases shorten the retries.
  // Cases that expect success keep the default timings, which leave the holder time to exit.
  if (!c.taken) {
    timings.lock_attempts = 3;
    timings.retry_pause = 10ms;
  }
  auto lock = takeover::take_over(timings);
  EXPECT_EQ(lock.has_value(), c.taken);

  std::vector<std::string> seen;
  for (const auto& e : log.events()) {
    if (e.target == kTarget) seen.push_back(e.message);
  }
  EXPECT_EQ(seen, std::vector<std::string>(c.messages.begin(), c.messages.end()));
  if (c.taken) {
    // Checking the signal proves that SIGTERM ended the holder, not an exit of its own.
    auto ended = holder.wait(10s);
    EXPECT_EQ(ended.signal, SIGTERM) << ended.describe();
    auto sent = log.find("sent SIGTERM to the stale agent", kTarget);
    ASSERT_EQ(sent.size(), 1u);
  } else {
    EXPECT_TRUE(alive(holder.pid()));
  }
  EXPECT_TRUE(alive(decoy.pid())) << "a process that holds nothing is never signalled";
}

// The client speaks v35, so answers 35 and 36 leave the holder alone and 34 starts a takeover. An
// old answer is not enough by itself: under another file name the signal is refused, and under
// another uid nothing is even logged. The case names become test names, so they must be unique and
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Holders, Takeover,
    ::testing::Values(
        TakeoverCase{"SameVersion", {"--answer", "35"}, "quillfen-agent", false, {}},
        TakeoverCase{"Newer", {"--answer", "36"}, "quillfen-agent", false, {}},
        TakeoverCase{"Older",
             {"--answer", "34"},
             "quillfen-agent",
             true,
             {"lock holder speaks an older protocol — taking over", "sent SIGTERM to the stale agent"}},
        TakeoverCase{"OlderIgnoringTerm",
             {"--answer", "34", "--ignore-term"},
             "quillfen-agent",
             false,
             {"lock holder speaks an older protocol — taking over", "sent SIGTERM to the stale agent",
              "stale agent did not release the lock — giving up the takeover"}},
        TakeoverCase{"OlderUnderAnotherName",
             {"--answer", "34"},
             "other-daemon",
             false,
             {"lock holder speaks an older protocol — taking over", "could not signal the stale agent"}},
        TakeoverCase{"Silent", {"--silent"}, "quillfen-agent", false, {}},
        TakeoverCase{"NoSocket", {"--no-socket"}, "quillfen-agent", false, {}},
        TakeoverCase{"AnotherUser", {"--answer", "34"}, "quillfen-agent", false, {}, true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(TakeoverSkew, NamesBothVersions) {
  kit::HomeEnv home;
  const auto bin = std::filesystem::path(home.root()) / "quillfen-agent";
  std::filesystem::copy_file(QUILLFEN_FAKE_AGENT, bin);
  auto holder = kit::Process::spawn({bin.string(), "--answer", "34"});
  ASSERT_TRUE(holder.wait_for_stdout("ready"));
  quillfen::log::ScopedCapture log;
  auto lock = takeover::take_over();
  ASSERT_TRUE(lock);
  auto skew = log.find("lock holder speaks an older protocol — taking over", kTarget);
  ASSERT_EQ(skew.size(), 1u);
  ASSERT_EQ(skew[0].fields.size(), 1u);
  EXPECT_EQ(skew[0].fields[0].name, "skew");
  EXPECT_EQ(std::get<std::string>(skew[0].fields[0].value),
            "the agent speaks protocol v34, older than this client's v35; it is waiting to be replaced");
  auto sent = log.find("sent SIGTERM to the stale agent", kTarget);
  ASSERT_EQ(sent.size(), 1u);
  // std::get throws if the pid was logged as another type, so the field's type is checked along
  // with its value.
  EXPECT_EQ(std::get<std::int64_t>(sent[0].fields.at(0).value), holder.pid());
}

}  // namespace

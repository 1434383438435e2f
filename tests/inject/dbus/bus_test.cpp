// Media control and screen lock/suspend against scripted peers on a private
// dbus-daemon. The injector's bus connections are opened once per process,
// so every case runs in a child of its own; the child writes the log events
// it saw to its standard output, and its key taps reach the parent's pipe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <unistd.h>

#include <systemd/sd-bus.h>

#include "inject/linux/logind.hpp"
#include "inject/linux/media.hpp"
#include "inject/support.hpp"
#include "kit/child.hpp"
#include "kit/dbus/logind.hpp"
#include "kit/dbus/mpris.hpp"
#include "kit/dbus/private_bus.hpp"
#include "kit/env.hpp"
#include "kit/fs.hpp"
#include "log/capture.hpp"

namespace quillfen::inject::testing {
namespace {

using kit::dbus::PrivateBus;
using kit::dbus::ScriptedLogind;
using kit::dbus::ScriptedPlayer;

// One log event of the child, rebuilt by the parent from a line "LEVEL|message".
struct Seen {
  std::string level;
  std::string message;
};

// Runs `body` in a child after checking that the system bus it would reach
// is `system_bus` (never the machine's logind); returns the events it logged.
std::vector<Seen> in_child(const std::string& system_bus, const std::function<void()>& body) {
  // Set up before the child starts, so that the child inherits the pipe. Taps left over from an
  // earlier test are drained, or they would count as this child's.
  use_event_pipe();
  take_batches();
  auto result = kit::run_in_child([&] {
    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // The nonzero exit makes the check on the result below fail, and the body never runs, so a
    // wrong address cannot lock or suspend the machine.
    if (address == nullptr || system_bus != address) return 3;
    log::ScopedCapture logs;
    body();
    for (const auto& e : logs.events()) {
      // Events of other targets are dropped, since some tests compare the total number.
      if (e.target != "quillfen_inject::inject::linux") continue;
      std::printf("%s|%s\n", std::string(log::to_string(e.level)).c_str(), e.message.c_str());
    }
    return 0;
  });
  EXPECT_TRUE(result.ok()) << result.describe();
  std::vector<Seen> seen;
  for (const auto& line : kit::lines(result.out)) {
    // Splits at the first bar, so a message may contain bars itself. Lines without one, such as
    // other output of the child, are skipped.
    auto bar = line.find('|');
    if (bar != std::string::npos) seen.push_back({line.substr(0, bar), line.substr(bar + 1)});
  }
  return seen;
}

// Compares only the start of the message, because failure messages end in an error text that
// depends on the library and the system.
std::size_t count(const std::vector<Seen>& seen, const std::string& level, std::string_view prefix) {
  std::size_t n = 0;
  for (const auto& s : seen) n += s.level == level && s.message.starts_with(prefix);
  return n;
}

// The bus names in the order the bus driver lists them, as the injector
// will read them.
std::vector<std::string> list_names(const std::string& address) {
  sd_bus* bus = nullptr;
  std::vector<std::string> names;
  // An empty list stands for any failure here; the caller asserts that it found a name.
  if (sd_bus_new(&bus) < 0) return names;
  sd_bus_set_address(bus, address.c_str());
  // Has the connection say Hello to the daemon, which a message bus demands before it takes other
  // calls.
  sd_bus_set_bus_client(bus, 1);
  if (sd_bus_start(bus) >= 0) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ListNames", &error, &reply, "") >= 0) {
      char** strv = nullptr;
      // The array and each string in it belong to the caller after this, so both are freed below.
      if (sd_bus_message_read_strv(reply, &strv) >= 0) {
        for (char** s = strv; s && *s; ++s) {
          names.emplace_back(*s);
          std::free(*s);
        }
        std::free(strv);
      }
    }
    // Both calls accept what a failed request leaves behind, an unset error and a null reply, so
    // one path serves success and failure.
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
  }
  sd_bus_flush_close_unref(bus);
  return names;
}

TEST(Mpris, TheFirstListedPlayerGetsTheCommand) {
  PrivateBus bus;
  ScriptedPlayer a(bus.address(), "org.mpris.MediaPlayer2.alpha");
  ScriptedPlayer b(bus.address(), "org.mpris.MediaPlayer2.beta");
  std::string first;
  // The daemon's order need not be the order in which the players came up, so the expected player
  // is looked up rather than taken to be alpha.
  for (const auto& n : list_names(bus.address())) {
    if (n.starts_with("org.mpris.MediaPlayer2.")) {
      first = n;
      break;
    }
  }
  ASSERT_FALSE(first.empty());
  // Runs in a child, but the players live in this process, so their recorded calls can be read
  // here afterwards.
  auto seen = in_child(bus.address(), [] { linux::mpris_command("Next"); });
  auto& chosen = first == "org.mpris.MediaPlayer2.alpha" ? a : b;
  auto& other = first == "org.mpris.MediaPlayer2.alpha" ? b : a;
  EXPECT_EQ(chosen.calls("Next").size(), 1u);
  EXPECT_TRUE(other.calls("Next").empty());
  EXPECT_EQ(count(seen, "DEBUG", "MPRIS Next via " + first), 1u);
  EXPECT_TRUE(take_batches().empty()) << "no media key when a player answered";
}

TEST(Mpris, APlayerThatFailsIsAWarningAndNoKey) {
  PrivateBus bus;
  ScriptedPlayer p(bus.address(), "org.mpris.MediaPlayer2.broken", "org.mpris.MediaPlayer2.Error.Failed");
  auto seen = in_child(bus.address(), [] { linux::mpris_command("PlayPause"); });
  // The command did reach the player. A failure reply is final: no other way is tried, and the
  // media key is not sent, as the player may have acted already.
  EXPECT_EQ(p.calls("PlayPause").size(), 1u);
  EXPECT_EQ(count(seen, "WARN", "MPRIS PlayPause on org.mpris.MediaPlayer2.broken failed: "), 1u);
  EXPECT_TRUE(take_batches().empty());
}

TEST(Mpris, APlayerThatNeverAnswersHoldsTheCallerOnlyForTheBoundedWait) {
  PrivateBus bus;
  ScriptedPlayer p(bus.address(), "org.mpris.MediaPlayer2.stuck");
  // Taken, never answered.
  p.add_method(kit::dbus::kMprisPath, kit::dbus::kMprisPlayer, "Next", [](sd_bus_message*, sd_bus_error*) { return 1; });
  // The handler's return of 1 tells sd-bus that the call was handled, so no reply and no error
  // goes out and only the caller's limit can end the wait. It is cut to 200 ms here to keep the
  // test short.
  auto seen = in_child(bus.address(), [] { linux::mpris_command("Next", {.call = std::chrono::milliseconds(200)}); });
  EXPECT_EQ(p.calls("Next").size(), 1u);
  EXPECT_EQ(count(seen, "WARN", "MPRIS Next on org.mpris.MediaPlayer2.stuck failed: "), 1u);
  EXPECT_TRUE(take_batches().empty());
}

TEST(Mpris, NamesOfAnotherCaseAreNoPlayers) {
  PrivateBus bus;
  ScriptedPlayer p(bus.address(), "org.mpris.mediaplayer2.lower");
  auto seen = in_child(bus.address(), [] { linux::mpris_command("Previous"); });
  EXPECT_TRUE(p.calls("Previous").empty());
  EXPECT_EQ(count(seen, "DEBUG", "no MPRIS player found — Previous via XF86 key fallback"), 1u);
  // D-Bus names are case-sensitive, so this one does not have the player prefix, and the command
  // goes out as a key tap instead.
  EXPECT_EQ(take_batches(), tap({KEY_PREVIOUSSONG}));
}

TEST(Mpris, NoSessionBusGivesTheMediaKeyAndOneWarning) {
  PrivateBus bus;
  kit::ScopedEnv env;
  // Set before the child starts, so the child inherits it. The system bus still points at the
  // private one, which the check in in_child needs.
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillfen-test-bus");
  // Both commands run in one child, because the connection attempt and its warning belong to the
  // process; two children would warn twice.
  auto seen = in_child(bus.address(), [] {
    linux::mpris_command("Next");
    linux::mpris_command("PlayPause");
  });
  EXPECT_EQ(count(seen, "WARN", "D-Bus session bus unavailable: "), 1u);
  // The warning is the only event: with no session bus the key goes out without the debug line
  // that a missing player brings.
  EXPECT_EQ(seen.size(), 1u);
  auto expected = tap({KEY_NEXTSONG});
  for (auto& b : tap({KEY_PLAYPAUSE})) expected.push_back(b);
  EXPECT_EQ(take_batches(), expected);
}

// The scripted players are MPRIS players as a real client sees them, so the
// cases above do not merely agree with our own reading of the interface.
TEST(Mpris, ScriptedPlayersPassPlayerctl) {
  if (::access("/usr/bin/playerctl", X_OK) != 0) GTEST_SKIP() << "playerctl is not installed";
  PrivateBus bus;
  ScriptedPlayer a(bus.address(), "org.mpris.MediaPlayer2.alpha");
  ScriptedPlayer b(bus.address(), "org.mpris.MediaPlayer2.beta");
  // The time limit keeps a hanging external program from blocking the whole test run.
  auto listed = kit::Process::spawn({"playerctl", "--list-all"}).wait(30s);
  ASSERT_TRUE(listed.ok()) << listed.describe();
  auto names = kit::lines(listed.out);
  // The private bus stands in for both buses, so each player is listed once
  // for each.
  std::sort(names.begin(), names.end());
  // Removes only neighbours that are equal, hence the sort before it.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta"}));
  for (const auto& [command, member] : {std::pair{"play-pause", "PlayPause"}, {"next", "Next"}, {"previous", "Previous"}}) {
    auto run = kit::Process::spawn({"playerctl", "--player=beta", command}).wait(30s);
    EXPECT_TRUE(run.ok()) << command << ": " << run.describe();
    // Each member is asked for once in the loop, so a count of 1 also shows that no other command
    // was mapped to it.
    EXPECT_EQ(b.calls(member).size(), 1u) << command;
  }
  EXPECT_TRUE(a.calls("Next").empty());
}

TEST(Logind, LockSession) {
  struct Case {
    const char* name;
    std::optional<std::string> session;  // none: XDG_SESSION_ID unset
    // Makes the scripted service answer LockSession with an error. The call is still recorded, so
    // lock_calls is 1 in that case too.
    bool logind_fails;
    std::size_t lock_calls;
    const char* debug;
    bool warns;
    bool super_l;
  };
  // Only an unset id skips logind; an empty one is sent as it is. Super+L is the way out both when
  // there is no id and when logind refuses, but only the refusal warns.
  const Case cases[] = {
      {"session id", "c7", false, 1, "LockScreen via logind", false, false},
      {"empty session id is passed on", "", false, 1, "LockScreen via logind", false, false},
      {"no session id", std::nullopt, false, 0, "LockScreen via Super+L key combo", false, true},
      {"logind refuses", "c7", true, 1, "LockScreen via Super+L key combo", true, true},
  };
  for (const auto& c : cases) {
    PrivateBus bus;
    ScriptedLogind logind(bus.address());
    if (c.logind_fails) logind.fail_method("LockSession", "org.freedesktop.login1.NoSuchSession");
    kit::ScopedEnv env;
    if (c.session) {
      env.set("XDG_SESSION_ID", *c.session);
    } else {
      env.unset("XDG_SESSION_ID");
    }
    auto seen = in_child(bus.address(), [] { linux::lock_screen(); });
    auto calls = logind.calls("LockSession");
    // An assertion, since the argument checks below depend on it: a call is expected only in cases
    // that have a session id, so reading *c.session there is valid.
    ASSERT_EQ(calls.size(), c.lock_calls) << c.name;
    if (!calls.empty()) {
      ASSERT_EQ(calls[0].args.size(), 1u) << c.name;
      EXPECT_EQ(calls[0].args[0], kit::dbus::Value(*c.session)) << c.name;
    }
    EXPECT_EQ(count(seen, "DEBUG", c.debug), 1u) << c.name;
    EXPECT_EQ(count(seen, "WARN", "logind LockSession failed: "), c.warns ? 1u : 0u) << c.name;
    // Cases without the fallback expect an empty list, so a key sent in addition to a successful
    // lock would fail here.
    EXPECT_EQ(take_batches(), c.super_l ? tap({KEY_LEFTMETA, KEY_L}) : Batches{}) << c.name;
  }
}

TEST(Logind, SuspendIsNeverInteractive) {
  for (bool fails : {false, true}) {
    PrivateBus bus;
    ScriptedLogind logind(bus.address());
    if (fails) logind.fail_method("Suspend", "org.freedesktop.DBus.Error.AccessDenied");
    auto seen = in_child(bus.address(), [] { linux::sleep_via_logind(); });
    auto calls = logind.calls("Suspend");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].args.size(), 1u);
    // The single argument of Suspend is logind's interactive flag; false means that no password
    // prompt may be raised for the request.
    EXPECT_EQ(calls[0].args[0], kit::dbus::Value(false));
    EXPECT_EQ(count(seen, "DEBUG", "Sleep via logind Suspend"), fails ? 0u : 1u);
    EXPECT_EQ(count(seen, "WARN", "logind Suspend failed: "), fails ? 1u : 0u);
    // Holds for the refusal too: unlike the lock, a failed suspend has no key to fall back on.
    EXPECT_TRUE(take_batches().empty());
  }
}

TEST(Logind, NoSystemBusIsTriedOnce) {
  const std::string nowhere = "unix:path=/nonexistent/quillfen-test-system-bus";
  kit::ScopedEnv env;
  env.set("DBUS_SYSTEM_BUS_ADDRESS", nowhere).set("XDG_SESSION_ID", "c7");
  // The unreachable address is passed as the expected one, so the check in in_child lets the body
  // run. All three calls share one process, and with it one connection attempt.
  auto seen = in_child(nowhere, [] {
    linux::sleep_via_logind();
    linux::sleep_via_logind();
    linux::lock_screen();
  });
  EXPECT_EQ(count(seen, "WARN", "D-Bus system bus unavailable: "), 1u);
  // Each skipped sleep is reported, while the failed connection is reported once for all three
  // calls.
  EXPECT_EQ(count(seen, "WARN", "no system bus — Sleep skipped"), 2u);
  EXPECT_EQ(count(seen, "DEBUG", "LockScreen via Super+L key combo"), 1u);
  // The lock falls back to the keys although a session id is set, and the two sleeps add no taps.
  EXPECT_EQ(take_batches(), tap({KEY_LEFTMETA, KEY_L}));
}

}  // namespace
}  // namespace quillfen::inject::testing

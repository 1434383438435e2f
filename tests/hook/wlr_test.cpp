// The wlr foreign-toplevel backend against a headless sway with real
// xdg-shell clients, and its connection rules without a compositor.
#include <gtest/gtest.h>

#include <thread>

#include "hook/linux/foreground/wlr_foreign_toplevel.hpp"
#include "hook/linux/stop_pipe.hpp"
#include "hook/reports.hpp"
#include "kit/child.hpp"
#include "kit/env.hpp"
#include "kit/wayland/sway.hpp"
#include "log/capture.hpp"

namespace quillfen::hook::linux::foreground {
namespace {

TEST(WlrConnect, EnvironmentWithoutACompositor) {
  struct Case {
    const char* name;
    // A variable paired with no value is removed for the case, so that one inherited from the
    // desktop cannot lead to a real compositor.
    std::vector<std::pair<const char*, std::optional<std::string>>> env;
    const char* error;
  };
  // The last three cases give no display, since a set WAYLAND_SOCKET is judged first. They fail in
  // different ways: "12x" is no number, 99999999999 does not fit a 32-bit descriptor, and +987654
  // is a number but names no open descriptor.
  const Case cases[] = {
      {"nothing set", {{"WAYLAND_SOCKET", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}, "Could not find wayland compositor"},
      {"relative display without a runtime dir",
       {{"WAYLAND_SOCKET", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", std::nullopt}},
       "Could not find wayland compositor"},
      {"relative runtime dir",
       {{"WAYLAND_SOCKET", std::nullopt}, {"WAYLAND_DISPLAY", "wayland-9"}, {"XDG_RUNTIME_DIR", "run/user"}},
       "Could not find wayland compositor"},
      {"absolute display that is no socket",
       {{"WAYLAND_SOCKET", std::nullopt}, {"WAYLAND_DISPLAY", "/nonexistent/wayland-0"}, {"XDG_RUNTIME_DIR", std::nullopt}},
       "Could not find wayland compositor"},
      {"garbage socket number", {{"WAYLAND_SOCKET", "12x"}}, "WAYLAND_SOCKET was set but contained garbage"},
      {"socket number out of range", {{"WAYLAND_SOCKET", "99999999999"}}, "WAYLAND_SOCKET was set but contained garbage"},
      {"descriptor not open", {{"WAYLAND_SOCKET", "+987654"}}, "WAYLAND_SOCKET was set but contained garbage"},
  };
  for (const auto& c : cases) {
    kit::ScopedEnv env;
    for (const auto& [k, v] : c.env) {
      if (v) env.set(k, *v); else env.unset(k);
    }
    log::ScopedCapture capture;
    EXPECT_EQ(WlrForeignToplevelBackend::connect(), nullptr) << c.name;
    // The name of the case goes into the failure text, since all cases share this line.
    EXPECT_EQ(capture.count(std::string("wlr-foreign-toplevel: no Wayland connection: ") + c.error), 1u) << c.name;
  }
  // Set up once more outside the loop, so that the variable can be read back while this
  // environment is still in force.
  kit::ScopedEnv env;
  env.set("WAYLAND_SOCKET", "12x");
  WlrForeignToplevelBackend::connect();
  EXPECT_STREQ(std::getenv("WAYLAND_SOCKET"), "12x") << "a value that is no number stays";
}

TEST(WlrConnect, ClientLibraryIsNoLinkDependency) {
  // The path names this process by number, because /proc/self would be readelf itself.
  auto p = kit::Process::spawn({"readelf", "-d", "/proc/" + std::to_string(::getpid()) + "/exe"});
  auto r = p.wait();
  ASSERT_TRUE(r.ok()) << r.describe();
  // Shows that readelf did list dependencies; without it, empty output would satisfy the next
  // check.
  EXPECT_NE(r.out.find("NEEDED"), std::string::npos);
  EXPECT_EQ(r.out.find("libwayland"), std::string::npos) << r.out;
}

TEST(WlrConnect, CompositorWithoutTheProtocol) {
  kit::Weston weston;
  if (!weston.ok()) GTEST_SKIP() << weston.error();
  kit::ScopedEnv env;
  // WAYLAND_SOCKET is unset because it would take precedence over the display and lead away from
  // this compositor.
  env.set("XDG_RUNTIME_DIR", weston.runtime_dir()).set("WAYLAND_DISPLAY", weston.display()).unset("WAYLAND_SOCKET");
  log::ScopedCapture capture;
  EXPECT_EQ(WlrForeignToplevelBackend::connect(), nullptr);
  EXPECT_EQ(capture.count("wlr-foreign-toplevel: compositor does not advertise the protocol"), 1u);
}

// Each test gets its own sway, started as a member before SetUp runs, so windows of one test never
// show up in another. A skip in SetUp keeps the test body from running where sway cannot start.
class SwayTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!sway_.ok()) GTEST_SKIP() << sway_.error();
    env_.set("XDG_RUNTIME_DIR", sway_.runtime_dir()).set("WAYLAND_DISPLAY", sway_.display()).unset("WAYLAND_SOCKET");
  }
  // Asks until the answer is `want` (the compositor's events take their time).
  static bool query_until(WlrForeignToplevelBackend& b, const std::optional<std::string>& want) {
    // want may be none, which then waits for the state without an active window. The limit turns
    // an answer that never comes into a failed check rather than a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (b.query() == want) return true;
    }
    return false;
  }
  kit::Sway sway_;
  kit::ScopedEnv env_;
};

TEST_F(SwayTest, QueryAnswersTheActivatedToplevel) {
  auto backend = WlrForeignToplevelBackend::connect();
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->name(), "wlr-foreign-toplevel");
  EXPECT_EQ(backend->query(), std::nullopt) << "no window yet";
  auto alpha = sway_.spawn_client("org.quillfen.Alpha");
  ASSERT_TRUE(alpha);
  EXPECT_TRUE(query_until(*backend, "org.quillfen.Alpha"));
  auto beta = sway_.spawn_client("org.quillfen.Beta");
  ASSERT_TRUE(beta);
  EXPECT_TRUE(query_until(*backend, "org.quillfen.Beta"));
  // Moves the focus while both windows stay open, so the answer has to follow activation and not
  // the newest window.
  ASSERT_TRUE(sway_.msg({"[app_id=org.quillfen.Alpha]", "focus"}));
  EXPECT_TRUE(query_until(*backend, "org.quillfen.Alpha"));
  // Beta was never closed, so sway gives it the focus back once the active window is gone.
  alpha.reset();  // killed: its toplevel closes
  EXPECT_TRUE(query_until(*backend, "org.quillfen.Beta"));
  beta.reset();
  EXPECT_TRUE(query_until(*backend, std::nullopt)) << "no toplevel left";
}

TEST_F(SwayTest, ObserveReportsFocusChangesAndStops) {
  // Opened before the backend connects, so the first "alpha" comes from the state found at the
  // start and not from a later change.
  auto alpha = sway_.spawn_client("alpha");
  ASSERT_TRUE(alpha);
  auto backend = WlrForeignToplevelBackend::connect();
  ASSERT_TRUE(backend);
  test::Observing obs(std::move(backend));
  auto& reports = obs.reports;
  EXPECT_TRUE(reports.wait_for("alpha"));
  auto beta = sway_.spawn_client("beta");
  ASSERT_TRUE(beta);
  EXPECT_TRUE(reports.wait_for("beta"));
  ASSERT_TRUE(sway_.msg({"[app_id=alpha]", "focus"}));
  auto n = reports.size();
  // The report for this focus may have come before or after n was read, so the search starts one
  // earlier. With alpha and beta reported, n is 2 and index 1 is beta; if the new alpha is already
  // in, n is 3 and index 2 is that alpha. Starting at 0 would match the first alpha.
  EXPECT_TRUE(reports.wait_for("alpha", n - 1));
  // Joins the observing thread, which is the one that writes `returned`; reading it before this
  // would be a race.
  obs.stop();
  ASSERT_TRUE(obs.returned);
  // Handed back disconnected: a later query connects anew.
  log::ScopedCapture capture;
  // The cast is valid because observe hands back the object that connect made, and query_until
  // takes the concrete type.
  EXPECT_TRUE(query_until(static_cast<WlrForeignToplevelBackend&>(*obs.returned), "alpha"));
}

}  // namespace
}  // namespace quillfen::hook::linux::foreground

// The X11 pieces against a real X server (Xvfb), with a test client playing
// the window manager.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "hook/linux/foreground.hpp"
#include "hook/linux/foreground/x11.hpp"
#include "hook/linux/pointer.hpp"
#include "hook/linux/stop_pipe.hpp"
#include "hook/reports.hpp"
#include "kit/env.hpp"
#include "kit/x11/x_server.hpp"
#include "log/capture.hpp"

namespace quillfen::hook::linux {
namespace {

using namespace std::string_literals;
using pointer::PointerTarget;
using pointer::PointerWindow;
using Kind = PointerTarget::Kind;

// Atoms predefined by the X protocol, with the same number on any server, so they need no lookup
// by name. They are passed as property types.
constexpr xcb_atom_t kCardinal = 6, kAtom = 4, kString = 31;

class X11Test : public testing::Test {
 protected:
  // The session type is set before anything is asked, because the code under test reads it at each
  // call. A skip or a failed assertion here keeps the test body from running.
  void SetUp() override {
    if (!server_.ok()) GTEST_SKIP() << server_.error();
    env_.set("XDG_SESSION_TYPE", "x11");
    client_ = std::make_unique<kit::XClient>();
    ASSERT_TRUE(client_->ok());
  }

  // A mapped client window with a class and a pid.
  xcb_window_t app(int16_t x, int16_t y, std::string_view wm_class, std::optional<std::uint32_t> pid,
                   xcb_window_t parent = 0) {
    auto w = client_->create_window(x, y, 50, 50, parent);
    // An empty class or an absent pid leaves the property off the window altogether, which the
    // cases need apart from a property with a bad value, such as pid 0.
    if (!wm_class.empty()) client_->set_wm_class(w, wm_class);
    if (pid) client_->set_u32(w, "_NET_WM_PID", kCardinal, {*pid});
    return w;
  }

  // The client is declared last and so destroyed first, closing its connection while the server
  // still runs.
  kit::XServer server_;
  kit::ScopedEnv env_;
  std::unique_ptr<kit::XClient> client_;
};

TEST_F(X11Test, WindowUnderPointer) {
  auto& c = *client_;
  auto plain = app(10, 10, "firefox\0Firefox\0"s, 42);
  // A reparenting window manager: the pointer's child is the frame.
  auto frame = c.create_window(100, 10, 60, 60);
  // Placed at 5,5 inside a frame at 100,10, the client covers the root from 105,15 on, so the
  // pointer at 110,20 hits it and not just the frame.
  auto framed = app(5, 5, "t\0Term\0"s, 43, frame);
  auto desktop = app(200, 10, "d\0Desk\0"s, 44);
  // The desktop type stands second in the list, so reading only the first entry would take this
  // for a normal window.
  c.set_u32(desktop, "_NET_WM_WINDOW_TYPE", kAtom, {c.atom("_NET_WM_WINDOW_TYPE_NORMAL"), c.atom("_NET_WM_WINDOW_TYPE_DESKTOP")});
  auto unlisted = app(300, 10, "u\0U\0"s, 45);
  auto no_pid = app(10, 100, "n\0NoPid\0"s, std::nullopt);
  auto zero_pid = app(100, 100, "z\0Zero\0"s, 0);
  // As a signed 32-bit number this is -1.
  auto negative_pid = app(200, 100, "z\0Neg\0"s, 0xFFFFFFFFu);
  auto no_class = app(300, 100, "", 46);
  auto utf8_class = app(400, 100, "x\0Y\0"s, 47);
  // Writes the same bytes again under another property type, so only the type can make the class
  // unusable.
  c.set_wm_class(utf8_class, "x\0Y\0"s, c.atom("UTF8_STRING"));
  // A client 33 levels below its top frame is not followed to its end.
  xcb_window_t parent = c.create_window(10, 200, 60, 60);
  auto deep_top = parent;
  // With the top window this makes a chain of 33, and the client below is the 34th. All start at
  // the same corner, so the pointer at 20,210 falls through to the client at the bottom.
  for (int i = 0; i < 32; ++i) parent = c.create_window(0, 0, 60, 60, parent);
  auto deep = app(0, 0, "deep\0Deep\0"s, 48, parent);
  (void)deep_top;
  // The deep client is listed on purpose, so that its result comes from the depth alone. The
  // window named unlisted is the one left out.
  c.set_stacking({deep, no_class, utf8_class, negative_pid, zero_pid, no_pid, desktop, framed, plain});
  (void)unlisted;

  struct Case {
    const char* name;
    int16_t x, y;
    PointerWindow want;
  };
  // NoWindow is expected where there is surely nothing to act on, the bare root or the desktop. A
  // window that is there but lacks a usable pid, class or listing gives Unknown, and then no
  // application is named either.
  const Case cases[] = {
      {"bare root", 630, 470, {std::nullopt, PointerTarget::of(Kind::NoWindow)}},
      {"client window", 20, 20, {ForegroundApp::from_id("Firefox"), {Kind::Window, 42, plain}}},
      {"framed client", 110, 20, {ForegroundApp::from_id("Term"), {Kind::Window, 43, framed}}},
      {"desktop window", 210, 20, {std::nullopt, PointerTarget::of(Kind::NoWindow)}},
      {"not in the stacking list", 310, 20, {std::nullopt, PointerTarget::of(Kind::Unknown)}},
      {"no pid", 20, 110, {std::nullopt, PointerTarget::of(Kind::Unknown)}},
      {"pid 0", 110, 110, {std::nullopt, PointerTarget::of(Kind::Unknown)}},
      {"negative pid", 210, 110, {std::nullopt, PointerTarget::of(Kind::Unknown)}},
      {"no class", 310, 110, {std::nullopt, PointerTarget::of(Kind::Unknown)}},
      {"class of another type", 410, 110, {std::nullopt, PointerTarget::of(Kind::Unknown)}},
      {"deeper than 32 parents", 20, 210, {std::nullopt, PointerTarget::of(Kind::Unknown)}},
  };
  for (const auto& k : cases) {
    // The function takes no position and asks the server, so the pointer has to be moved before
    // each call.
    c.warp_pointer(k.x, k.y);
    auto got = pointer::window_under_pointer();
    EXPECT_EQ(got.target, k.want.target) << k.name;
    EXPECT_EQ(got.app, k.want.app) << k.name;
  }

  c.remove_property(c.root(), "_NET_CLIENT_LIST_STACKING");
  // The same spot gave a full answer in the cases above, so only the missing list can change the
  // result.
  c.warp_pointer(20, 20);
  EXPECT_EQ(pointer::window_under_pointer().target, PointerTarget::of(Kind::Unknown)) << "no stacking list";
}

TEST_F(X11Test, OutsideX11NothingIsAsked) {
  auto w = app(10, 10, "a\0A\0"s, 42);
  client_->set_stacking({w});
  client_->set_active(w);
  client_->warp_pointer(20, 20);
  // The window, the list and the pointer are all in place by now, so the session type alone is
  // what turns the answers off.
  env_.set("XDG_SESSION_TYPE", "wayland");
  EXPECT_EQ(pointer::window_under_pointer(), (PointerWindow{std::nullopt, PointerTarget::of(Kind::Unsupported)}));
  EXPECT_FALSE(pointer::active_window_matches({Kind::Window, 42, w}));
}

TEST_F(X11Test, ActiveWindowMatches) {
  auto& c = *client_;
  auto a = app(10, 10, "a\0A\0"s, 42);
  auto b = app(100, 10, "b\0B\0"s, 43);
  c.set_active(a);
  // A match needs both the window id and the pid. The next two checks change one of them each,
  // since an id can be used again by another program.
  EXPECT_TRUE(pointer::active_window_matches({Kind::Window, 42, a}));
  EXPECT_FALSE(pointer::active_window_matches({Kind::Window, 43, a})) << "same window, other pid";
  EXPECT_FALSE(pointer::active_window_matches({Kind::Window, 42, b}));
  // A target that names no window never matches, whatever is active.
  EXPECT_FALSE(pointer::active_window_matches(PointerTarget::of(Kind::NoWindow)));
  EXPECT_FALSE(pointer::active_window_matches(PointerTarget::of(Kind::Unknown)));
  c.set_active(b);
  EXPECT_FALSE(pointer::active_window_matches({Kind::Window, 42, a})) << "focus moved";
  c.set_active(0);
  EXPECT_FALSE(pointer::active_window_matches({Kind::Window, 42, a}));
}

using test::Observing;

TEST_F(X11Test, BackendQueryFollowsActiveWindow) {
  auto& c = *client_;
  auto backend = foreground::X11Backend::create();
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->name(), "x11");
  EXPECT_EQ(backend->query(), std::nullopt) << "no _NET_ACTIVE_WINDOW";
  auto a = app(10, 10, "a\0Alpha\0"s, 42);
  c.set_active(a);
  EXPECT_EQ(backend->query(), "Alpha");
  // The window id is the one that just gave "Alpha"; only the property type differs, and that is
  // enough for no answer.
  c.set_u32(c.root(), "_NET_ACTIVE_WINDOW", kCardinal, {a});
  EXPECT_EQ(backend->query(), std::nullopt) << "of another type";
  c.set_active(0);
  EXPECT_EQ(backend->query(), std::nullopt);
  auto bad = app(100, 10, "a\0\xff\0"s, 42);
  c.set_active(bad);
  EXPECT_EQ(backend->query(), std::nullopt) << "class not UTF-8";
}

TEST_F(X11Test, ObserveReportsChangesOfTheActiveWindow) {
  auto& c = *client_;
  auto a = app(10, 10, "a\0Alpha\0"s, 42);
  auto b = app(100, 10, "b\0Beta\0"s, 43);
  // Set before observing, so the first report has to come from the state found at the start.
  c.set_active(a);
  Observing obs(foreground::X11Backend::create());
  ASSERT_TRUE(obs.reports.wait_for("Alpha"));
  c.set_active(b);
  ASSERT_TRUE(obs.reports.wait_for("Beta"));
  // Other root properties do not make the backend ask again.
  auto before = obs.reports.size();
  c.set_stacking({a, b});
  // Sets the value it already has. The server still sends a change event, and since events keep
  // their order, its report shows that the stacking change before it has been dealt with.
  c.set_active(b);  // a marker change after it
  ASSERT_TRUE(obs.reports.wait_for("Beta", before));
  // One report for two property changes: the marker's. The backend itself reports a repeated
  // value; dropping repeats is left to the observer.
  EXPECT_EQ(obs.reports.size(), before + 1);
  c.set_active(0);
  ASSERT_TRUE(obs.reports.wait_for(std::nullopt));
  obs.stop();
  ASSERT_TRUE(obs.returned);
  EXPECT_EQ(obs.returned->name(), "x11");
}

TEST_F(X11Test, ObserveReconnectsAfterTheServerRestarts) {
  log::ScopedCapture capture;
  Observing obs(foreground::X11Backend::create());
  // Waits until the backend has made its first report, so that the restart breaks a working
  // connection and not one still being set up.
  ASSERT_TRUE(obs.reports.wait_for(std::nullopt));
  client_.reset();
  ASSERT_TRUE(server_.restart()) << server_.error();
  // The fixture's client was tied to the old server process, so a new one has to play the window
  // manager.
  kit::XClient again;
  ASSERT_TRUE(again.ok());
  auto w = again.create_window(10, 10, 50, 50);
  again.set_wm_class(w, "g\0Gamma\0"s);
  again.set_active(w);
  ASSERT_TRUE(obs.reports.wait_for("Gamma"));
  EXPECT_EQ(capture.count("frontmost: X11 connection restored"), 1u);
  // The loss is logged once for the whole outage, not for each attempt to connect.
  EXPECT_EQ(test::count_prefix(capture, "frontmost: X11 connection lost: "), 1u);
}

TEST_F(X11Test, StopDuringReconnectWaitEndsObserve) {
  log::ScopedCapture capture;
  auto obs = std::make_unique<Observing>(foreground::X11Backend::create());
  ASSERT_TRUE(obs->reports.wait_for(std::nullopt));
  client_.reset();
  server_.stop();
  // This message shows that the backend has noticed the loss and is in its recovery, which is the
  // state the stop has to interrupt. The server stays down, so no reconnect can end it instead.
  ASSERT_TRUE(test::wait_for_log(capture, "frontmost: failed to subscribe to X11 root changes: "));
  // Joins the thread, so a backend that ignored the stop while waiting would hang here.
  obs->stop();
  ASSERT_TRUE(obs->returned);
  EXPECT_EQ(capture.count("frontmost: failed to unsubscribe from X11 root changes: "), 0u) << "no unsubscribe while recovering";
}

TEST(X11Backend, NoDisplayYieldsNothing) {
  kit::ScopedEnv env;
  // The session type still says X11, so the missing display is the only reason for the failure. No
  // server is needed, hence no fixture.
  env.unset("DISPLAY").set("XDG_SESSION_TYPE", "x11");
  log::ScopedCapture capture;
  EXPECT_EQ(foreground::X11Backend::create(), nullptr);
  EXPECT_EQ(test::count_prefix(capture, "X11 not available, frontmost will return None: "), 1u);
}

}  // namespace
}  // namespace quillfen::hook::linux

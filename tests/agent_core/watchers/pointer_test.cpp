// The pointer-context watcher over a scripted query: what it publishes, and
// that it ends once the receiver is gone; and its start outside X11.
#include "agent_core/watchers/pointer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/env.hpp"
#include "kit/x11/x_server.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::watchers::pointer {
namespace {

using hook::linux::pointer::PointerTarget;
using hook::linux::pointer::PointerWindow;

using namespace std::chrono_literals;
using Kind = PointerTarget::Kind;

PointerWindow on(std::string cls, std::uint32_t pid, std::uint64_t window) {
  return PointerWindow{hook::ForegroundApp{cls, cls}, PointerTarget{Kind::Window, pid, window}};
}
PointerWindow bare(Kind k) { return PointerWindow{std::nullopt, PointerTarget{k, 0, 0}}; }

// Each call answers the next scripted value (the last one again at the end)
// and records the watch version it found before answering.
struct Script {
  std::vector<PointerWindow> answers;
  std::mutex mutex;
  std::condition_variable called;
  std::vector<std::uint64_t> versions_seen;
  std::vector<PointerWindow> values_seen;
};

TEST(PointerWatcher, PublishesOnlyWhatDiffersAndEndsWithItsLastReceiver) {
  auto script = std::make_shared<Script>();
  script->answers = {
      bare(Kind::Unknown),         // as the watch starts: no change
      on("XTerm", 40, 0x200001),   // change
      on("XTerm", 40, 0x200001),   // the pointer stays: nothing
      on("XTerm", 41, 0x200002),   // same class, other window: change
      bare(Kind::NoWindow),        // the desktop: change
  };
  auto [tx, rx] = rt::watch<PointerWindow>(bare(Kind::Unknown));
  rt::WatchSender<PointerWindow> probe = tx;
  Query query = [script, probe]() {
    std::lock_guard lock(script->mutex);
    const std::size_t n = script->versions_seen.size();
    script->versions_seen.push_back(probe.version());
    script->values_seen.push_back(*probe.borrow());
    script->called.notify_all();
    return script->answers[std::min(n, script->answers.size() - 1)];
  };
  std::thread watcher([tx = std::move(tx), query]() mutable { run(std::move(tx), query, 1ms); });
  {
    std::unique_lock lock(script->mutex);
    ASSERT_TRUE(script->called.wait_for(lock, 20s, [&] { return script->versions_seen.size() >= 7; }));
    const std::vector<std::uint64_t> first(script->versions_seen.begin(), script->versions_seen.begin() + 7);
    EXPECT_EQ(first, (std::vector<std::uint64_t>{0, 0, 1, 1, 2, 3, 3}));
    EXPECT_EQ(script->values_seen[6], bare(Kind::NoWindow));
    EXPECT_EQ(script->values_seen[3], on("XTerm", 40, 0x200001));
  }
  EXPECT_TRUE(rx.has_changed());
  { auto gone = std::move(rx); }
  watcher.join();  // within one more query and one sleep
}

TEST(PointerWatcher, OutsideX11NoThreadStartsAndTheWatchIsClosedHoldingUnsupported) {
  log::ScopedCapture capture;
  kit::ScopedEnv env;
  env.set("XDG_SESSION_TYPE", "wayland").unset("DISPLAY");
  auto rx = spawn();
  EXPECT_EQ(*rx.borrow(), bare(Kind::Unsupported));
  EXPECT_FALSE(rx.has_changed());
  EXPECT_TRUE(rx.is_closed());
  EXPECT_EQ(capture.events().size(), 0u);
}


// The real query on Xvfb: two client windows of the stacking list and the
// pointer warped between them and onto the bare root.
TEST(PointerWatcherX11, FollowsThePointerAcrossWindows) {
  using namespace std::string_literals;
  kit::XServer server;
  if (!server.ok()) GTEST_SKIP() << server.error();
  kit::ScopedEnv env;
  env.set("XDG_SESSION_TYPE", "x11");
  kit::XClient client;
  ASSERT_TRUE(client.ok());
  constexpr xcb_atom_t kCardinal = 6;
  auto window = [&client](int16_t x, std::string_view wm_class, std::uint32_t pid) {
    auto w = client.create_window(x, 10, 50, 50);
    client.set_wm_class(w, wm_class);
    client.set_u32(w, "_NET_WM_PID", kCardinal, {pid});
    return w;
  };
  const auto term = window(10, "xterm\0XTerm\0"s, 4242);
  const auto editor = window(100, "gedit\0Gedit\0"s, 4343);
  client.set_stacking({term, editor});
  client.sync();

  // What the watch held before each query: one query after a change, the
  // change is published.
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    PointerWindow last{std::nullopt, PointerTarget{Kind::Unknown, 0, 0}};
  };
  auto seen = std::make_shared<Seen>();
  auto [tx, rx] = rt::watch<PointerWindow>(bare(Kind::Unknown));
  rt::WatchSender<PointerWindow> probe = tx;
  Query query = [seen, probe]() {
    {
      std::lock_guard lock(seen->mutex);
      seen->last = *probe.borrow();
    }
    seen->changed.notify_all();
    return hook::linux::pointer::window_under_pointer();
  };
  std::thread watcher([tx = std::move(tx), query]() mutable { run(std::move(tx), query, 5ms); });
  auto published = [&seen](const PointerWindow& want) {
    std::unique_lock lock(seen->mutex);
    return seen->changed.wait_for(lock, 20s, [&] { return seen->last == want; });
  };

  const struct {
    const char* name;
    int16_t x, y;
    PointerWindow want;
  } cases[] = {
      {"over the terminal", 20, 20, on("XTerm", 4242, term)},
      {"over the editor", 110, 20, on("Gedit", 4343, editor)},
      {"over the bare root", 600, 400, bare(Kind::NoWindow)},
      {"back over the terminal", 30, 30, on("XTerm", 4242, term)},
  };
  for (const auto& c : cases) {
    client.warp_pointer(c.x, c.y);
    client.sync();
    EXPECT_TRUE(published(c.want)) << c.name;
  }
  { auto gone = std::move(rx); }
  watcher.join();
}

}  // namespace
}  // namespace quillfen::agent_core::watchers::pointer

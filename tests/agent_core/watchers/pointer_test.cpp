// The pointer-context watcher over a scripted query: what it publishes, and
// that it ends once the receiver is gone; and its start outside X11.
#include "agent_core/watchers/pointer.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/env.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::watchers::pointer {
namespace {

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

}  // namespace
}  // namespace quillfen::agent_core::watchers::pointer

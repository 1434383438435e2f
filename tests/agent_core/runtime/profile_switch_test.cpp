// A profile switch by the run loop's foreground pass, on a real orchestrator
// and a real button worker: presses begun under the old profile end as soon
// as the pass has run, not at some later wake-up of the worker.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <memory>
#include <optional>

#include "agent_core/orchestrator/passes.hpp"
#include "agent_core/orchestrator/orchestrator_fixture.hpp"
#include "agent_core/runtime/button/sink.hpp"
#include "agent_core/runtime/button/table.hpp"
#include "agent_core/runtime/support.hpp"
#include "kit/run_awaitable.hpp"

namespace quillfen::agent_core::runtime::button {
namespace {

using core::binding::Binding;
using core::binding::BindingButton;
using quillfen::hook::linux::pointer::PointerTarget;

using namespace std::chrono_literals;
using core::binding::ActionKind;
using quillfen::hook::linux::pointer::PointerWindow;
using test::Recorder;
using test::wait_for_log;

// Only "editor" has a per-app entry, so going from "term" to "editor" changes which bindings apply
// to the device.
constexpr std::string_view kPerApp =
    "schema_version = 7\n"
    "[devices.'receiver:ab:slot:1'.per_app_bindings.editor]\nBack = 'Copy'\n";

// Wraps a pass without a result in a coroutine that returns a bool, then drops that value. The
// pass is a parameter and not a capture, so the coroutine's own frame owns it while it runs.
void run(asio::io_context& io, asio::awaitable<void> pass) {
  kit::run_awaitable(io, [](asio::awaitable<void> p) -> asio::awaitable<bool> {
    co_await std::move(p);
    co_return true;
  }(std::move(pass)));
}

struct ProfileSwitch : ::testing::Test {
  ProfileSwitch() : f(kPerApp), shared(std::move(f.orch)) {
    // The guard `o` lives until the constructor returns, so the lock is free again before a test
    // runs its first pass.
    auto o = kit::run_awaitable(io, shared.lock());
    orchestrator::apply_inventory(*o, {orchestrator::testing::bolt("AB", {orchestrator::testing::paired(1, "M1")})}, {},
                                  false);
  }
  void foreground(const char* app) {
    run(io, orchestrator::run_foreground_pass(shared, quillfen::hook::ForegroundApp::from_id(app), sink));
  }

  // Declaration order matters here: `shared` takes its orchestrator out of `f`, the worker starts
  // with `recorder`, and `p` and `sink` both come from the worker.
  asio::io_context io;
  orchestrator::testing::OrchestratorFixture f;
  orchestrator::SharedOrchestrator shared;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  ButtonLifecycleWorker worker = ButtonLifecycleWorker::start(recorder, ButtonTimings{500ms, 20s}).value();
  ButtonLifecycleProducer p = worker.producer();
  LifecycleEventSink sink{worker.producer()};
};

TEST_F(ProfileSwitch, EndsPressesBegunUnderTheOldProfileAtOnce) {
  std::optional<PointerWindow> held;
  // The foreground application selects the profile.
  run(io, orchestrator::run_pointer_pass(
              shared, held, PointerWindow{std::nullopt, PointerTarget{PointerTarget::Kind::Unsupported, 0, 0}}, sink));
  foreground("term");

  const PressSource hook = PressSource::hook(1);
  // Forward is pressed without a binding, so it records no call. Back comes second, so its "run
  // Copy" also shows that the worker has got past the Forward press.
  auto gesture = p.press(hook, LifecycleControl{BindingButton::Form::Forward}, nullptr, CapturedTarget::unchecked());
  ASSERT_TRUE(gesture);
  const Binding copy{ActionKind::Copy};
  ASSERT_TRUE(p.press(hook, LifecycleControl{BindingButton::Form::Back}, &copy, CapturedTarget::unchecked()));
  ASSERT_TRUE(recorder->wait_calls(1));  // both presses are active now

  foreground("editor");
  // The worker cancels on its own thread, hence the wait; two events are needed, one for each held
  // press.
  ASSERT_TRUE(wait_for_log(f.capture, "button lifecycle canceled", 2));
  std::vector<std::string> reasons;
  for (const auto& e : f.capture.find("button lifecycle canceled", kRuntimeTarget)) {
    reasons.push_back(log::to_text(*e.field("button")) + " " + log::to_text(*e.field("reason")));
  }
  // Sorted because the test doesn't fix the order in which the two presses end.
  std::sort(reasons.begin(), reasons.end());
  EXPECT_EQ(reasons, (std::vector<std::string>{"Back Invalidated", "Forward Invalidated"}));

  // The old press's gesture no longer resolves; a press under the new
  // profile runs.
  EXPECT_FALSE(p.resolve_gesture(*gesture, ActionKind::Paste));
  // MiddleClick wasn't among the canceled presses, so this one starts fresh.
  const Binding undo{ActionKind::Undo};
  ASSERT_TRUE(p.press(hook, LifecycleControl{BindingButton::Form::MiddleClick}, &undo, CapturedTarget::unchecked()));
  ASSERT_TRUE(recorder->wait_calls(2));
  // Comparing the whole list also shows that the refused Paste has not run.
  EXPECT_EQ(recorder->calls(), (std::vector<std::string>{"run Copy", "run Undo"}));
}

}  // namespace
}  // namespace quillfen::agent_core::runtime::button

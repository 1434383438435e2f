// The input runtime end to end on the real kernel: a uinput "Logitech"
// mouse grabbed by the installed hook, its Back button bound to Copy, gives
// Ctrl+C on the action device's node; unplugged while a held shortcut is
// down, the keys are released.
#include <gtest/gtest.h>

#include <algorithm>

#include "agent_core/runtime/button.hpp"
#include "agent_core/runtime/executor.hpp"
#include "agent_core/runtime/hook.hpp"
#include "agent_core/runtime/scroll.hpp"
#include "hid/device_io.hpp"
#include "log/capture.hpp"
#include "vm/action_node.hpp"
#include "vm/fake_input.hpp"

namespace quillfen::testkit {
namespace {

namespace runtime = agent_core::runtime;
namespace orchestrator = agent_core::orchestrator;
using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::BindingButton;

// The hook installed over one mouse, with the workers the agent runs.
struct Runtime {
  explicit Runtime(const FakeInput& mouse, Binding back) {
    dir.add(mouse, "event3");
    orchestrator::HookMaps maps;
    maps.tap_bindings = {{BindingButton::Form::Back, std::move(back)}};
    runtime::ActionExecutor executor{orchestrator::make_shared_table<orchestrator::DpiCycle>(),
                                     {{}, {}, {}, gate.second, {}},
                                     ring_tx,
                                     runtime::PointerQueries::x11(),
                                     std::make_shared<runtime::NavigationDebounce>(),
                                     {},
                                     {}};
    buttons.emplace(
        runtime::button::ButtonLifecycleWorker::start(std::make_shared<runtime::ExecutorEffects>(executor)).value());
    scrolling.emplace(runtime::scroll::ScrollWorker::start(runtime::scroll::preferences::cell(runtime::scroll::preferences::pack(false, 14))).value());
    hook = runtime::hook::install_input_hook(
        {buttons->producer(), scrolling->producer(), nullptr, orchestrator::make_shared_table<orchestrator::HookMaps>(maps)},
        executor, hook::linux::HookOptions{dir.dir.path(), "/dev/uinput"});
  }
  ~Runtime() {
    if (hook) hook->stop_and_join();
    if (buttons) buttons->shutdown();
  }

  InputDir dir;
  decltype(hid::device_io::make_gate()) gate = hid::device_io::make_gate();
  rt::UnboundedSender<runtime::ActionRingTrigger> ring_tx = rt::unbounded_mpsc<runtime::ActionRingTrigger>().first;
  std::optional<runtime::button::ButtonLifecycleWorker> buttons;
  std::optional<runtime::scroll::ScrollWorker> scrolling;
  std::optional<hook::linux::HookHandle> hook;
};

// The action device, made before the test reads it: its first use creates it
// (sysfs has it once the creating call returns), so no press is missed.
Node open_action_node() {
  inject::linux::emit_events(inject::linux::EventBatch{inject::linux::sync_report()});
  return Node{};
}

TEST(RuntimeVm, BackBoundToCopyTypesCtrlC) {
  if (!has_uinput()) GTEST_SKIP() << "no uinput";
  FakeInput mouse(FakeInput::Shape{});
  ASSERT_TRUE(mouse.ok());
  Runtime r(mouse, Binding{ActionKind::Copy});
  ASSERT_TRUE(r.hook) << "the hook was not installed";

  Node node = open_action_node();
  ASSERT_GE(node.fd, 0) << "no action device";

  mouse.emit(EV_KEY, BTN_SIDE, 1);
  mouse.syn();
  mouse.emit(EV_KEY, BTN_SIDE, 0);
  mouse.syn();
  const auto keys = keys_of(node.read(2));
  EXPECT_EQ(keys, (std::vector<Ev>{inject::testing::key(KEY_LEFTCTRL, 1), inject::testing::key(KEY_C, 1),
                                   inject::testing::key(KEY_C, 0), inject::testing::key(KEY_LEFTCTRL, 0)}));
}

// A held shortcut stays down while Back is held; the mouse leaving ends its
// hook thread, which releases every key that went down.
TEST(RuntimeVm, UnpluggingAMouseWhileAShortcutIsHeldReleasesTheKeys) {
  if (!has_uinput()) GTEST_SKIP() << "no uinput";
  FakeInput mouse(FakeInput::Shape{});
  ASSERT_TRUE(mouse.ok());
  Runtime r(mouse, Binding{Action::hold_shortcut(core::binding::KeyChord{0x01, 0x06})});  // Ctrl+C
  ASSERT_TRUE(r.hook) << "the hook was not installed";

  Node node = open_action_node();
  ASSERT_GE(node.fd, 0) << "no action device";

  mouse.emit(EV_KEY, BTN_SIDE, 1);
  mouse.syn();
  const auto held = keys_of(node.read(1));
  EXPECT_EQ(held, (std::vector<Ev>{inject::testing::key(KEY_LEFTCTRL, 1), inject::testing::key(KEY_C, 1)}));
  mouse.unplug();
  const auto released = keys_of(node.read(1));
  EXPECT_EQ(released, (std::vector<Ev>{inject::testing::key(KEY_C, 0), inject::testing::key(KEY_LEFTCTRL, 0)}));
}

}  // namespace
}  // namespace quillfen::testkit

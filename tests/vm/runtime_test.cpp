// The input runtime end to end on the real kernel: a uinput "Logitech"
// mouse grabbed by the installed hook, its Back button bound to Copy, gives
// Ctrl+C on the action device's node; unplugged while a held shortcut is
// down, the keys are released.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <sys/ioctl.h>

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
                                     {{}, {}, {}, gate.second},
                                     ring_tx,
                                     runtime::PointerQueries::x11(),
                                     std::make_shared<runtime::NavigationDebounce>(),
                                     {},
                                     {}};
    buttons.emplace(
        runtime::button::ButtonLifecycleWorker::start(std::make_shared<runtime::ExecutorEffects>(executor)).value());
    scrolling.emplace(runtime::scroll::ScrollWorker::start(runtime::scroll::preferences::pack(false, 14)).value());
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

// The key events among what the action device delivered.
std::vector<Ev> keys_of(const std::vector<Ev>& events) {
  std::vector<Ev> out;
  std::copy_if(events.begin(), events.end(), std::back_inserter(out), [](const Ev& e) { return e.type == EV_KEY; });
  return out;
}

TEST(RuntimeVm, BackBoundToCopyTypesCtrlC) {
  if (!has_uinput()) GTEST_SKIP() << "no uinput";
  FakeInput mouse(FakeInput::Shape{});
  ASSERT_TRUE(mouse.ok());
  Runtime r(mouse, Binding{ActionKind::Copy});
  ASSERT_TRUE(r.hook) << "the hook was not installed";

  // The action device appears on first use: press once to create it.
  mouse.emit(EV_KEY, BTN_SIDE, 1);
  mouse.syn();
  mouse.emit(EV_KEY, BTN_SIDE, 0);
  mouse.syn();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (our_devices().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  Node node;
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
  log::ScopedCapture capture;
  Runtime r(mouse, Binding{Action::hold_shortcut(core::binding::KeyChord{0x01, 0x06})});  // Ctrl+C
  ASSERT_TRUE(r.hook) << "the hook was not installed";

  mouse.emit(EV_KEY, BTN_SIDE, 1);
  mouse.syn();
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (our_devices().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  Node node;
  ASSERT_GE(node.fd, 0) << "no action device";
  // The device's key state, whenever the node was opened.
  const auto down = [&](unsigned code) {
    std::array<unsigned char, KEY_MAX / 8 + 1> keys{};
    if (::ioctl(node.fd, EVIOCGKEY(sizeof keys), keys.data()) < 0) return false;
    return (keys[code / 8] >> (code % 8) & 1) != 0;
  };
  const auto wait_state = [&](bool wanted) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((down(KEY_LEFTCTRL) != wanted || down(KEY_C) != wanted) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(5ms);
    return down(KEY_LEFTCTRL) == wanted && down(KEY_C) == wanted;
  };
  ASSERT_TRUE(wait_state(true)) << "the held shortcut never went down";
  mouse.unplug();
  EXPECT_TRUE(wait_state(false)) << "the keys stayed down after the mouse left";
}

}  // namespace
}  // namespace quillfen::testkit

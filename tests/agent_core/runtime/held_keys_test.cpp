// Held chords through the real executor effects and the injector, with a
// pipe in the action device's place: every way a lifecycle ends lets the
// keys up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_core/runtime/button.hpp"
#include "agent_core/runtime/executor.hpp"
#include "inject/linux/device.hpp"

namespace quillfen::agent_core::runtime {
namespace {

using namespace std::chrono_literals;
using button::ButtonLifecycleWorker;
using button::LifecycleControl;
using button::PressSource;
using core::binding::Binding;
using core::binding::BindingButton;

// The process's action device is this pipe, decided before any emit.
int device_pipe() {
  // The initialiser runs once per process, so all callers share one pipe, and the read end stays
  // open to the end. Any failed step gives -1, which the test checks before it reads.
  static int read_end = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    if (!inject::linux::use_action_device_fd_for_test(fds[1])) return -1;
    return fds[0];
  }();
  return read_end;
}

// One batch: "+29 +46" (codes pressed) or "-46 -29", up to its report.
std::string next_batch(int fd) {
  // Collects key events until the EV_SYN that closes a batch. On failure the text so far is
  // returned with a marker, so the comparison shows how far the batch got.
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The timeout turns a missing batch into a failed comparison instead of a hang.
    if (::poll(&p, 1, 30000) != 1) return out + "<timeout>";
    input_event e{};
    if (::read(fd, &e, sizeof e) != static_cast<ssize_t>(sizeof e)) return out + "<short>";
    if (e.type == EV_SYN) return out;
    if (!out.empty()) out += ' ';
    out += (e.value ? "+" : "-") + std::to_string(e.code);
  }
}

TEST(HeldKeys, ChordsGoUpOnEveryEnd) {
  const int fd = device_pipe();
  ASSERT_GE(fd, 0);
  struct Case {
    std::string name;
    std::function<void(ButtonLifecycleWorker&, const PressSource&)> end;
  };
  const LifecycleControl back{BindingButton::Form::Back};
  const std::vector<Case> cases = {
      {"release", [&](ButtonLifecycleWorker& w, const PressSource& s) { w.producer().release(s, back); }},
      {"source ended", [](ButtonLifecycleWorker& w, const PressSource& s) { w.producer().submit(button::EndSource{s}); }},
      {"hook removed", [](ButtonLifecycleWorker& w, const PressSource&) { w.producer().submit(button::EndHookSources{}); }},
      {"shutdown", [](ButtonLifecycleWorker& w, const PressSource&) { w.shutdown(); }},
  };
  // All cases read from the same pipe, so each must take out both its batches; one left behind
  // would be read as the next case's press.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ring_tx, ring_rx] = rt::unbounded_mpsc<ActionRingTrigger>();
    auto gate = hid::device_io::make_gate();
    ActionExecutor ex{orchestrator::make_shared_table<orchestrator::DpiCycle>(),
                      {{}, {}, {}, gate.second, {}},
                      ring_tx,
                      PointerQueries::x11(),
                      std::make_shared<NavigationDebounce>(),
                      {},
                      {}};
    auto worker = ButtonLifecycleWorker::start(std::make_shared<ExecutorEffects>(ex),
                                               button::ButtonTimings{1h, 20s})
                      .value();
    const PressSource source = PressSource::hook(99);
    const Binding chord{core::binding::Action::hold_shortcut({0x04, 0x06})};  // Ctrl+C
    ASSERT_TRUE(worker.producer().press(source, back, &chord, CapturedTarget::unchecked()));
    // Read before the press is ended, which proves that the keys are down by then.
    EXPECT_EQ(next_batch(fd), "+" + std::to_string(KEY_LEFTCTRL) + " +" + std::to_string(KEY_C));
    c.end(worker, source);
    // Keys go up in reverse: after "+29 +46" the batch must read "-46 -29", so the modifier is let
    // go last.
    EXPECT_EQ(next_batch(fd), "-" + std::to_string(KEY_C) + " -" + std::to_string(KEY_LEFTCTRL));
  }
}

}  // namespace
}  // namespace quillfen::agent_core::runtime

#include "inject/linux/launch.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "inject/linux/device.hpp"
#include "inject/process.hpp"
#include "log/log.hpp"
#include "rt/thread.hpp"

namespace quillfen::inject::linux {

namespace {

void start_worker(std::move_only_function<void()> job) {
  try {
    std::thread([job = std::move(job)]() mutable {
      try {
        job();
      } catch (...) {
        rt::report_thread_panic("launch", std::current_exception());
      }
    }).detach();
  } catch (const std::system_error& e) {
    QF_WARN(log_target, "could not start a launch thread — action dropped", {{"error", e.what()}});
  }
}

}  // namespace

void spawn_launch(const core::binding::injected::Script&) {
  // The script is never looked at on Linux, so nothing needs copying.
  start_worker([] { run_apple_script(); });
}

void spawn_launch(const core::binding::injected::ShellCommand& command) {
  start_worker([text = std::string(command.command)] { run_shell_command(text); });
}

void spawn_launch(const core::binding::injected::WorkflowSteps& workflow) {
  start_worker([steps = std::vector<core::binding::WorkflowStep>(workflow.steps.begin(), workflow.steps.end())] {
    run_workflow(steps);
  });
}

void run_shell_command(const std::string& command) {
  // The command is the one argument after -c: running it is the job, and
  // nothing else is put into it. A failure to start is not reported.
  auto pid = process::spawn({"/bin/sh", "-c", command});
  if (pid) (void)process::wait(*pid);
}

void run_workflow(std::span<const core::binding::WorkflowStep> steps) {
  namespace wf = core::binding::workflow;
  for (const auto& step : steps) {
    std::visit(
        [](const auto& s) {
          using S = std::remove_cvref_t<decltype(s)>;
          if constexpr (std::is_same_v<S, wf::TypeText>) {
            type_text(s.text);
          } else if constexpr (std::is_same_v<S, wf::PressKey>) {
            tap_chord(s.chord.modifiers, s.chord.usage);
          } else if constexpr (std::is_same_v<S, wf::Delay>) {
            // Monotonic; resumes after a signal with the time left.
            // (Capped where nanoseconds would overflow: that is centuries.)
            constexpr std::uint64_t longest = 1'000'000'000'000;
            if (s.millis > 0) {
              std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(s.millis, longest))));
            }
          } else if constexpr (std::is_same_v<S, wf::RunAppleScript>) {
            run_apple_script();
          } else {
            static_assert(std::is_same_v<S, wf::RunShellCommand>);
            run_shell_command(s.command);
          }
        },
        step);
  }
}

void type_text(std::string_view text) {
  QF_WARN(log_target, "TypeText injection is not implemented on Linux yet",
          {{"chars", static_cast<std::uint64_t>(core::text::code_points(text))}});
}

void run_apple_script() { QF_WARN(log_target, "RunAppleScript is only supported on macOS"); }

}  // namespace quillfen::inject::linux

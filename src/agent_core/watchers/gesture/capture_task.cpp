#include "agent_core/watchers/gesture/capture_task.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <optional>
#include <string>
#include <utility>

#include "device/session/gesture.hpp"
#include "device/session/gesture/arm.hpp"
#include "log/log.hpp"

namespace quillfen::agent_core::watchers::gesture {

using capture_common::SessionSource;
using device::session::capture_restore::PendingRestore;
using device::session::gesture::accum::CaptureInput;

namespace session = device::session;

namespace {

// The session's end: what is owed, and the error it ended with if any.
struct Ending {
  std::optional<PendingRestore> owed;
  std::optional<session::CaptureError> error;
};

asio::awaitable<Ending> run_session(CaptureTaskInputs& task) {
  auto& in = task.session;
  auto routed = session::capture::resolve_for_capture(in.hardware.channel_cache, in.hardware.gate, in.route);
  if (!routed) co_return Ending{std::nullopt, std::move(routed.error())};
  auto armed = co_await session::gesture::arm(*routed, in.request, in.hardware.channel_cache, task.inputs);
  if (!armed) co_return Ending{std::move(armed.error().pending), std::move(armed.error().error)};
  // The session owns the input sender and the stop from here; both are gone
  // when it returns.
  session::SessionLinks links{in.hardware.channel_cache, in.hardware.gate, std::move(in.stop), nullptr,
                              std::move(task.inputs), in.timings};
  links.device_name = std::move(in.device_name);
  links.report_controls = std::move(in.report_controls);
  auto owed = co_await session::gesture::run_capture(std::move(*armed), std::move(links));
  co_return Ending{std::move(owed), std::nullopt};
}

}  // namespace

asio::awaitable<void> capture_task(CaptureTaskInputs task) {
  Ending ending = co_await run_session(task);
  if (ending.error) QF_DEBUG(kTarget, "capture session ended", {{"error", ending.error->to_string()}});
  // On the paths that never ran the session the sender is still here. Once
  // every copy is gone (the channel's reader may hold the last for a
  // report), no input of this session can follow the end notice.
  { auto dropped = std::move(task.inputs); }
  (void)co_await task.inputs_gone.recv();
  // A gone manager drops it.
  auto& in = task.session;
  in.events.send(manager_event::SessionEnded{std::move(in.key), std::move(ending.owed), std::move(in.source)});
}

std::pair<session::CaptureSender, session::CaptureSender::Gone> manager_inputs(std::string key, ManagerSender events,
                                                                               SessionSource source) {
  return session::CaptureSender::to(
      [key = std::move(key), events = std::move(events), source = std::move(source)](const CaptureInput& input) mutable {
        events.send(manager_event::Input{key, input, source});
      });
}

void spawn_session(const asio::any_io_executor& exec, SessionStart start) {
  auto [inputs, gone] = manager_inputs(start.key, start.events, start.source);
  CaptureTaskInputs task{std::move(start), std::move(inputs), std::move(gone)};
  asio::co_spawn(exec, capture_task(std::move(task)), asio::detached);
}

}  // namespace quillfen::agent_core::watchers::gesture

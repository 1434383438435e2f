// One capture session of the gesture watcher: the capture task arms the
// device and runs its capture until the session ends or is told to stop.
// Every captured input goes straight into the manager's channel, tagged
// with the session. The capture task waits until the session's input
// sender is gone before it reports the end, so a session's inputs always
// precede its end notice.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "agent_core/hardware/context.hpp"
#include "agent_core/watchers/gesture/session_table.hpp"
#include "core/hid/route.hpp"
#include "device/receiver_access.hpp"
#include "device/session/capture.hpp"
#include "device/session/capture_plan.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"

namespace quillfen::agent_core::watchers::gesture {

using ManagerSender = rt::UnboundedSender<CaptureManagerEvent>;
using ManagerReceiver = rt::MpscReceiver<CaptureManagerEvent>;
// All live sessions of the watcher share one guard.
using SharedAccess = std::shared_ptr<device::receiver_access::SharedReceiverAccess>;

// What the manager hands one new session.
struct SessionStart {
  device::session::GestureCaptureRequest request;
  std::string key;
  core::hid::route::DeviceRoute route;
  SharedAccess access;
  hardware::context::HardwareContext hardware;
  device::session::CaptureTimings timings;
  ManagerSender events;
  capture_common::SessionSource source;
  device::session::StopRequest stop;
  // How the session's log names the device, and where it tells what the
  // device does with its controls.
  std::string device_name{};
  device::session::ControlsReport report_controls{};
};

// The capture task's own: the session's start, its input sender and the
// sign that every copy of that sender is gone.
struct CaptureTaskInputs {
  SessionStart session;
  device::session::CaptureSender inputs;
  device::session::CaptureSender::Gone inputs_gone;
};

// Resolves, arms, runs the capture session, then sends `SessionEnded` with
// what is still owed to the device, as its last act.
asio::awaitable<void> capture_task(CaptureTaskInputs task);

// The session's input sender: each input goes to the manager as `Input`,
// with the session's key and source; a gone manager drops it.
std::pair<device::session::CaptureSender, device::session::CaptureSender::Gone> manager_inputs(
    std::string key, ManagerSender events, capture_common::SessionSource source);

// Starts the capture task, detached on `exec`.
void spawn_session(const asio::any_io_executor& exec, SessionStart start);

}  // namespace quillfen::agent_core::watchers::gesture

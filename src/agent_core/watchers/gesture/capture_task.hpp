// One capture session of the gesture watcher: the capture task arms the
// device and runs its capture until the session ends or is told to stop,
// and the forwarder moves every captured input into the manager's channel
// tagged with the session. The capture task waits for the forwarder before
// it reports the end, so a session's inputs always precede its end notice.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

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
// The forwarder's end: none when it returned, the text of what it threw;
// closed without a value when it was cancelled.
using ForwarderDone = rt::OneshotReceiver<std::optional<std::string>>;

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

// The capture task's own: the session's start, the sending end of its input
// queue and the forwarder's end.
struct CaptureTaskInputs {
  SessionStart session;
  device::session::CaptureSender inputs;
  ForwarderDone forwarder;
};

// Resolves, arms, runs the capture session, then sends `SessionEnded` with
// what is still owed to the device, as its last act.
asio::awaitable<void> capture_task(CaptureTaskInputs task);

// Ends once the session's input queue is closed and empty.
asio::awaitable<void> forward_inputs(std::string key,
                                     rt::MpscReceiver<device::session::gesture::accum::CaptureInput> inputs,
                                     ManagerSender events, capture_common::SessionSource source);

// Starts the forwarder, then the capture task, both detached on `exec`.
void spawn_session(const asio::any_io_executor& exec, SessionStart start);

}  // namespace quillfen::agent_core::watchers::gesture

/*
 * Answers requests that address a device: device_method picks a helper by the request's method,
 * awaits it and wraps the outcome in the matching response. Except for lighting, the helpers give
 * run_framed a lambda with the device steps; those with a value to return let the lambda fill a
 * local optional, which settle then joins with the frame's result. Lighting hands its job to a
 * worker and waits for the reply under the same request limit. Fn-lock writes also claim a
 * generation first, which settles the order between competing requests.
 */
#include "agent/server/device_methods.hpp"

#include <utility>
#include <variant>

#include "agent/server/device_frame.hpp"
#include "agent_core/hardware/fn_lock_write.hpp"
#include "agent_core/hardware/lighting.hpp"
#include "device/write/backlight.hpp"
#include "device/write/dpi.hpp"
#include "device/write/fn_lock.hpp"
#include "device/write/hires_wheel.hpp"
#include "device/write/lookup.hpp"
#include "device/write/readings.hpp"
#include "device/write/smartshift.hpp"
#include "rt/timeout.hpp"

namespace quillfen::agent::server {

namespace {

using core::hid::route::DeviceRoute;
using core::hid::smartshift::SmartShiftStatus;
using device::DeviceError;
using device::DeviceOperation;
using device::inventory::channel_cache::RoutedChannel;
using ipc::AgentRequest;
using ipc::AgentResponse;
namespace write = device::write;
namespace hw = agent_core::hardware;

// For void this is the same type as FrameResult, so a setter without a value returns the frame's
// result as it is.
template <class T>
using Answer = std::expected<T, DeviceError>;

// The frame's result, or the body's value when the frame let it through.
template <class T>
Answer<T> settle(FrameResult framed, std::optional<T> value) {
  // The frame's error wins, whatever the optional holds.
  if (!framed) return std::unexpected(std::move(framed.error()));
  // Needs a body that sets the optional before it reports success; reading an empty one would be
  // undefined behaviour.
  return std::move(*value);
}

asio::awaitable<Answer<void>> set_dpi(const DeviceHandles& h, const DeviceRoute& route, std::uint16_t dpi) {
  // A lambda that is a coroutine reads its captures from the lambda object, not from its own
  // frame. run_framed holds that object in its body parameter, so the captures stay valid while it
  // awaits the body.
  co_return co_await run_framed(h, JobSide::Pointer, DeviceOperation::WriteDpi, route,
                                [dpi](const RoutedChannel& target) -> asio::awaitable<FrameResult> {
                                  // The write opens the device itself: one Root probe.
                                  co_return co_await write::dpi::write_dpi_verified(
                                      target.channel, write::device_index(target.route), dpi);
                                });
}

asio::awaitable<Answer<write::DpiReading>> read_dpi(const DeviceHandles& h, const DeviceRoute& route) {
  // This frame stays suspended while run_framed runs, so the lambda can write here by reference.
  std::optional<write::DpiReading> out;
  auto framed = co_await run_framed(
      h, JobSide::Pointer, DeviceOperation::ReadDpiCapabilities, route,
      [&out](const RoutedChannel& target) -> asio::awaitable<FrameResult> {
        auto device = co_await write::open_device(target.channel, write::device_index(target.route));
        // An error returned here passes through run_framed unchanged and leaves the optional
        // empty.
        if (!device) co_return std::unexpected(std::move(device.error()));
        auto read = co_await write::dpi::read_dpi_capabilities(*device);
        if (!read) co_return std::unexpected(std::move(read.error()));
        // Set only after both the open and the read succeeded, just before success is reported, as
        // settle requires.
        out = write::DpiReading{read->current, std::move(read->values)};
        co_return FrameResult{};
      });
  co_return settle(std::move(framed), std::move(out));
}

asio::awaitable<Answer<void>> set_smartshift(const DeviceHandles& h, const DeviceRoute& route,
                                             SmartShiftStatus wanted) {
  // Copied out of the handles, so the lambda carries plain values.
  const auto pause = h.timings.smartshift_retry;
  co_return co_await run_framed(
      h, JobSide::Pointer, DeviceOperation::WriteSmartShift, route,
      [wanted, pause](const RoutedChannel& target) -> asio::awaitable<FrameResult> {
        auto device = co_await write::open_device(target.channel, write::device_index(target.route));
        if (!device) co_return std::unexpected(std::move(device.error()));
        // A retry and its pause happen inside the body, so they use up part of the request limit,
        // 5000 ms by default.
        co_return co_await write::smartshift::apply_status(*device, wanted, pause);
      });
}

asio::awaitable<Answer<SmartShiftStatus>> read_smartshift(const DeviceHandles& h, const DeviceRoute& route) {
  std::optional<SmartShiftStatus> out;
  auto framed = co_await run_framed(
      h, JobSide::Pointer, DeviceOperation::ReadSmartShift, route,
      [&out](const RoutedChannel& target) -> asio::awaitable<FrameResult> {
        auto device = co_await write::open_device(target.channel, write::device_index(target.route));
        if (!device) co_return std::unexpected(std::move(device.error()));
        // The feature has to be resolved on the opened device first, because the status read takes
        // it as an argument. A failure at either step ends the body.
        auto feature = co_await write::smartshift::resolve_feature(*device);
        if (!feature) co_return std::unexpected(std::move(feature.error()));
        auto status = co_await write::smartshift::read_status(*device, *feature);
        if (!status) co_return std::unexpected(std::move(status.error()));
        out = *status;
        co_return FrameResult{};
      });
  co_return settle(std::move(framed), std::move(out));
}

// The wheel code and the reply each have their own mode type and WheelTarget, so the target is
// mapped by name and not by number. Whatever is not Diverted becomes Native.
write::ScrollWheelMode wire_mode(const write::hires_wheel::ScrollWheelMode& m) {
  return write::ScrollWheelMode{m.resolution, m.inverted,
                                m.target == write::hires_wheel::WheelTarget::Diverted ? write::WheelTarget::Diverted
                                                                                      : write::WheelTarget::Native};
}

asio::awaitable<Answer<write::ScrollWheelMode>> read_wheel(const DeviceHandles& h, const DeviceRoute& route) {
  std::optional<write::ScrollWheelMode> out;
  auto framed = co_await run_framed(
      h, JobSide::Pointer, DeviceOperation::ReadWheelMode, route,
      [&out](const RoutedChannel& target) -> asio::awaitable<FrameResult> {
        auto device = co_await write::open_device(target.channel, write::device_index(target.route));
        if (!device) co_return std::unexpected(std::move(device.error()));
        auto mode = co_await write::hires_wheel::read_mode(*device);
        if (!mode) co_return std::unexpected(std::move(mode.error()));
        out = wire_mode(*mode);
        co_return FrameResult{};
      });
  co_return settle(std::move(framed), std::move(out));
}

asio::awaitable<Answer<write::BacklightState>> read_backlight(const DeviceHandles& h, const DeviceRoute& route) {
  std::optional<write::BacklightState> out;
  auto framed = co_await run_framed(
      h, JobSide::Pointer, DeviceOperation::ReadBacklight, route,
      [&out](const RoutedChannel& target) -> asio::awaitable<FrameResult> {
        auto device = co_await write::open_device(target.channel, write::device_index(target.route));
        if (!device) co_return std::unexpected(std::move(device.error()));
        // The reply takes state bytes 2, 1 and 0 in that order, the reverse of their order in the
        // state block, so its fields must not be filled by a plain copy.
        auto read = co_await write::backlight::read_backlight(*device);
        if (!read) co_return std::unexpected(std::move(read.error()));
        // Count and level are the first two state bytes, in that order.
        out = write::BacklightState{read->config.enabled, read->config.flags_value, read->state.bytes[2],
                                    read->state.bytes[1], read->state.bytes[0]};
        co_return FrameResult{};
      });
  co_return settle(std::move(framed), std::move(out));
}

write::FnLockState wire_state(const write::fn_lock::FnLockState& s) { return {s.on, s.default_on}; }

// Serves both the plain read and a write that was overtaken, so the two report the state in the
// same way. It passes on the channel and route without opening a device here, and fills the
// optional only on success.
asio::awaitable<FrameResult> read_fn_lock_into(const RoutedChannel& target, std::optional<write::FnLockState>& out) {
  auto state = co_await write::fn_lock::read_state(target.channel, target.route);
  if (!state) co_return std::unexpected(std::move(state.error()));
  out = wire_state(*state);
  co_return FrameResult{};
}

asio::awaitable<Answer<write::FnLockState>> read_fn_lock(const DeviceHandles& h, const DeviceRoute& route) {
  std::optional<write::FnLockState> out;
  // This lambda is no coroutine itself: it only calls one, which gets both references as
  // parameters and does not depend on the lambda object afterwards.
  auto framed = co_await run_framed(h, JobSide::FnLock, DeviceOperation::ReadFnLock, route,
                                    [&out](const RoutedChannel& target) { return read_fn_lock_into(target, out); });
  co_return settle(std::move(framed), std::move(out));
}

// Answers with the state that holds after the request, not merely with success. Suppose request A
// claims a generation and waits for the receivers while request B claims the next one for the same
// route: when A's turn comes it is out of date, so it reads the keyboard and reports what it
// finds, which may differ from the value A asked for.
asio::awaitable<Answer<write::FnLockState>> set_fn_lock(const DeviceHandles& h, const DeviceRoute& route, bool on) {
  // Drawn before the frame, so requests count in the order they began. A
  // request stopped before its turn withdraws it when this goes.
  const hw::WriteClaim claim = h.fn_lock_generations.claim(route);
  std::optional<write::FnLockState> out;
  auto framed = co_await run_framed(
      h, JobSide::FnLock, DeviceOperation::WriteFnLock, route,
      [&out, &claim, on](const RoutedChannel& target) -> asio::awaitable<FrameResult> {
        auto applied = co_await hw::fn_lock::apply_fn_lock(target, claim.generation(), on);
        if (!applied) co_return std::unexpected(std::move(applied.error()));
        if (const auto* w = std::get_if<hw::fn_lock::Written>(&*applied)) {
          // The new state is the value just written and the default comes with the write's result,
          // so no second read is needed.
          out = write::FnLockState{on, w->default_on};
          co_return FrameResult{};
        }
        // A newer request owns the keyboard's state: report it as it is.
        co_return co_await read_fn_lock_into(target, out);
      });
  // Refused for want of a device, the request still supersedes older writes.
  if (!framed && framed.error().is<DeviceError::DeviceNotFound>()) claim.keep();
  co_return settle(std::move(framed), std::move(out));
}

// Works without run_framed, so the gate check and the wait for receiver access are not made in
// this helper. The limit counts from the start of the worker and not from a resolved route.
asio::awaitable<Answer<void>> set_lighting(const DeviceHandles& h, const DeviceRoute& route,
                                           core::config::Lighting lighting) {
  const auto job = hw::WriteJob::create(route, h.pointer_side);
  auto started = hw::start_lighting_worker(job, lighting, h.timings.lighting);
  if (!started) co_return std::unexpected(std::move(started.error()));
  // The result has three layers: the outer optional is empty when the limit ran out, the next one
  // when the channel gave no reply, and the innermost value is the worker's own success or error.
  // The checks below must peel them in this order.
  auto reply = co_await rt::with_timeout(h.timings.request_limit, started->reply.recv());
  // Whatever the outcome, nobody waits for the worker any more.
  started->abandoned->store(true);
  { auto dropped = std::move(started->reply); }
  if (!reply) co_return std::unexpected(DeviceError(DeviceError::RequestTimedOut{DeviceOperation::Lighting}));
  if (!*reply) co_return std::unexpected(DeviceError(DeviceError::AgentUnavailable{}));
  Answer<void> result = std::move(**reply);
  co_return result;
}

}  // namespace

// Returns an empty optional for a method that has no case here, which tells the caller that the
// request was not handled. Device failures are not reported that way: they travel inside a filled
// response.
asio::awaitable<std::optional<AgentResponse>> device_method(AgentServer server, AgentRequest request) {
  if (!server.devices) {
    // A server built without device handles has no devices to offer.
    const DeviceError none{DeviceError::AgentUnavailable{}};
    // Each device method needs its error in its own response type, hence one case per method. A
    // device method added to the switch further down needs a case here too; without it, the call
    // would go on and dereference a null handles pointer.
    switch (request.method()) {
      case AgentRequest::method_of<AgentRequest::SetDpi>(): co_return AgentResponse{AgentResponse::SetDpi{std::unexpected(none)}};
      case AgentRequest::method_of<AgentRequest::SetLighting>(): co_return AgentResponse{AgentResponse::SetLighting{std::unexpected(none)}};
      case AgentRequest::method_of<AgentRequest::SetSmartshift>(): co_return AgentResponse{AgentResponse::SetSmartshift{std::unexpected(none)}};
      case AgentRequest::method_of<AgentRequest::ReadDpi>(): co_return AgentResponse{AgentResponse::ReadDpi{std::unexpected(none)}};
      case AgentRequest::method_of<AgentRequest::ReadSmartshift>(): co_return AgentResponse{AgentResponse::ReadSmartshift{std::unexpected(none)}};
      case AgentRequest::method_of<AgentRequest::ReadWheel>(): co_return AgentResponse{AgentResponse::ReadWheel{std::unexpected(none)}};
      case AgentRequest::method_of<AgentRequest::ReadBacklight>(): co_return AgentResponse{AgentResponse::ReadBacklight{std::unexpected(none)}};
      case AgentRequest::method_of<AgentRequest::ReadFnLock>(): co_return AgentResponse{AgentResponse::ReadFnLock{std::unexpected(none)}};
      case AgentRequest::method_of<AgentRequest::SetFnLock>(): co_return AgentResponse{AgentResponse::SetFnLock{std::unexpected(none)}};
      // The accessibility prompt needs no handles, so it goes on to the main switch, as does a
      // method with no case.
      default: break;
    }
  }
  // Holds a share of its own, so the handles stay alive across the awaits below.
  const std::shared_ptr<const DeviceHandles> handles = server.devices;
  std::optional<AgentResponse> answer;
  // Refers to this coroutine's own copy of the request. The helpers take the route by reference
  // into it, so the request must not be moved or changed while one of them is awaited.
  auto& v = request.value;
  // Each case takes the alternative that belongs to its method; std::get would throw if the method
  // and the stored alternative disagreed.
  switch (request.method()) {
    case AgentRequest::method_of<AgentRequest::SetDpi>(): {
      auto& r = std::get<AgentRequest::SetDpi>(v);
      auto done = co_await set_dpi(*handles, r.route, r.dpi);
      // The expected goes into the response whole, so the requester learns the device error
      // itself.
      answer = AgentResponse{AgentResponse::SetDpi{std::move(done)}};
      break;
    }
    case AgentRequest::method_of<AgentRequest::SetLighting>(): {
      auto& r = std::get<AgentRequest::SetLighting>(v);
      auto done = co_await set_lighting(*handles, r.route, r.lighting);
      answer = AgentResponse{AgentResponse::SetLighting{std::move(done)}};
      break;
    }
    case AgentRequest::method_of<AgentRequest::SetSmartshift>(): {
      auto& r = std::get<AgentRequest::SetSmartshift>(v);
      auto done = co_await set_smartshift(*handles, r.route, r.smartshift);
      answer = AgentResponse{AgentResponse::SetSmartshift{std::move(done)}};
      break;
    }
    case AgentRequest::method_of<AgentRequest::ReadDpi>(): {
      auto done = co_await read_dpi(*handles, std::get<AgentRequest::ReadDpi>(v).route);
      answer = AgentResponse{AgentResponse::ReadDpi{std::move(done)}};
      break;
    }
    case AgentRequest::method_of<AgentRequest::ReadSmartshift>(): {
      auto done = co_await read_smartshift(*handles, std::get<AgentRequest::ReadSmartshift>(v).route);
      answer = AgentResponse{AgentResponse::ReadSmartshift{std::move(done)}};
      break;
    }
    case AgentRequest::method_of<AgentRequest::RequestAccessibilityPrompt>():
      // Nothing to ask for on this platform.
      answer = AgentResponse{AgentResponse::RequestAccessibilityPrompt{}};
      break;
    case AgentRequest::method_of<AgentRequest::ReadWheel>(): {
      auto done = co_await read_wheel(*handles, std::get<AgentRequest::ReadWheel>(v).route);
      answer = AgentResponse{AgentResponse::ReadWheel{std::move(done)}};
      break;
    }
    case AgentRequest::method_of<AgentRequest::ReadBacklight>(): {
      auto done = co_await read_backlight(*handles, std::get<AgentRequest::ReadBacklight>(v).route);
      answer = AgentResponse{AgentResponse::ReadBacklight{std::move(done)}};
      break;
    }
    case AgentRequest::method_of<AgentRequest::ReadFnLock>(): {
      auto done = co_await read_fn_lock(*handles, std::get<AgentRequest::ReadFnLock>(v).route);
      answer = AgentResponse{AgentResponse::ReadFnLock{std::move(done)}};
      break;
    }
    case AgentRequest::method_of<AgentRequest::SetFnLock>(): {
      auto& r = std::get<AgentRequest::SetFnLock>(v);
      // Unlike the other setters this one returns a state, and its value may differ from r.on when
      // a newer request came first.
      auto done = co_await set_fn_lock(*handles, r.route, r.on);
      answer = AgentResponse{AgentResponse::SetFnLock{std::move(done)}};
      break;
    }
    default:
      break;
  }
  co_return answer;
}

}  // namespace quillfen::agent::server

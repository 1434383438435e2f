/*
 * Sends one command to a light through its raw node, using a lock registry shared by the whole
 * process. The request is checked and encoded first; then the route's mutex is taken from the
 * registry and held while write_report finds the node, opens it and writes. Failures come back as
 * a DeviceError, and nothing is retried here.
 */
#include "device/write/litra_raw.hpp"

#include "device/channel/raw_node.hpp"
#include "log/log.hpp"
#include "rt/timeout.hpp"

namespace quillfen::device::write::litra {

namespace {

using Result = std::expected<void, DeviceError>;

DeviceError unsupported(std::string_view control) { return DeviceError(DeviceError::LightUnsupported{std::string(control)}); }

// Enumerate, open, write: the part that runs under the route's raw lock.
asio::awaitable<Result> write_report(hid::transport::HidTransport& transport, const core::hid::route::DeviceRoute& route,
                                     const LitraReport& report, LitraTimings timings) {
  auto node = co_await channel::route::find_raw_node(transport, route);
  if (!node) co_return std::unexpected(std::move(node.error()));
  // The search can succeed and still yield no node, which is reported apart from a failed search.
  if (!*node) co_return std::unexpected(DeviceError(DeviceError::DeviceNotFound{}));
  auto device = co_await transport.open_raw_device(**node);
  if (!device) co_return std::unexpected(DeviceError::not_connected(device.error()));
  auto written = co_await rt::with_timeout(timings.write, (*device)->write(report));
  if (!written) co_return std::unexpected(DeviceError(DeviceError::RequestTimedOut{DeviceOperation::Light}));
  if (!*written) co_return std::unexpected(DeviceError::not_connected(written->error()));
  QF_DEBUG(kTarget, "applied raw Litra command", {{"route", route.to_string()}});
  co_return Result{};
}

}  // namespace

RawRouteLocks& RawRouteLocks::process() {
  // A local static is initialised once even when threads race here, so callers share one registry.
  // Separate registries would hand out different mutexes for the same route and no longer keep its
  // writes apart.
  static auto* locks = new RawRouteLocks();  // leaked: detached light workers outlive statics
  return *locks;
}

asio::awaitable<Result> apply_raw_command(hid::transport::HidTransport& transport, LitraModel model,
                                          core::hid::route::DeviceRoute route, LitraCommand command,
                                          LitraTimings timings) {
  const auto routed = model_of(route);
  if (!routed) co_return std::unexpected(unsupported("raw_hid_route"));
  if (routed->model != model.model) co_return std::unexpected(unsupported("litra_model"));
  const auto report = encode_command(command);
  if (!report) {
    co_return std::unexpected(
        DeviceError(DeviceError::InvalidLightValue{std::string(report.error().field), report.error().value}));
  }
  auto lock = RawRouteLocks::process().lock_for(route);
  auto held = co_await lock->lock();
  // Awaited here rather than handed on, because write_report borrows route and report from this
  // frame and the lock must last until the write ends.
  co_return co_await write_report(transport, route, *report, timings);
}

}  // namespace quillfen::device::write::litra

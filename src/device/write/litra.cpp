/*
 * Turns a light command into a fixed-size report and writes it to the raw node its route leads to.
 * apply_raw_command checks route and model, encodes the command, and only then waits for the
 * route's lock, so a bad request fails without queueing behind a write in progress. Under the
 * lock, write_report finds the node, opens it and writes once; timings.write bounds the write
 * alone.
 */
#include "device/write/litra.hpp"

#include "device/channel/route.hpp"
#include "log/log.hpp"
#include "rt/timeout.hpp"

namespace quillfen::device::write::litra {

namespace {

// r{} zeroes the array first, so the 14 bytes after the six set here go out as zero.
LitraReport report(std::uint8_t code, std::uint8_t first, std::uint8_t second) {
  LitraReport r{};
  r[0] = 0x11;
  r[1] = 0xFF;
  r[2] = 0x04;
  r[3] = code;
  r[4] = first;
  r[5] = second;
  return r;
}

using Result = std::expected<void, DeviceError>;

DeviceError unsupported(std::string_view control) { return DeviceError(DeviceError::LightUnsupported{std::string(control)}); }

// Enumerate, open, write: the part that runs under the route's raw lock.
asio::awaitable<Result> write_report(hid::transport::HidTransport& transport, const core::hid::route::DeviceRoute& route,
                                     const LitraReport& report, LitraTimings timings) {
  auto node = co_await channel::route::find_raw_node(transport, route);
  if (!node) co_return std::unexpected(std::move(node.error()));
  if (!*node) co_return std::unexpected(DeviceError(DeviceError::DeviceNotFound{}));
  auto device = co_await transport.open_raw_device(**node);
  if (!device) co_return std::unexpected(device::not_connected(device.error()));
  // The result has two layers: an empty outer one means the time ran out, while the inner one
  // carries the write's own error. The outer must be tested before the inner is read.
  auto written = co_await rt::with_timeout(timings.write, (*device)->write(report));
  if (!written) co_return std::unexpected(DeviceError(DeviceError::RequestTimedOut{DeviceOperation::Light}));
  if (!*written) co_return std::unexpected(device::not_connected(written->error()));
  QF_DEBUG(kTarget, "applied raw Litra command", {{"route", route.to_string()}});
  co_return Result{};
}

}  // namespace

std::uint8_t native_brightness(std::uint8_t percent) noexcept {
  // Each percent is worth 2.3 steps, and adding 5 before dividing by 10 rounds to the nearest: 5 %
  // gives 120 / 10 = 12 and so level 32, 50 % gives 115 and so 135. The cap keeps a percentage
  // above 100 at 250.
  const unsigned d = (23u * percent + 5u) / 10u;
  return d < 230 ? static_cast<std::uint8_t>(20 + d) : 250;
}

std::expected<LitraReport, LitraValueError> encode_command(const LitraCommand& command) {
  using C = LitraCommand;
  if (const auto* p = std::get_if<C::Power>(&command.value)) return report(0x1C, p->on ? 0x01 : 0x00, 0x00);
  if (const auto* b = std::get_if<C::BrightnessPercent>(&command.value)) {
    if (b->percent > 100) return std::unexpected(LitraValueError{"brightness_percent", b->percent});
    return report(0x4C, 0x00, native_brightness(b->percent));
  }
  if (const auto* t = std::get_if<C::TemperatureKelvin>(&command.value)) {
    // Only whole hundreds in range pass: 4050 is refused, while 4000 is sent high byte first as
    // 0x0F, 0xA0.
    if (t->kelvin < 2700 || t->kelvin > 6500 || (t->kelvin - 2700) % 100 != 0) {
      return std::unexpected(LitraValueError{"temperature_kelvin", t->kelvin});
    }
    return report(0x9C, static_cast<std::uint8_t>(t->kelvin >> 8), static_cast<std::uint8_t>(t->kelvin & 0xFF));
  }
  // std::get throws if the variant holds another kind, so a new kind of command needs its own
  // branch above this line.
  const auto& n = std::get<C::BrightnessNative>(command.value);
  if (n.level < 20 || n.level > 250) return std::unexpected(LitraValueError{"brightness_native", n.level});
  return report(0x4C, 0x00, static_cast<std::uint8_t>(n.level));
}

asio::awaitable<Result> apply_raw_command(hid::transport::HidTransport& transport,
                                          const route_locks::RouteLocks& raw_locks,
                                          channel::raw_route::LitraModel model, core::hid::route::DeviceRoute route,
                                          LitraCommand command, LitraTimings timings) {
  const auto routed = channel::raw_route::model_of(route);
  if (!routed) co_return std::unexpected(unsupported("raw_hid_route"));
  if (routed->model != model.model) co_return std::unexpected(unsupported("litra_model"));
  const auto report = encode_command(command);
  if (!report) {
    co_return std::unexpected(
        DeviceError(DeviceError::InvalidLightValue{std::string(report.error().field), report.error().value}));
  }
  auto lock = raw_locks.lock_for(route);
  // Declared after lock so that it is destroyed first, while the mutex handle is still held.
  auto held = co_await lock->lock();
  co_return co_await write_report(transport, route, *report, timings);
}

}  // namespace quillfen::device::write::litra

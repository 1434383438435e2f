// Emulated devices behind real channels in a hand-filled channel cache, for
// the background writers: a Bolt receiver with devices in its slots and one
// directly attached device, a private device I/O gate, receiver access a
// test can hold, and the captured log.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "agent_core/hardware/background_write.hpp"
#include "hidpp/support.hpp"
#include "kit/emulator/emulator.hpp"
#include "kit/run_awaitable.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::hardware::testing {

namespace emu = kit::emulator;
using namespace std::chrono_literals;

// Long enough for a sanitized build on two busy cores.
inline constexpr auto kEventLimit = 20s;

inline core::hid::route::DeviceRoute bolt_slot(std::uint8_t slot) {
  return core::hid::route::DeviceRoute{core::hid::route::DeviceRoute::Bolt{"EMUBOLT000000001", slot}};
}
inline core::hid::route::DeviceRoute direct_route() {
  return core::hid::route::DeviceRoute{core::hid::route::DeviceRoute::Direct{0x046D, 0xC08B}};
}

struct Writers {
  std::shared_ptr<emu::Receiver> receiver = emu::Receiver::bolt();
  hidpp::testing::Rig receiver_rig;
  std::shared_ptr<emu::HidppDevice> direct;
  hidpp::testing::Rig direct_rig;
  std::pair<hid::device_io::DeviceIoGateWriter, hid::device_io::DeviceIoGate> gate = hid::device_io::make_gate();
  context::HardwareContext ctx{{}, {}, {}, gate.second, {}};
  log::ScopedCapture capture;
  asio::io_context io;  // for the test's own exclusive holds

  // `direct_spec` becomes the device on its own node (route `direct_route()`).
  explicit Writers(emu::DeviceSpec direct_spec = emu::presets::wired_mouse())
      : receiver_rig(hidpp::testing::make_rig(receiver)),
        direct(emu::HidppDevice::direct(std::move(direct_spec))),
        direct_rig(hidpp::testing::make_rig(direct)) {
    ctx.channel_cache.upsert("receiver", {bolt_slot(1), bolt_slot(2), bolt_slot(3)}, receiver_rig.channel);
    ctx.channel_cache.upsert("direct", {direct_route()}, direct_rig.channel);
  }

  std::shared_ptr<emu::HidppDevice> pair(std::uint8_t slot, emu::DeviceSpec spec) {
    return receiver->pair(slot, std::move(spec));
  }

  WriteJob job(const core::hid::route::DeviceRoute& route) const { return WriteJob::create(route, ctx); }

  // Pairing's hold, as a test task takes it.
  device::receiver_access::ExclusiveReceiverAccess hold_exclusive() {
    return kit::run_awaitable(io, ctx.receiver_access.exclusive(device::receiver_access::kPairingClaim));
  }

  // Under the test's hold: waits (bounded) until `writers` acquisitions
  // queue for receiver access, or until `device` is sent anything, as a
  // writer that skipped the access would do by then. True when they queue
  // and the device got nothing.
  bool held_back(const emu::HidppDevice& device, std::size_t writers = 1) const {
    const auto queued = [&] { return ctx.receiver_access.waiting() >= writers; };
    hidpp::testing::eventually([&] { return queued() || !device.requests().empty(); }, kEventLimit);
    return queued() && device.requests().empty();
  }

  // Waits for `count` events of the writer's outcome.
  bool wait_for(std::string_view message, std::size_t count = 1) {
    return capture.wait_for(message, {}, kEventLimit, count);
  }
  std::vector<log::Event> find(std::string_view message) const { return capture.find(message); }
};

inline std::string field(const log::Event& e, std::string_view name) {
  const auto* v = e.field(name);
  return v ? log::to_text(*v) : "<absent>";
}

// The requests a device was sent to `feature` (and `function`), any index.
inline std::size_t requests_to(const emu::HidppDevice& device, std::uint16_t feature,
                               std::optional<std::uint8_t> function = std::nullopt) {
  const auto index = feature == emu::feature::kRoot ? std::optional<std::uint8_t>(0) : device.feature_index(feature);
  if (!index) return 0;
  std::size_t n = 0;
  for (const auto& r : device.requests()) {
    if (r.size() < 4 || r[2] != *index) continue;
    if (function && (r[3] >> 4) != *function) continue;
    ++n;
  }
  return n;
}

// The next request to `feature` and `function` is answered with HID++ 2.0
// error `code` and not carried out.
inline void refuse(emu::HidppDevice& device, std::uint16_t feature, std::uint8_t function, std::uint8_t code) {
  emu::Fault f;
  f.kind = emu::Fault::Kind::RefuseV20;
  f.match = device.match(feature, function);
  f.code = code;
  device.add_fault(f);
}

inline emu::DeviceSpec without_feature(emu::DeviceSpec spec, std::uint16_t feature) {
  std::erase_if(spec.features, [feature](const emu::Feature& f) { return f.id == feature; });
  return spec;
}

}  // namespace quillfen::agent_core::hardware::testing

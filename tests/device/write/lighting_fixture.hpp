// A keyboard behind the real channel, reachable through a channel cache,
// and the handles a lighting job needs.
#pragma once

#include <atomic>
#include <memory>

#include "device/write/fixture.hpp"
#include "device/write/lighting.hpp"

namespace quillfen::device::write::lighting::testing {

using namespace write::testing;
using Route = core::hid::route::DeviceRoute;

inline constexpr Colour kColour{0x12, 0x34, 0x56};
inline constexpr std::uint8_t kColourArray[] = {0x12, 0x34, 0x56};

inline emu::DeviceSpec keyboard(std::initializer_list<std::uint16_t> ids) {
  auto s = spec_with(ids);
  s.kind = emu::DeviceKind::Keyboard;
  s.name = "Emulated Keyboard";
  return s;
}

struct Lit {
  Direct d;
  Route route{Route::Direct{0x046D, 0x4082}};
  inventory::channel_cache::ChannelCache cache;
  std::pair<hid::device_io::DeviceIoGateWriter, hid::device_io::DeviceIoGate> gate = hid::device_io::make_gate();
  receiver_access::ReceiverAccess access;
  target_slot::TargetSlot target;
  RouteLock lock = std::make_shared<rt::AsyncMutex>();
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
  LightingTimings timings;

  explicit Lit(emu::DeviceSpec spec, hidpp::testing::RigOptions options = {}) : d(std::move(spec), options) {
    cache.upsert("hidraw-kbd", {route}, d.rig.channel);
  }

  LightingJob job(Colour colour = kColour) const {
    return LightingJob{route, colour, access, gate.second, target, cache, lock, abandoned, timings};
  }
  LightingResult run(Colour colour = kColour) { return d.run(apply_keyboard_colour(job(colour))); }

  void suspend() { gate.first.set_suspended(true); }
  // Raw reports get no reply: waits until the device has taken every report
  // the channel wrote.
  [[nodiscard]] bool settled() const { return settle(d.rig); }
  static bool settle(const hidpp::testing::Rig& rig) {
    const auto written = rig.observer->of_kind(hidpp::channel::traffic_kind::Outgoing).size();
    return rig.node->wait_received(written);
  }
  // The request hook: `act` when the device receives a request to `feature`
  // (and `function` and the first parameter `p0`, when given).
  void when(std::uint16_t feature, std::optional<std::uint8_t> function, std::function<void()> act,
            std::optional<std::uint8_t> p0 = std::nullopt) {
    const auto index = d.index(feature);
    d.device->on_request([=](std::span<const std::uint8_t> r) {
      if (r.size() < 5 || r[2] != index) return;
      if ((!function || (r[3] >> 4) == *function) && (!p0 || r[4] == *p0)) act();
    });
  }
  // How often Root was asked for `feature`.
  std::size_t lookups(std::uint16_t feature) const {
    std::size_t n = 0;
    for (const auto& p : sent(d, emu::feature::kRoot, 0)) n += (p[0] << 8 | p[1]) == feature;
    return n;
  }
};

inline DeviceError timed_out() { return DeviceError::RequestTimedOut{DeviceOperation::Lighting}; }

}  // namespace quillfen::device::write::lighting::testing

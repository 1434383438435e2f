// An emulated device with reprogrammable controls and a thumb wheel, served
// over the real transport, with its channel in a channel cache.
#pragma once

#include "core/hid/route.hpp"
#include "device/inventory/channel_cache.hpp"
#include "device/inventory/probe/support.hpp"
#include "hidpp/feature.hpp"
#include "kit/emulator/emulator.hpp"

namespace quillfen::device::testing {

inline constexpr auto kReprog = emu::feature::kReprogControls5;
inline constexpr auto kWheel = emu::feature::kThumbwheel;

// Tests rely on the order, because a control's position is its index in get_control_info. The last
// control has no flags and serves as the one that cannot be diverted.
inline emu::DeviceSpec controls_spec() {
  emu::DeviceSpec s;
  s.features = {{emu::feature::kReprogControls5, 6, 0}, {emu::feature::kThumbwheel, 0, 0}};
  s.controls = {
      {.cid = 0x00D1, .task = 0x00AE, .flags = emu::kDivertable, .additional_flags = emu::kAnalyticsCapable},
      {.cid = 0x00C3, .task = 0x00A9, .flags = emu::kDivertable | 0x10, .additional_flags = emu::kRawXyCapable},
      {.cid = 0x0053, .task = 0x003C, .flags = emu::kDivertable},
      {.cid = 0x0050, .task = 0x0038, .flags = 0x00},
  };
  return s;
}

// The bench files its channel in the cache under this route and the sessions ask for the same one,
// so both sides must use this function.
inline core::hid::route::DeviceRoute direct_route() {
  return core::hid::route::DeviceRoute{core::hid::route::DeviceRoute::Direct{0x046D, 0x4082}};
}

// Member order matters: served is built from bench and device, so both must be declared before it.
struct ControlsBench {
  ProbeBench bench;
  std::shared_ptr<emu::HidppDevice> device;
  Served served;
  inventory::channel_cache::ChannelCache cache;

  explicit ControlsBench(emu::DeviceSpec spec = controls_spec())
      : device(emu::HidppDevice::direct(std::move(spec))), served(bench.serve(device)) {
    cache.upsert(served.info.id, {direct_route()}, served.channel);
  }

  hidpp::feature::FeatureHandle handle(std::uint16_t feature_id) const {
    // 0xFF addresses a directly attached device. A feature the device does not have gives index 0,
    // which in HID++ 2.0 is the root feature.
    return {served.channel, 0xFF, device->feature_index(feature_id).value_or(0)};
  }
  std::uint8_t index(std::uint16_t feature_id) const { return device->feature_index(feature_id).value_or(0); }

  // Parameters of the requests the device got for one function of a feature.
  std::vector<std::vector<std::uint8_t>> sent(std::uint16_t feature_id, std::uint8_t function) const {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& r : device->requests()) {
      // Byte 2 is the feature index, and the high half of byte 3 is the function; the low half is
      // the software id and is ignored, so 0x3A would match function 3. Parameters start at byte
      // 4.
      if (r.size() < 4 || r[2] != index(feature_id) || (r[3] >> 4) != function) continue;
      out.emplace_back(r.begin() + 4, r.end());
    }
    return out;
  }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return bench.run(std::move(aw));
  }
};

}  // namespace quillfen::device::testing

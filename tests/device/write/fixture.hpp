// A directly attached emulated device behind the real channel, with the
// requests it saw and the captured log events.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "device/write/lookup.hpp"
#include "hidpp/feature/direct.hpp"
#include "log/capture.hpp"

namespace quillfen::device::write::testing {

namespace emu = kit::emulator;
// Feature ids as the emulator knows them, apart from the agent's own table.
using namespace emu::feature;
using hidpp::testing::Direct;
using hidpp::testing::spec_with;

// The parameter bytes (p0 on) of the requests sent to `feature`, and to
// `function` when given, in order.
inline std::vector<std::vector<std::uint8_t>> sent(const Direct& d, std::uint16_t feature,
                                                   std::optional<std::uint8_t> function = std::nullopt) {
  std::vector<std::vector<std::uint8_t>> out;
  const auto index = feature == emu::feature::kRoot ? std::optional<std::uint8_t>(0) : d.device->feature_index(feature);
  if (!index) return out;
  for (const auto& r : d.device->requests()) {
    if (r.size() < 7 || r[2] != *index) continue;
    if (function && (r[3] >> 4) != *function) continue;
    out.emplace_back(r.begin() + 4, r.end());
  }
  return out;
}

// The first three parameters of each request, for compact expectations.
inline std::vector<std::array<std::uint8_t, 3>> sent3(const Direct& d, std::uint16_t feature,
                                                      std::optional<std::uint8_t> function = std::nullopt) {
  std::vector<std::array<std::uint8_t, 3>> out;
  for (const auto& p : sent(d, feature, function)) out.push_back({p[0], p[1], p[2]});
  return out;
}

inline hidpp::device::Device open(Direct& d) {
  auto device = d.run(open_device(d.rig.channel, 0xFF));
  if (!device) throw std::runtime_error("open failed: " + device.error().debug());
  return std::move(*device);
}

// The field `name` of `event`, as text.
inline std::string field(const log::Event& event, std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name != name) continue;
    return std::visit(
        [](const auto& v) -> std::string {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            return v;
          } else if constexpr (std::is_same_v<T, bool>) {
            return v ? "true" : "false";
          } else {
            return std::to_string(v);
          }
        },
        f.value);
  }
  return "<missing>";
}

// A fault answering a feature's function with a HID++ 2.0 error, `count`
// times.
inline void refuse(Direct& d, std::uint16_t feature, std::uint8_t function, std::uint8_t code, int count = 1) {
  emu::Fault f;
  f.kind = emu::Fault::Kind::ErrorV20;
  f.match = d.device->match(feature, function);
  f.code = code;
  f.count = count;
  d.device->add_fault(f);
}

inline DeviceError feature_error(DeviceOperation op, std::uint16_t feature, hidpp::v20::ErrorCode code) {
  return DeviceError::HidppFeature{op, feature, code};
}

}  // namespace quillfen::device::write::testing

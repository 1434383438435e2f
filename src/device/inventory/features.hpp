// The feature walk: what one HID++ 2.0 device offers (feature table,
// identity, name, kind, capabilities, battery source, event features). It
// never fails as a whole; a step that goes wrong leaves its part empty.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/inventory/lifecycle.hpp"
#include "hid/probe_cache.hpp"
#include "hidpp/channel.hpp"
#include "hidpp/device.hpp"

namespace quillfen::device::inventory::features {

inline constexpr std::string_view kTarget = "quillfen_device::inventory::features";

struct WalkResult {
  hid::probe_cache::ProbedFeatures probe;
  std::optional<hid::probe_cache::BatterySource> battery;
  hid::probe_cache::EventFeatureIndices events;
  // The walked table's feature ids in table order, when the device has a
  // table and it held together.
  std::optional<std::vector<std::uint16_t>> table_ids;
  friend bool operator==(const WalkResult&, const WalkResult&) = default;
};

struct WalkTimings {
  hidpp::device::EnumerationTimings enumeration = {};
  // A device walked less than this long ago is not walked again.
  std::chrono::system_clock::duration freshness = std::chrono::seconds(30);
};

// The serial text of a DeviceInformation field: NULs off both ends, then
// Unicode spaces; none when nothing is left.
std::optional<std::string> trimmed_serial(std::string_view field);

asio::awaitable<WalkResult> walk_features(std::shared_ptr<LifecycleObserver> observer,
                                          std::shared_ptr<hidpp::channel::HidppChannel> channel,
                                          std::uint8_t device_index, WalkTimings timings = {});

}  // namespace quillfen::device::inventory::features

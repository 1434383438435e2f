// HapticFeedback (0x19B0): preparing a mouse for haptic patterns and
// playing them through a process-wide cached target, so a play on a
// prepared mouse costs one request.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "core/hid/route.hpp"
#include "device/error.hpp"
#include "hidpp/feature.hpp"

namespace quillfen::device::write::haptic {

// The cached target; the channel is not kept open by it.
struct HapticTarget {
  std::weak_ptr<hidpp::channel::HidppChannel> channel;
  std::uint8_t device_index = 0;
  std::uint8_t feature_index = 0;
};

struct HapticHandle {
  hidpp::feature::FeatureHandle handle;
  explicit HapticHandle(hidpp::feature::FeatureHandle h) : handle(std::move(h)) {}
};

// Opens the device and looks 0x19B0 up.
asio::awaitable<std::expected<hidpp::feature::FeatureHandle, DeviceError>> resolve_feature(
    std::shared_ptr<hidpp::channel::HidppChannel> channel, std::uint8_t device_index);

void store_target_cache(const std::shared_ptr<hidpp::channel::HidppChannel>& channel, std::uint8_t device_index,
                        std::uint8_t feature_index);
void clear_target_cache();
// A copy of the cached target, if any.
std::optional<HapticTarget> cached_target();

// Resolves, caches the target and enables haptics when they are off or at
// intensity 0; true when it had to write.
asio::awaitable<std::expected<bool, DeviceError>> prepare(std::shared_ptr<hidpp::channel::HidppChannel> channel,
                                                          const core::hid::route::DeviceRoute& route);

asio::awaitable<std::expected<void, DeviceError>> play_pattern(std::shared_ptr<hidpp::channel::HidppChannel> channel,
                                                               const core::hid::route::DeviceRoute& route,
                                                               std::uint8_t pattern);

}  // namespace quillfen::device::write::haptic

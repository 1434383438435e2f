/*
 * Plays haptic patterns and remembers, process-wide, where the feature was last found, so that
 * repeated plays can skip opening the device and looking the feature up. prepare() fills this
 * cache and turns feedback on when needed; play_pattern() tries the cached target first and
 * otherwise resolves again, so it works without a prior prepare(). The mutex is held only while
 * the cache is read or changed, not across a co_await.
 */
#include "device/write/haptic.hpp"

#include <mutex>

#include "device/write/lookup.hpp"
#include "hidpp/feature/haptic_feedback.hpp"

namespace quillfen::device::write::haptic {

namespace hf = hidpp::feature::haptic_feedback;
using hidpp::feature::FeatureId;

namespace {

constexpr std::uint8_t kDefaultIntensity = 25;

// One slot for the whole process: storing a target for another device replaces the previous one.
struct Cache {
  std::mutex mutex;
  std::optional<HapticTarget> target;
};

Cache& cache() {
  static Cache c;
  return c;
}

DeviceError play_error(const hidpp::Error& e) {
  return map_hidpp_error(e, DeviceOperation::PlayHaptic, FeatureId::HapticFeedback);
}

}  // namespace

void store_target_cache(const std::shared_ptr<hidpp::channel::HidppChannel>& channel, std::uint8_t device_index,
                        std::uint8_t feature_index) {
  std::lock_guard lock(cache().mutex);
  // The target refers to the channel weakly, so the cache does not keep a dropped channel alive.
  cache().target = HapticTarget{channel, device_index, feature_index};
}

void clear_target_cache() {
  std::lock_guard lock(cache().mutex);
  cache().target.reset();
}

std::optional<HapticTarget> cached_target() {
  std::lock_guard lock(cache().mutex);
  return cache().target;
}

asio::awaitable<std::expected<hidpp::feature::FeatureHandle, DeviceError>> resolve_feature(
    std::shared_ptr<hidpp::channel::HidppChannel> channel, std::uint8_t device_index) {
  auto device = co_await open_device(std::move(channel), device_index);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto found = co_await lookup_feature<HapticHandle>(*device, FeatureId::HapticFeedback);
  if (!found) co_return std::unexpected(std::move(found.error()));
  co_return (*found)->handle;
}

asio::awaitable<std::expected<bool, DeviceError>> prepare(std::shared_ptr<hidpp::channel::HidppChannel> channel,
                                                          const core::hid::route::DeviceRoute& route) {
  const auto index = device_index(route);
  auto handle = co_await resolve_feature(channel, index);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  store_target_cache(channel, index, handle->feature_index);

  auto state = co_await hf::get_state(*handle);
  if (!state) {
    // The target was cached before the state was read, so a failure has to take it out again.
    clear_target_cache();
    co_return std::unexpected(play_error(state.error()));
  }
  if (state->enabled && state->intensity != 0) co_return false;
  // Feedback must not be enabled at intensity 0: disabled at 60 is written as on at 60, while
  // intensity 0 is written as on at 25. The result is true only when such a write was made.
  const std::uint8_t use = state->intensity == 0 ? kDefaultIntensity : state->intensity;
  auto enabled_now = co_await hf::set_state(*handle, {true, use});
  if (!enabled_now) {
    clear_target_cache();
    co_return std::unexpected(play_error(enabled_now.error()));
  }
  co_return true;
}

asio::awaitable<std::expected<void, DeviceError>> play_pattern(std::shared_ptr<hidpp::channel::HidppChannel> channel,
                                                               const core::hid::route::DeviceRoute& route,
                                                               std::uint8_t pattern) {
  const auto index = device_index(route);
  std::optional<hidpp::feature::FeatureHandle> cached;
  {
    std::lock_guard lock(cache().mutex);
    if (const auto& t = cache().target; t && t->device_index == index) {
      // A replaced channel no longer upgrades, or is not the route's now.
      if (auto live = t->channel.lock(); live && live == channel) {
        cached = hidpp::feature::FeatureHandle{std::move(live), t->device_index, t->feature_index};
      }
    }
  }
  if (cached) {
    if (co_await hf::play(*cached, pattern)) co_return std::expected<void, DeviceError>{};
    // A failed cached play is not returned as an error: the entry is dropped and the pattern is
    // tried once more through a fresh lookup.
    clear_target_cache();
  }
  auto handle = co_await resolve_feature(channel, index);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto played = co_await hf::play(*handle, pattern);
  if (!played) co_return std::unexpected(play_error(played.error()));
  // Stored only after the pattern has played, so a handle that failed here is not kept for the
  // next call.
  store_target_cache(channel, index, handle->feature_index);
  co_return std::expected<void, DeviceError>{};
}

}  // namespace quillfen::device::write::haptic

/*
 * Shows a static colour through the device's effect engine. It opens the feature, finds a static
 * effect in every cluster, reads the control bytes, takes software control and sets the colour
 * cluster by cluster. Everything up to reading the control bytes only queries and runs in guarded
 * steps; the writes after it are awaited directly, with liveness checks around them. If the
 * writing phase fails, the control bytes are written back, so they must be read before anything is
 * changed.
 */
#include "device/write/lighting/rgb.hpp"

#include <optional>

#include "device/write/lookup.hpp"
#include "hidpp/feature/rgb_effects.hpp"
#include "log/log.hpp"

namespace quillfen::device::write::lighting::rgb {

using hidpp::feature::FeatureId;

namespace {

namespace codec = hidpp::feature::rgb_effects;
using hidpp::feature::FeatureHandle;

// Filled by open_step and kept in apply_static_colour's frame, so the device and the feature
// handle last through all later phases.
struct Opened {
  std::optional<hidpp::device::Device> device;
  std::shared_ptr<RgbEffectsHandle> handle;
};

// `out` is written only once both the open and the lookup have worked, so a failed step leaves it
// empty. The caller owns it and has to keep it alive until the step ends.
asio::awaitable<LightingResult> open_step(ChannelPtr channel, std::uint8_t index, Opened* out) {
  auto device = co_await open_device(std::move(channel), index);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto found = co_await lookup_feature<RgbEffectsHandle>(*device, FeatureId::RgbEffects);
  if (!found) co_return std::unexpected(std::move(found.error()));
  out->device.emplace(std::move(*device));
  out->handle = std::move(*found);
  co_return LightingResult{};
}

// Turns a typed call into the void result that run_guarded expects, passing the answer out through
// `out`.
template <class T>
asio::awaitable<LightingResult> call_step(asio::awaitable<std::expected<T, hidpp::Error>> call, std::optional<T>* out) {
  auto reply = co_await std::move(call);
  if (!reply) co_return std::unexpected(rgb_error_to_device_error(reply.error()));
  out->emplace(std::move(*reply));
  co_return LightingResult{};
}

// One call as a guarded step; its answer, or the step's error.
template <class T>
asio::awaitable<std::expected<T, DeviceError>> guarded_call(const LightingWriteContext& context,
                                                            asio::awaitable<std::expected<T, hidpp::Error>> call) {
  // Dereferencing this at the end is valid because run_guarded succeeds only if call_step did, and
  // call_step succeeds only after filling it.
  std::optional<T> answer;
  auto done = co_await run_guarded(context, call_step(std::move(call), &answer));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*answer);
}

// Worded as an unsupported feature, not as a failure, so that run_chain goes on to the per-key
// paths.
DeviceError no_static_effect() { return feature_unsupported(FeatureId::RgbEffects); }

// Phase 2: the first static effect of every cluster, in cluster order.
asio::awaitable<std::expected<std::vector<StaticEffectTarget>, DeviceError>> find_targets(
    const LightingWriteContext& context, const FeatureHandle& handle) {
  auto info = co_await guarded_call(context, codec::get_cluster_count(handle));
  if (!info) co_return std::unexpected(std::move(info.error()));
  const std::uint8_t clusters = *info;
  std::vector<StaticEffectTarget> targets;
  targets.reserve(clusters);
  for (std::uint8_t c = 0; c < clusters; ++c) {
    auto cluster = co_await guarded_call(context, codec::get_effect_count(handle, c));
    if (!cluster) co_return std::unexpected(std::move(cluster.error()));
    const std::uint8_t effects = *cluster;
    std::optional<std::uint8_t> found;
    // Stops at the first match: if effect 1 of 3 is the static one, the target is effect 1 and
    // effect 2 is never asked about.
    for (std::uint8_t e = 0; e < effects && !found; ++e) {
      auto effect = co_await guarded_call(context, codec::get_effect_id(handle, c, e));
      if (!effect) co_return std::unexpected(std::move(effect.error()));
      if (*effect == kStaticEffect) found = e;
    }
    // One cluster that cannot show a static colour makes the feature unusable.
    if (!found) co_return std::unexpected(no_static_effect());
    targets.push_back({c, *found});
  }
  // Reached with an empty list only when the device reports zero clusters, where there is nothing
  // to colour.
  if (targets.empty()) co_return std::unexpected(no_static_effect());
  co_return targets;
}

// Phase 4: software control, then the static effect in every cluster.
asio::awaitable<LightingResult> apply_targets(const LightingWriteContext& context, const FeatureHandle& handle,
                                              const std::vector<StaticEffectTarget>& targets, std::uint8_t control1,
                                              std::uint8_t control2, Colour colour) {
  // Sets bit 0 and keeps the other bits as read: 0x04 becomes 0x05, and 0x05 stays as it is. The
  // second control byte goes back unchanged.
  auto taken = co_await codec::set_control_state(
      handle, static_cast<std::uint8_t>(control1 | 0x01), control2);
  if (!taken) co_return std::unexpected(rgb_error_to_device_error(taken.error()));
  for (const auto& t : targets) {
    // The writes do not go through run_guarded, so the deadline does not cut one short; it is
    // looked at between them. Once it has passed, the remaining clusters are left alone and the
    // caller restores control.
    if (auto dead = check_liveness(context)) co_return std::unexpected(std::move(*dead));
    auto set = co_await codec::set_effect_colour(handle, t.cluster, t.effect, colour.r, colour.g, colour.b);
    if (!set) co_return std::unexpected(rgb_error_to_device_error(set.error()));
  }
  // A deadline that passed during the last write still fails the phase.
  if (auto dead = check_liveness(context)) co_return std::unexpected(std::move(*dead));
  co_return LightingResult{};
}

// Writes back the control bytes as they were read. Runs past the deadline
// and after abandonment, but not once the device is out of reach.
asio::awaitable<LightingResult> restore_control(const LightingWriteContext& context, const FeatureHandle& handle,
                                                std::uint8_t control1, std::uint8_t control2) {
  if (context.gate.is_suspended() || !context.channel_cache.still_serves(context.routed)) {
    co_return std::unexpected(DeviceError(DeviceError::DeviceNotFound{}));
  }
  // Awaited directly, since run_guarded would refuse it after the very timeout that often leads
  // here.
  auto restored = co_await codec::set_control_state(handle, control1, control2);
  if (!restored) co_return std::unexpected(rgb_error_to_device_error(restored.error()));
  co_return LightingResult{};
}

}  // namespace

// `events` reads the member `handle`, not the moved-from `h`, so `handle` has to be initialised
// first.
RgbEffectsHandle::RgbEffectsHandle(hidpp::feature::FeatureHandle h)
    : handle(std::move(h)),
      events(hidpp::feature::rgb_effects::observe_rgb_effects(handle.channel, handle.device_index,
                                                              handle.feature_index)) {}

asio::awaitable<LightingResult> apply_static_colour(ChannelPtr channel, const LightingWriteContext& context,
                                                    std::uint8_t index, Colour colour) {
  Opened opened;
  auto open = co_await run_guarded(context, open_step(std::move(channel), index, &opened));
  if (!open) co_return open;
  // Refers into `opened`, which must therefore stay in place until the function returns.
  const FeatureHandle& handle = opened.handle->handle;

  auto targets = co_await find_targets(context, handle);
  if (!targets) co_return std::unexpected(std::move(targets.error()));

  // Failures up to this point return without restoring anything, because nothing on the device has
  // been changed yet.
  auto state = co_await guarded_call(context, codec::get_control_state(handle));
  if (!state) co_return std::unexpected(std::move(state.error()));
  const std::uint8_t control1 = state->control1;
  const std::uint8_t control2 = state->control2;

  auto applied = co_await apply_targets(context, handle, *targets, control1, control2, colour);
  // On success control is not given back: bit 0 stays set, and only the failure path below writes
  // the old bytes.
  if (applied) co_return applied;

  // Also runs when taking control was itself the call that failed, as an error such as a timeout
  // does not tell whether the device acted on the request.
  auto restored = co_await restore_control(context, handle, control1, control2);
  // With control restored the original error is returned, so an "unsupported" answer still lets
  // run_chain try the next path.
  if (restored) co_return applied;
  QF_WARN(kTarget, "RGB control restoration incomplete",
          {{"index", index}, {"error", applied.error().debug()}, {"restore_error", restored.error().debug()}});
  // The restore error replaces the first one, which then survives only in the log line above.
  co_return restored;
}

}  // namespace quillfen::device::write::lighting::rgb

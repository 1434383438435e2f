// ColorLedEffects (0x8070): the first path of the lighting chain.
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "device/write/lighting.hpp"
#include "device/write/lookup.hpp"
#include "hidpp/feature/color_led_effects.hpp"
#include "log/log.hpp"

namespace quillfen::device::write::lighting {

using hidpp::feature::FeatureId;

namespace {

// Older firmware takes at most this many zone writes.
constexpr std::uint8_t kLegacyZoneLimit = 4;

// Holds the feature's notification subscription while it lives.
struct ColorLedEffectsHandle {
  hidpp::feature::FeatureHandle handle;
  // Must stay declared after handle: members are initialised in declaration order, and this
  // initialiser reads handle because h has already been moved from by then.
  hidpp::feature::color_led_effects::ColorLedEffectsObservation events;
  explicit ColorLedEffectsHandle(hidpp::feature::FeatureHandle h)
      : handle(std::move(h)),
        events(hidpp::feature::color_led_effects::observe_color_led_effects(handle.channel, handle.device_index,
                                                                            handle.feature_index)) {}
};

// Paints the zones one after another and gives up at the first failed write; zones painted before
// it keep the new colour, as nothing here puts the old one back. A failed open, lookup or count
// query ends it before a zone is touched.
asio::awaitable<LightingResult> write_zones(ChannelPtr channel, std::uint8_t index, std::uint8_t r, std::uint8_t g,
                                            std::uint8_t b, std::chrono::milliseconds pause) {
  constexpr auto op = DeviceOperation::Lighting;
  auto device = co_await open_device(std::move(channel), index);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto found = co_await lookup_feature<ColorLedEffectsHandle>(*device, FeatureId::ColorLedEffects);
  if (!found) co_return std::unexpected(std::move(found.error()));
  // A reference into the object that found owns, so found has to stay in scope until the last zone
  // write.
  const auto& h = (*found)->handle;

  auto info = co_await hidpp::feature::color_led_effects::get_zone_count(h);
  if (!info) co_return std::unexpected(map_hidpp_error(info.error(), op, FeatureId::ColorLedEffects));
  const std::uint8_t zone_count = *info;
  // Ends up between 1 and 4: a count of 2 writes zones 0 and 1, a count of 12 writes zones 0 to 3,
  // and a count of 0 is not taken as nothing to do but also writes zones 0 to 3.
  std::uint8_t zones_to_write = zone_count;
  if (zone_count == 0) {
    QF_DEBUG(kTarget, "0x8070 reported zero zones; applying legacy 4-zone fallback", {{"index", index}});
    zones_to_write = kLegacyZoneLimit;
  } else if (zone_count > kLegacyZoneLimit) {
    QF_DEBUG(kTarget, "0x8070 zone count capped to legacy write limit",
             {{"index", index}, {"zone_count", zone_count}, {"capped_zone_count", kLegacyZoneLimit}});
    zones_to_write = kLegacyZoneLimit;
  }

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint8_t zone = 0; zone < zones_to_write; ++zone) {
    auto written = co_await hidpp::feature::color_led_effects::set_zone_colour(h, zone, r, g, b);
    if (!written) co_return std::unexpected(map_hidpp_error(written.error(), op, FeatureId::ColorLedEffects));
    // One timer serves the whole loop, given a new expiry before each wait. The pause also follows
    // the last zone, so four zones take at least four pauses.
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
  QF_DEBUG(kTarget, "set keyboard colour via typed 0x8070",
           {{"index", index}, {"zone_count", zone_count}, {"zones_to_write", zones_to_write}, {"r", r}, {"g", g},
            {"b", b}});
  co_return LightingResult{};
}

}  // namespace

asio::awaitable<LightingResult> apply_color_led_zones(ChannelPtr channel, std::uint8_t index, std::uint8_t r,
                                                      std::uint8_t g, std::uint8_t b,
                                                      const LightingWriteContext& context) {
  // asio awaitables are lazy, so building this argument sends nothing; the zone writes start only
  // once the awaitable is run.
  co_return co_await run_guarded(context, write_zones(std::move(channel), index, r, g, b, context.timings.zone_pause));
}

}  // namespace quillfen::device::write::lighting

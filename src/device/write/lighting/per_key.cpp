// Per-key lighting: typed PerKeyLighting2 (0x8081) requests, and raw
// PerKeyLighting (0x8080) reports, the last two paths of the chain.
#include <fmt/format.h>

#include "device/write/lighting.hpp"
#include "device/write/lookup.hpp"
#include "hidpp/channel.hpp"
#include "hidpp/feature/per_key_lighting.hpp"
#include "log/log.hpp"

namespace quillfen::device::write::lighting {

using hidpp::feature::FeatureId;

namespace {

namespace pk = hidpp::feature::per_key_lighting;

// A wrapper type of its own for lookup_feature. Unlike HiResWheelHandle it holds no notification
// subscription, only the handle.
struct PerKeyLighting2Handle {
  hidpp::feature::FeatureHandle handle;
  explicit PerKeyLighting2Handle(hidpp::feature::FeatureHandle h) : handle(std::move(h)) {}
};

// Asks the device which zones it has, colours them group by group and then ends the frame. An
// error part way returns at once, with the earlier groups already sent and the frame not ended.
asio::awaitable<LightingResult> write_typed(ChannelPtr channel, std::uint8_t index, std::uint8_t r, std::uint8_t g,
                                            std::uint8_t b) {
  constexpr auto op = DeviceOperation::Lighting;
  auto device = co_await open_device(std::move(channel), index);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto found = co_await lookup_feature<PerKeyLighting2Handle>(*device, FeatureId::PerKeyLighting2);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const auto& h = (*found)->handle;

  // Filled from every presence page before the first write, so a failed page read leaves the
  // colours untouched.
  std::vector<std::uint8_t> zones;
  for (std::uint8_t page = 0; page < pk::kPresencePages; ++page) {
    auto bitmap = co_await pk::get_presence_page(h, page);
    if (!bitmap) co_return std::unexpected(map_hidpp_error(bitmap.error(), op, FeatureId::PerKeyLighting2));
    pk::append_present_zones(page, *bitmap, zones);
  }
  // Without this check an empty list would skip the loop, end a frame that sets nothing and report
  // success. Answering "unsupported" instead lets run_chain go on to the raw path.
  if (zones.empty()) {
    QF_DEBUG(kTarget, "0x8081 reported no present zones", {{"index", index}});
    co_return std::unexpected(feature_unsupported(FeatureId::PerKeyLighting2));
  }

  // `first` advances by kZonesPerWrite, so one zone more than that number takes two requests,
  // starting at 0 and at kZonesPerWrite.
  for (std::size_t first = 0; first < zones.size(); first += pk::kZonesPerWrite) {
    const auto group = std::span<const std::uint8_t>(zones).subspan(first);
    auto set = co_await pk::set_zones_colour(h, r, g, b, group);
    if (!set) co_return std::unexpected(map_hidpp_error(set.error(), op, FeatureId::PerKeyLighting2));
  }
  // Sent once, after the last group. The path succeeds only if this request does too.
  auto end = co_await pk::end_frame(h);
  if (!end) co_return std::unexpected(map_hidpp_error(end.error(), op, FeatureId::PerKeyLighting2));

  QF_DEBUG(kTarget, "set keyboard colour via typed 0x8081",
           {{"index", index}, {"zone_count", zones.size()}, {"r", r}, {"g", g}, {"b", b}});
  co_return LightingResult{};
}

// Sends prebuilt reports straight through the channel. The only check on each one is that it was
// written in full; no answer from the device is examined here, unlike in write_typed.
asio::awaitable<LightingResult> write_raw(ChannelPtr channel, std::uint8_t index, std::uint8_t r, std::uint8_t g,
                                          std::uint8_t b) {
  auto device = co_await open_device(std::move(channel), index);
  if (!device) co_return std::unexpected(std::move(device.error()));
  // Only the index is needed, to build the reports: no handle is kept.
  auto found = co_await ask_feature_index(*device, FeatureId::PerKeyLighting);
  // Two levels of failure: an error means the question itself failed, while a good answer holding
  // no index means the device lacks the feature.
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(feature_unsupported(FeatureId::PerKeyLighting));
  const std::uint8_t feature_index = **found;

  const auto& ch = device->channel();
  for (auto& report : pk::raw_colour_reports(index, feature_index, r, g, b)) {
    // The length is taken before the report is moved into the write, as the vector cannot be
    // relied on afterwards.
    const std::size_t len = report.size();
    auto written = co_await ch->write_raw_report(std::move(report));
    if (!written) {
      // A timeout becomes the same error that a missed lighting deadline gives, so the requester
      // sees one kind of timeout whichever limit was hit first.
      if (written.error().kind() == hidpp::channel::Error::Kind::Timeout) {
        co_return std::unexpected(DeviceError(DeviceError::RequestTimedOut{DeviceOperation::Lighting}));
      }
      co_return std::unexpected(DeviceError(DeviceError::Hidpp{written.error().debug()}));
    }
    // A short write, say 32 of 64 bytes, ends the path with an error, and the reports after it,
    // the final commit among them, are not sent.
    if (*written < len) {
      co_return std::unexpected(
          DeviceError(DeviceError::Hidpp{fmt::format("raw lighting report wrote {} of {} bytes", *written, len)}));
    }
  }
  QF_DEBUG(kTarget, "set keyboard colour via 0x8080",
           {{"device_index", index}, {"feature_index", feature_index}, {"r", r}, {"g", g}, {"b", b}});
  co_return LightingResult{};
}

}  // namespace

void append_present_zones(std::uint8_t page, std::span<const std::uint8_t> bitmap, std::vector<std::uint8_t>& out) {
  pk::append_present_zones(page, bitmap, out);
}

// Uses the same builder as write_raw, so the reports returned here are the ones that path sends.
std::vector<std::vector<std::uint8_t>> per_key_raw_reports(std::uint8_t index, std::uint8_t feature_index,
                                                           Colour colour) {
  return pk::raw_colour_reports(index, feature_index, colour.r, colour.g, colour.b);
}

// The whole typed write is a single guarded step: liveness is checked before its first request and
// after its last, not between them. Everything in it, from opening the device to ending the frame,
// races the remaining budget.
asio::awaitable<LightingResult> apply_per_key_typed(ChannelPtr channel, std::uint8_t index, std::uint8_t r,
                                                    std::uint8_t g, std::uint8_t b,
                                                    const LightingWriteContext& context) {
  co_return co_await run_guarded(context, write_typed(std::move(channel), index, r, g, b));
}

// Guarded as one step like the typed path, with whatever budget the earlier paths left over.
asio::awaitable<LightingResult> apply_per_key_raw(ChannelPtr channel, std::uint8_t index, std::uint8_t r,
                                                  std::uint8_t g, std::uint8_t b,
                                                  const LightingWriteContext& context) {
  co_return co_await run_guarded(context, write_raw(std::move(channel), index, r, g, b));
}

}  // namespace quillfen::device::write::lighting

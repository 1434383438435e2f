// Per-key lighting: typed PerKeyLighting2 (0x8081) requests, and raw
// PerKeyLighting (0x8080) reports, the last two paths of the chain.
#include <fmt/format.h>

#include "device/write/lighting.hpp"
#include "device/write/lookup.hpp"
#include "hidpp/channel.hpp"
#include "log/log.hpp"

namespace quillfen::device::write::lighting {

namespace {

constexpr std::uint8_t kPageFirstId[3] = {0, 112, 224};
constexpr std::size_t kBitmapLen = 14;
constexpr std::size_t kGroupLen = 13;

// 0x8080 key table 0x00..0xE8, 14 slots to a colour report.
constexpr unsigned kKeyCount = 0xE9;
constexpr std::size_t kSlotsPerReport = 14;
constexpr std::size_t kColourReportLen = 64;
constexpr std::size_t kCommitLen = 20;
// Function 3 and 5 with software id 0xA, whatever the channel leases.
constexpr std::uint8_t kColourFunction = 0x3A;
constexpr std::uint8_t kCommitFunction = 0x5A;

struct PerKeyLighting2Handle {
  hidpp::feature::FeatureHandle handle;
  explicit PerKeyLighting2Handle(hidpp::feature::FeatureHandle h) : handle(std::move(h)) {}
};

asio::awaitable<LightingResult> write_typed(ChannelPtr channel, std::uint8_t index, std::uint8_t r, std::uint8_t g,
                                            std::uint8_t b) {
  constexpr auto op = DeviceOperation::Lighting;
  auto device = co_await open_device(std::move(channel), index);
  if (!device) co_return std::unexpected(std::move(device.error()));
  auto found = co_await lookup_feature<PerKeyLighting2Handle>(*device, kPerKeyLighting2);
  if (!found) co_return std::unexpected(std::move(found.error()));
  const auto& h = (*found)->handle;

  std::vector<std::uint8_t> zones;
  for (std::uint8_t page = 0; page < 3; ++page) {
    auto info = co_await h.call(0, {0x00, page, 0x00});
    if (!info) co_return std::unexpected(map_hidpp_error(info.error(), op, kPerKeyLighting2));
    std::uint8_t bitmap[kBitmapLen];
    for (std::size_t i = 0; i < kBitmapLen; ++i) bitmap[i] = info->param(2 + i);
    append_present_zones(page, bitmap, zones);
  }
  if (zones.empty()) {
    QF_DEBUG(kTarget, "0x8081 reported no present zones", {{"index", index}});
    co_return std::unexpected(DeviceError(DeviceError::FeatureUnsupported{kPerKeyLighting2}));
  }

  for (std::size_t first = 0; first < zones.size(); first += kGroupLen) {
    std::array<std::uint8_t, 16> params{r, g, b};
    for (std::size_t i = 0; i < kGroupLen && first + i < zones.size(); ++i) params[3 + i] = zones[first + i];
    auto set = co_await h.call_long(6, params);
    if (!set) co_return std::unexpected(map_hidpp_error(set.error(), op, kPerKeyLighting2));
  }
  auto end = co_await h.call_long(7, {});
  if (!end) co_return std::unexpected(map_hidpp_error(end.error(), op, kPerKeyLighting2));

  QF_DEBUG(kTarget, "set keyboard colour via typed 0x8081",
           {{"index", index}, {"zone_count", zones.size()}, {"r", r}, {"g", g}, {"b", b}});
  co_return LightingResult{};
}

asio::awaitable<LightingResult> write_raw(ChannelPtr channel, std::uint8_t index, std::uint8_t r, std::uint8_t g,
                                          std::uint8_t b) {
  auto device = co_await open_device(std::move(channel), index);
  if (!device) co_return std::unexpected(std::move(device.error()));
  // Only the index is needed, to build the reports: no handle is kept.
  auto found = co_await ask_feature_index(*device, kPerKeyLighting);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::unexpected(DeviceError(DeviceError::FeatureUnsupported{kPerKeyLighting}));
  const std::uint8_t feature_index = **found;

  const auto& ch = device->channel();
  for (auto& report : per_key_raw_reports(index, feature_index, Colour{r, g, b})) {
    const std::size_t len = report.size();
    auto written = co_await ch->write_raw_report(std::move(report));
    if (!written) {
      if (written.error().kind() == hidpp::channel::Error::Kind::Timeout) {
        co_return std::unexpected(DeviceError(DeviceError::RequestTimedOut{DeviceOperation::Lighting}));
      }
      co_return std::unexpected(DeviceError(DeviceError::Hidpp{written.error().debug()}));
    }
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
  const unsigned first = page < 3 ? kPageFirstId[page] : 0;
  for (std::size_t i = 0; i < bitmap.size() && i < kBitmapLen; ++i) {
    for (unsigned k = 0; k < 8; ++k) {
      if ((bitmap[i] >> k & 1u) == 0) continue;
      const unsigned id = first + 8 * static_cast<unsigned>(i) + k;
      if (id >= 1 && id <= 254) out.push_back(static_cast<std::uint8_t>(id));
    }
  }
}

std::vector<std::vector<std::uint8_t>> per_key_raw_reports(std::uint8_t index, std::uint8_t feature_index,
                                                           Colour colour) {
  std::vector<std::vector<std::uint8_t>> out;
  for (unsigned first = 0; first < kKeyCount; first += kSlotsPerReport) {
    std::vector<std::uint8_t> report(kColourReportLen, 0x00);
    report[0] = 0x12;
    report[1] = index;
    report[2] = feature_index;
    report[3] = kColourFunction;
    report[5] = 0x01;
    report[7] = static_cast<std::uint8_t>(kSlotsPerReport);
    for (unsigned s = 0; s < kSlotsPerReport && first + s < kKeyCount; ++s) {
      report[8 + 4 * s] = static_cast<std::uint8_t>(first + s);
      report[9 + 4 * s] = colour.r;
      report[10 + 4 * s] = colour.g;
      report[11 + 4 * s] = colour.b;
    }
    out.push_back(std::move(report));
  }
  std::vector<std::uint8_t> commit(kCommitLen, 0x00);
  commit[0] = 0x11;
  commit[1] = index;
  commit[2] = feature_index;
  commit[3] = kCommitFunction;
  out.push_back(std::move(commit));
  return out;
}

asio::awaitable<LightingResult> apply_per_key_typed(ChannelPtr channel, std::uint8_t index, std::uint8_t r,
                                                    std::uint8_t g, std::uint8_t b,
                                                    const LightingWriteContext& context) {
  co_return co_await run_guarded(context, write_typed(std::move(channel), index, r, g, b));
}

asio::awaitable<LightingResult> apply_per_key_raw(ChannelPtr channel, std::uint8_t index, std::uint8_t r,
                                                  std::uint8_t g, std::uint8_t b,
                                                  const LightingWriteContext& context) {
  co_return co_await run_guarded(context, write_raw(std::move(channel), index, r, g, b));
}

}  // namespace quillfen::device::write::lighting

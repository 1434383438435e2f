#include "device/inventory/mappings.hpp"

#include <array>
#include <utility>

#include "hidpp/feature.hpp"
#include "hidpp/feature/unified_battery.hpp"

namespace quillfen::device::inventory::mappings {

namespace {

struct CurvePoint {
  std::uint16_t millivolts;
  std::uint8_t percent;
};

// Descending.
constexpr std::array<CurvePoint, 13> kCurve{{{4186, 100},
                                             {4067, 90},
                                             {3989, 80},
                                             {3922, 70},
                                             {3859, 60},
                                             {3811, 50},
                                             {3778, 40},
                                             {3751, 30},
                                             {3717, 20},
                                             {3671, 10},
                                             {3646, 5},
                                             {3579, 2},
                                             {3500, 0}}};

bool charging(ChargingStatus s) noexcept { return s == ChargingStatus::Charging || s == ChargingStatus::ChargingSlow; }

std::optional<BatteryInfo> decode_unified(const hidpp::v20::Reply& r) {
  auto status = hidpp::feature::unified_battery::parse_status(0, r.param(0), r.param(1), r.param(2));
  if (!status) return std::nullopt;
  BatteryLevel level = BatteryLevel::Critical;
  switch (status->level) {
    case 0x01: level = BatteryLevel::Critical; break;
    case 0x02: level = BatteryLevel::Low; break;
    case 0x04: level = BatteryLevel::Good; break;
    default: level = BatteryLevel::Full; break;
  }
  constexpr std::array<ChargingStatus, 8> kStatus{ChargingStatus::Discharging,  ChargingStatus::Charging,
                                                  ChargingStatus::Charging,     ChargingStatus::Full,
                                                  ChargingStatus::ChargingSlow, ChargingStatus::Error,
                                                  ChargingStatus::Error,        ChargingStatus::Error};
  return BatteryInfo{status->state_of_charge, level, kStatus[status->charging_status]};
}

std::optional<BatteryInfo> decode_legacy(const hidpp::v20::Reply& r) {
  const std::uint8_t status = r.param(2);
  if (status > 7) return std::nullopt;
  constexpr std::array<ChargingStatus, 8> kStatus{ChargingStatus::Discharging,  ChargingStatus::Charging,
                                                  ChargingStatus::Charging,     ChargingStatus::Full,
                                                  ChargingStatus::ChargingSlow, ChargingStatus::Error,
                                                  ChargingStatus::Error,        ChargingStatus::Unknown};
  return BatteryInfo{r.param(0), level_from_percent(r.param(0)), kStatus[status]};
}

std::uint16_t millivolts(const hidpp::v20::Reply& r) {
  return static_cast<std::uint16_t>(r.param(0) << 8 | r.param(1));
}

BatteryInfo decode_voltage(const hidpp::v20::Reply& r) {
  const std::uint8_t flags = r.param(2);
  const std::uint8_t percent = voltage_to_percent(millivolts(r));
  const BatteryLevel level = (flags & 0x20) ? BatteryLevel::Critical : level_from_percent(percent);
  ChargingStatus status = ChargingStatus::Discharging;
  if (flags & 0x80) {
    switch (flags & 0x03) {
      case 0:
        status = ((flags & 0x10) && !(flags & 0x08)) ? ChargingStatus::ChargingSlow : ChargingStatus::Charging;
        break;
      case 2: status = ChargingStatus::Error; break;
      default: status = ChargingStatus::Full; break;
    }
  }
  return BatteryInfo{percent, level, status};
}

std::optional<BatteryInfo> decode_adc(const hidpp::v20::Reply& r) {
  ChargingStatus status;
  switch (r.param(2)) {
    case 1: status = ChargingStatus::Discharging; break;
    case 3: status = ChargingStatus::Charging; break;
    case 7: status = ChargingStatus::Full; break;
    default: return std::nullopt;
  }
  const std::uint8_t percent = voltage_to_percent(millivolts(r));
  return BatteryInfo{percent, level_from_percent(percent), status};
}

}  // namespace

std::uint8_t voltage_to_percent(std::uint16_t mv) noexcept {
  if (mv > 4185) return 100;
  if (mv < 3500) return 0;
  // The lower point is the greatest point not above the voltage.
  for (std::size_t i = 1; i < kCurve.size(); ++i) {
    const CurvePoint lower = kCurve[i];
    const CurvePoint upper = kCurve[i - 1];
    if (mv < lower.millivolts) continue;
    const unsigned span = upper.millivolts - lower.millivolts;
    const unsigned rise = upper.percent - lower.percent;
    const unsigned value = ((mv - lower.millivolts) * rise + span / 2) / span + lower.percent;
    return static_cast<std::uint8_t>(value);
  }
  return 0;
}

BatteryLevel level_from_percent(std::uint8_t percent) noexcept {
  if (percent >= 90) return BatteryLevel::Full;
  if (percent >= 50) return BatteryLevel::Good;
  if (percent >= 20) return BatteryLevel::Low;
  return BatteryLevel::Critical;
}

asio::awaitable<BatteryReading> read_battery(const CachedProbe* cached,
                                             std::shared_ptr<hidpp::channel::HidppChannel> channel,
                                             std::uint8_t device_index, BatterySource::Kind kind,
                                             std::uint8_t feature_index) {
  using Kind = BatterySource::Kind;
  const std::optional<BatteryInfo> cached_battery = cached ? cached->probe.battery : std::nullopt;
  const BatteryReading fallback{cached_battery, cached ? cached->probe.battery_pending : false};

  // Held for the read: the device may answer with a status event as well.
  std::optional<hidpp::feature::unified_battery::UnifiedBatteryObservation> subscription;
  if (kind == Kind::Unified)
    subscription.emplace(hidpp::feature::unified_battery::observe_unified_battery(channel, device_index, feature_index));

  const hidpp::feature::FeatureHandle handle{std::move(channel), device_index, feature_index};
  const std::uint8_t function = kind == Kind::Unified ? 1 : 0;
  auto reply = co_await handle.call(function, {0, 0, 0});

  if (kind == Kind::Adc) {
    const bool not_ready = reply ? (reply->param(2) & 0x01) == 0
                                 : reply.error().code() == hidpp::v20::ErrorCode::LogitechInternal;
    if (not_ready) co_return BatteryReading{std::nullopt, true};
  }
  if (!reply) co_return fallback;

  std::optional<BatteryInfo> live;
  switch (kind) {
    case Kind::Unified: live = decode_unified(*reply); break;
    case Kind::Legacy: live = decode_legacy(*reply); break;
    case Kind::Voltage: live = decode_voltage(*reply); break;
    case Kind::Adc: live = decode_adc(*reply); break;
  }
  if (!live) co_return fallback;

  if (charging(live->status)) {
    switch (kind) {
      case Kind::Unified: break;
      case Kind::Legacy:
        if (live->percentage == 0 && cached_battery && cached_battery->percentage != 0) {
          live->percentage = cached_battery->percentage;
          live->level = cached_battery->level;
        }
        break;
      case Kind::Voltage:
      case Kind::Adc:
        // A voltage read while charging says little about the charge.
        if (cached_battery) {
          live->percentage = cached_battery->percentage;
          live->level = cached_battery->level;
        } else {
          live->percentage = 0;
          live->level = BatteryLevel::Unknown;
        }
        break;
    }
  }
  co_return BatteryReading{live, false};
}

}  // namespace quillfen::device::inventory::mappings

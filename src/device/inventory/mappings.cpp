/*
 * Reads a device's battery through one of four HID++ features and turns the answer into a common
 * percentage, level and charging status. `read_battery` has `read_live` query and decode the
 * feature, then settles the result against the cached probe, which stands in when the read fails
 * or when a charging device gives an unusable percentage. The voltage and ADC features report only
 * millivolts, so their percentage comes from interpolating a discharge curve.
 */
#include "device/inventory/mappings.hpp"

#include <array>
#include <utility>

#include "hidpp/feature.hpp"
#include "hidpp/feature/adc_measurement.hpp"
#include "hidpp/feature/battery_status.hpp"
#include "hidpp/feature/battery_voltage.hpp"
#include "hidpp/feature/unified_battery.hpp"

namespace quillfen::device::inventory::mappings {

namespace {

using hid::probe_cache::BatteryInfo;
using hid::probe_cache::BatteryLevel;
using hid::probe_cache::BatterySource;
using hid::probe_cache::ChargingStatus;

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

// Full and Error do not count as charging, so `read_battery` keeps the live percentage for them.
bool charging(ChargingStatus s) noexcept { return s == ChargingStatus::Charging || s == ChargingStatus::ChargingSlow; }

namespace adc = hidpp::feature::adc_measurement;
namespace legacy = hidpp::feature::battery_status;
namespace unified = hidpp::feature::unified_battery;
namespace voltage = hidpp::feature::battery_voltage;

// The level comes from the device's own level field, not from the percentage as in the other
// decoders. Any value but 0x01, 0x02 and 0x04 gives Full.
BatteryInfo decode_unified(const unified::UnifiedBatteryStatus& status) {
  BatteryLevel level = BatteryLevel::Critical;
  switch (status.level) {
    case 0x01: level = BatteryLevel::Critical; break;
    case 0x02: level = BatteryLevel::Low; break;
    case 0x04: level = BatteryLevel::Good; break;
    default: level = BatteryLevel::Full; break;
  }
  constexpr std::array<ChargingStatus, 8> kStatus{ChargingStatus::Discharging,  ChargingStatus::Charging,
                                                  ChargingStatus::Charging,     ChargingStatus::Full,
                                                  ChargingStatus::ChargingSlow, ChargingStatus::Error,
                                                  ChargingStatus::Error,        ChargingStatus::Error};
  return BatteryInfo{status.state_of_charge, level, kStatus[status.charging_status]};
}

std::optional<BatteryInfo> decode_legacy(const legacy::BatteryStatus& r) {
  const std::uint8_t status = r.status;
  // Keeps the table index below within its eight entries; a higher status makes the whole reading
  // undecoded, so the cached battery is used.
  if (status > 7) return std::nullopt;
  constexpr std::array<ChargingStatus, 8> kStatus{ChargingStatus::Discharging,  ChargingStatus::Charging,
                                                  ChargingStatus::Charging,     ChargingStatus::Full,
                                                  ChargingStatus::ChargingSlow, ChargingStatus::Error,
                                                  ChargingStatus::Error,        ChargingStatus::Unknown};
  return BatteryInfo{r.percentage, level_from_percent(r.percentage), kStatus[status]};
}

BatteryInfo decode_voltage(const voltage::BatteryVoltage& r) {
  const std::uint8_t flags = r.flags;
  const std::uint8_t percent = voltage_to_percent(r.millivolts);
  // Flag 0x20 forces Critical whatever the voltage says; the percentage still follows the curve.
  const BatteryLevel level = (flags & 0x20) ? BatteryLevel::Critical : level_from_percent(percent);
  ChargingStatus status = ChargingStatus::Discharging;
  // The low bits count only when 0x80 is set. So 0x02 alone is Discharging, 0x82 is Error, 0x81 is
  // Full, 0x90 is ChargingSlow, and 0x98 is Charging because 0x08 cancels the slow flag.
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

std::optional<BatteryInfo> decode_adc(const adc::AdcMeasurement& r) {
  ChargingStatus status;
  // The whole value must match, not single bits: 5 has the ready bit set but decodes to nothing.
  switch (r.flags) {
    case 1: status = ChargingStatus::Discharging; break;
    case 3: status = ChargingStatus::Charging; break;
    case 7: status = ChargingStatus::Full; break;
    default: return std::nullopt;
  }
  const std::uint8_t percent = voltage_to_percent(r.millivolts);
  return BatteryInfo{percent, level_from_percent(percent), status};
}

struct LiveReading {
  std::optional<BatteryInfo> battery;  // none when the read failed or did not decode
  bool adc_not_ready = false;
};

asio::awaitable<LiveReading> read_live(hidpp::feature::FeatureHandle handle, BatterySource::Kind kind) {
  using Kind = BatterySource::Kind;
  switch (kind) {
    case Kind::Unified: {
      auto status = co_await unified::get_status(std::move(handle));
      if (!status) co_return LiveReading{};
      co_return LiveReading{decode_unified(*status)};
    }
    case Kind::Legacy: {
      auto status = co_await legacy::get_status(std::move(handle));
      if (!status) co_return LiveReading{};
      co_return LiveReading{decode_legacy(*status)};
    }
    case Kind::Voltage: {
      auto reading = co_await voltage::get_voltage(std::move(handle));
      if (!reading) co_return LiveReading{};
      co_return LiveReading{decode_voltage(*reading)};
    }
    case Kind::Adc: {
      auto reading = co_await adc::get_measurement(std::move(handle));
      // Not ready is kept apart from a failed read: either the ready bit is clear in a good
      // answer, or the device returns this one error code. Other errors end as an empty reading,
      // for which the caller falls back to the cache.
      const bool not_ready = reading ? (reading->flags & 0x01) == 0
                                     : reading.error().code() == hidpp::v20::ErrorCode::LogitechInternal;
      if (not_ready) co_return LiveReading{std::nullopt, true};
      if (!reading) co_return LiveReading{};
      co_return LiveReading{decode_adc(*reading)};
    }
  }
  co_return LiveReading{};
}

}  // namespace

// Interpolates between the two curve points around the voltage, adding half the span to round to
// nearest. For 3800 mV the points are 3778 (40) and 3811 (50): (22 * 10 + 16) / 33 = 7, so the
// result is 47. The walk relies on the curve being in descending order.
std::uint8_t voltage_to_percent(std::uint16_t mv) noexcept {
  if (mv > 4185) return 100;
  if (mv < 3500) return 0;
  // The lower point is the greatest point not above the voltage.
  for (std::size_t i = 1; i < kCurve.size(); ++i) {
    const CurvePoint lower = kCurve[i];
    const CurvePoint upper = kCurve[i - 1];
    // The first point not above the voltage ends the search, so `upper` is above it and the
    // unsigned subtractions cannot wrap.
    if (mv < lower.millivolts) continue;
    const unsigned span = upper.millivolts - lower.millivolts;
    const unsigned rise = upper.percent - lower.percent;
    const unsigned value = ((mv - lower.millivolts) * rise + span / 2) / span + lower.percent;
    return static_cast<std::uint8_t>(value);
  }
  return 0;
}

// The bounds are inclusive: 90 is Full and 89 Good, 50 is Good and 49 Low, 20 is Low and 19
// Critical.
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
  // Everything needed from `cached` is copied before the first `co_await`, so the entry may change
  // while the read waits. A null `cached` gives a fallback with no battery and nothing pending.
  const std::optional<BatteryInfo> cached_battery = cached ? cached->probe.battery : std::nullopt;
  const BatteryReading fallback{cached_battery, cached ? cached->probe.battery_pending : false};

  // Held for the read: the device may answer with a status event as well.
  std::optional<hidpp::feature::unified_battery::UnifiedBatteryObservation> subscription;
  // Must come before the handle is built, which moves `channel` away.
  if (kind == Kind::Unified)
    subscription.emplace(hidpp::feature::unified_battery::observe_unified_battery(channel, device_index, feature_index));

  const hidpp::feature::FeatureHandle handle{std::move(channel), device_index, feature_index};
  auto reading = co_await read_live(handle, kind);
  // A measurement that is not ready drops the cached battery too and reports the battery as
  // pending.
  if (reading.adc_not_ready) co_return BatteryReading{std::nullopt, true};
  std::optional<BatteryInfo> live = std::move(reading.battery);
  // A failed or undecodable read returns the cached battery together with its pending flag.
  if (!live) co_return fallback;

  if (charging(live->status)) {
    switch (kind) {
      case Kind::Unified: break;
      case Kind::Legacy:
        // A charging device that reports 0 percent keeps its last non-zero reading: 0 with 60
        // cached gives 60 and the cached level, while the status stays live.
        if (live->percentage == 0 && cached_battery && cached_battery->percentage != 0) {
          live->percentage = cached_battery->percentage;
          live->level = cached_battery->level;
        }
        break;
      case Kind::Voltage:
      case Kind::Adc:
        // A voltage read while charging says little about the charge.
        if (cached_battery) {
          // Only the status is taken from the live reading. At 4150 mV the curve would give 97
          // percent; with 40 cached, 40 is returned as charging. Level and percentage are copied
          // together so that they agree.
          live->percentage = cached_battery->percentage;
          live->level = cached_battery->level;
        } else {
          // With nothing cached, the Unknown level tells this 0 from a battery that is really
          // empty.
          live->percentage = 0;
          live->level = BatteryLevel::Unknown;
        }
        break;
    }
  }
  co_return BatteryReading{live, false};
}

}  // namespace quillfen::device::inventory::mappings

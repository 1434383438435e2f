/*
 * Asks one device for its feature table and derives from it the capabilities, the battery source,
 * the event indices and the identity. walk_features opens the device, checks the table for
 * contradictions, and then reads the wheel, gestures, controls, device information and name in
 * turn. Failing to open the device or to get a sound table ends the walk with an empty result,
 * while a later failing read costs only its own part. Failed control or identity reads are
 * flagged, so that the caller can fill the gaps from an earlier probe.
 */
#include "device/inventory/features.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include "core/text.hpp"
#include "hidpp/feature.hpp"
#include "hidpp/feature/device_information.hpp"
#include "hidpp/feature/device_type_and_name.hpp"
#include "hidpp/feature/feature_set.hpp"
#include "hidpp/feature/gestures.hpp"
#include "hidpp/feature/hires_wheel.hpp"
#include "hidpp/feature/objects.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "hidpp/receiver/device_kind.hpp"
#include "log/log.hpp"

namespace quillfen::device::inventory::features {

namespace {

using core::config::Capabilities;
using core::config::DeviceKind;
using core::config::DeviceModelInfo;
using hid::probe_cache::BatterySource;
using hid::probe_cache::ProbedFeatures;
using hidpp::device::FeatureTableEntry;
using hidpp::feature::FeatureId;
using hidpp::feature::FeatureHandle;
using hidpp::feature::PlainFeature;

// Bounds the paging through the gesture list, so a device that never sends an end marker cannot
// hold the walk forever.
constexpr unsigned kGestureOffsetLimit = 1024;
constexpr int kWalksPerProbe = 2;

// Feature indices start at 1 because index 0 is the Root feature, which the table does not hold.
// The entry at position 2 thus has index 3.
std::optional<std::uint8_t> index_of(const std::vector<FeatureTableEntry>& table, FeatureId id) {
  for (std::size_t i = 0; i < table.size(); ++i)
    if (table[i].id == hidpp::feature::to_u16(id)) return static_cast<std::uint8_t>(i + 1);
  return std::nullopt;
}

bool has_any(const std::vector<FeatureTableEntry>& table, std::initializer_list<FeatureId> ids) {
  return std::any_of(table.begin(), table.end(), [&](const FeatureTableEntry& e) {
    return std::find(ids.begin(), ids.end(), static_cast<FeatureId>(e.id)) != ids.end();
  });
}

// The array order is the preference: a device listing both UnifiedBattery and BatteryVoltage is
// read through UnifiedBattery.
std::optional<BatterySource> choose_battery(const std::vector<FeatureTableEntry>& table) {
  using Kind = BatterySource::Kind;
  const std::pair<FeatureId, Kind> order[] = {{FeatureId::UnifiedBattery, Kind::Unified},
                                              {FeatureId::BatteryStatus, Kind::Legacy},
                                              {FeatureId::BatteryVoltage, Kind::Voltage},
                                              {FeatureId::AdcMeasurement, Kind::Adc}};
  for (const auto& [id, kind] : order)
    if (auto index = index_of(table, id)) return BatterySource{kind, *index};
  return std::nullopt;
}

// Another program's reply under our software id can stand in for the
// answer to one of our table reads: the table then lists one feature at two
// indices, or FeatureSet where Root did not place it.
std::optional<std::string_view> inconsistency(const std::vector<FeatureTableEntry>& table, std::uint8_t set_index) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    for (std::size_t j = i + 1; j < table.size(); ++j) {
      if (table[i].id == table[j].id) return "one feature at two indices";
    }
  }
  const std::optional<std::uint8_t> listed = index_of(table, FeatureId::FeatureSet);
  // A set_index of 0 means no FeatureSet was found on the device; any listing of it is then a
  // fault. With set_index 1, FeatureSet listed at 3 fails the first test, and a different id at 1
  // with FeatureSet nowhere fails the second.
  const bool in_table = set_index >= 1 && set_index <= table.size();
  if ((listed && *listed != set_index) ||
      (in_table && table[set_index - 1].id != hidpp::feature::to_u16(FeatureId::FeatureSet))) {
    return "FeatureSet listed where Root did not place it";
  }
  return std::nullopt;
}

// 0 can stand for "not found" because table indices start at 1.
std::uint8_t feature_set_index(const hidpp::device::Device& device) {
  const auto set = device.feature<hidpp::feature::feature_set::FeatureSet>();
  return set ? set->handle.feature_index : 0;
}

void debug_failure(std::string_view message, std::uint8_t slot, const std::string& error) {
  QF_DEBUG(kTarget, std::string(message), {{"slot", slot}, {"error", error}});
}

// Gestures2 lists a thumb-wheel gesture.
asio::awaitable<bool> gestures_list_thumbwheel(FeatureHandle handle) {
  namespace g = hidpp::feature::gestures;
  for (unsigned offset = 0; offset < kGestureOffsetLimit; offset += g::kEntriesPerPage) {
    auto entries = co_await g::get_entries(handle, static_cast<std::uint16_t>(offset));
    // A failed read counts as no thumb wheel, just like the end of the list, and is not flagged to
    // the caller.
    if (!entries) co_return false;
    for (const auto& entry : *entries) {
      if (entry.ends_list()) co_return false;
      if (entry.is_gesture(g::kThumbwheelGesture)) co_return true;
    }
  }
  co_return false;
}

// `failed` keeps "the device has no such control" apart from "the controls could not be read".
struct ControlScan {
  bool haptic_panel = false;
  bool dpi_gestures = false;
  bool failed = false;
};

asio::awaitable<ControlScan> scan_controls(FeatureHandle handle, bool haptic_capable) {
  namespace rc = hidpp::feature::reprog_controls;
  auto count = co_await rc::get_count(handle);
  if (!count) co_return ControlScan{false, false, true};
  ControlScan scan;
  for (unsigned i = 0; i < *count; ++i) {
    auto info = co_await rc::get_control_info(handle, static_cast<std::uint8_t>(i));
    // One failed read discards what was found so far: half a scan would look like a device that
    // lacks the remaining controls.
    if (!info) co_return ControlScan{false, false, true};
    const bool divertable = info->divertable();
    // Tests bit 0 alone: extra flags of 0x05 pass, 0x04 do not.
    const bool raw_xy = (info->extra_flags & 0x01) != 0;
    // The control by itself is not enough; the feature table must also show haptic hardware, which
    // the caller passes in as `haptic_capable`.
    if (info->cid == 0x01A0 && divertable && haptic_capable) scan.haptic_panel = true;
    if ((info->cid == 0x00C4 || info->cid == 0x00ED || info->cid == 0x00FD) && divertable && raw_xy)
      scan.dpi_gestures = true;
  }
  co_return scan;
}

// Three outcomes: an error when the read failed, an empty optional when the device answered with a
// blank field, and otherwise the trimmed text.
asio::awaitable<std::expected<std::optional<std::string>, hidpp::Error>> read_serial(FeatureHandle handle) {
  auto field = co_await hidpp::feature::device_information::get_serial_number(handle);
  if (!field) co_return std::unexpected(std::move(field.error()));
  co_return trimmed_serial(*field);
}

// A blank name is no name.
asio::awaitable<std::expected<std::optional<std::string>, hidpp::Error>> read_name(FeatureHandle handle) {
  auto name = co_await hidpp::feature::device_type_and_name::get_name(handle);
  if (!name) co_return std::unexpected(std::move(name.error()));
  if (core::text::trim(*name).empty()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::move(*name));
}

}  // namespace

// Zero padding is stripped first because it would shield the spaces in front of it from trim:
// "AB12 " followed by two zero bytes becomes "AB12". A field of nothing but padding and blanks
// gives no serial.
std::optional<std::string> trimmed_serial(std::string_view field) {
  while (!field.empty() && field.front() == '\0') field.remove_prefix(1);
  while (!field.empty() && field.back() == '\0') field.remove_suffix(1);
  field = core::text::trim(field);
  if (field.empty()) return std::nullopt;
  return std::string(field);
}

asio::awaitable<WalkResult> walk_features(std::shared_ptr<LifecycleObserver> observer,
                                          std::shared_ptr<hidpp::channel::HidppChannel> channel,
                                          std::uint8_t slot, WalkTimings timings) {
  // Returned as it is by each early exit below. Its unset capabilities are what tells probe_slot
  // that the walk failed and the old entry should stand.
  WalkResult result;
  // Declared outside the loop because the handle is used long after it; emplace replaces the first
  // walk's handle on a repeat.
  std::optional<hidpp::device::Device> opened_device;
  std::optional<std::vector<FeatureTableEntry>> table;
  // A table that does not hold together is walked once more, on a fresh
  // device handle; a second such table is no table.
  for (int walk = 1;; ++walk) {
    auto opened = co_await hidpp::device::Device::open(channel, slot);
    if (!opened) {
      debug_failure("Device::new failed", slot, opened.error().debug());
      co_return result;
    }
    opened_device.emplace(std::move(*opened));
    auto enumerated = co_await opened_device->enumerate_features(timings.enumeration);
    if (!enumerated) {
      debug_failure("enumerate_features failed", slot, enumerated.error().debug());
      co_return result;
    }
    table = std::move(*enumerated);
    // Without a table there is nothing to check and the loop ends. Capabilities and battery then
    // stay unset, but the identity reads further down still run.
    const std::optional<std::string_view> fault = table ? inconsistency(*table, feature_set_index(*opened_device))
                                                        : std::nullopt;
    if (!fault) break;
    QF_DEBUG(kTarget, "walked feature table does not hold together", {{"slot", slot}, {"fault", *fault}, {"walk", walk}});
    // Leaves before table_ids is filled, so probe_slot clears the channel's memo instead of
    // remembering a contradictory table.
    if (walk == kWalksPerProbe) {
      debug_failure("enumerate_features failed", slot, hidpp::Error::unsupported_response().debug());
      co_return result;
    }
  }
  hidpp::device::Device& device = *opened_device;
  ProbedFeatures& probe = result.probe;
  if (table) {
    // The ids keep the table's order, so position i still belongs to feature index i + 1.
    result.table_ids.emplace();
    for (const FeatureTableEntry& e : *table) result.table_ids->push_back(e.id);
  }

  if (table) {
    result.battery = choose_battery(*table);
    result.events.wireless_status = index_of(*table, FeatureId::WirelessDeviceStatus);
    result.events.unified_battery = index_of(*table, FeatureId::UnifiedBattery);
    result.events.adc_measurement = index_of(*table, FeatureId::AdcMeasurement);
  }
  // Recorded before the reads below wait on the device, so that the observer already has the
  // indices for events arriving meanwhile.
  if (observer) record_event_indices(*observer, slot, result.events);

  if (table) {
    const auto& t = *table;
    Capabilities caps;
    // These flags follow from the table alone and cost no further requests to the device.
    caps.buttons = has_any(t, {FeatureId::ReprogControls, FeatureId::ReprogControls2, FeatureId::ReprogControls3,
                               FeatureId::ReprogControls4, FeatureId::ReprogControls5});
    caps.pointer = has_any(t, {FeatureId::AdjustableDpi, FeatureId::ExtendedAdjustableDpi});
    caps.lighting = has_any(t, {FeatureId::ColorLedEffects, FeatureId::RgbEffects, FeatureId::PerKeyLighting2,
                                FeatureId::PerKeyLighting});
    caps.hires_wheel = has_any(t, {FeatureId::HiResWheel});
    caps.thumbwheel = has_any(t, {FeatureId::Thumbwheel});
    caps.haptic_feedback = has_any(t, {FeatureId::HapticFeedback});
    caps.fn_lock = has_any(t, {FeatureId::FnInversionWithDefaultState, FeatureId::FnInversionForMultiHostDevices});
    // Wider than caps.haptic_feedback: a device with ForceSensingButton but no HapticFeedback can
    // still have a haptic panel.
    const bool haptic_capable = has_any(t, {FeatureId::HapticFeedback, FeatureId::ForceSensingButton});

    if (auto wheel = device.feature<hidpp::feature::hires_wheel::HiResWheelObservation>()) {
      // Named, not a temporary of the co_await expression: g++ 12 destroys
      // such temporaries twice.
      const FeatureHandle wheel_handle{device.channel(), slot, wheel->feature_index()};
      auto capability = co_await hidpp::feature::hires_wheel::get_wheel_capability(wheel_handle);
      // A failed read leaves scroll_inversion at its default and does not mark the capabilities
      // incomplete.
      if (capability) caps.scroll_inversion = capability->capability_bit3;
    }
    // A dedicated Thumbwheel feature settles the question, so the gesture list is paged through
    // only without one.
    if (!caps.thumbwheel) {
      if (auto gestures = device.feature<PlainFeature<FeatureId::Gestures2>>()) {
        const FeatureHandle handle = gestures->handle;
        const bool listed = co_await gestures_list_thumbwheel(handle);
        caps.thumbwheel = listed;
      }
    }
    if (auto controls = device.feature<hidpp::feature::reprog_controls::ReprogControlsObservation>()) {
      const FeatureHandle controls_handle{device.channel(), slot, controls->feature_index()};
      auto scan = co_await scan_controls(controls_handle, haptic_capable);
      caps.haptic_panel = scan.haptic_panel;
      caps.dpi_gestures = scan.dpi_gestures;
      // After a failed scan both control flags are false but not trustworthy. probe_slot then
      // shows the old capabilities if it has them, and stores nothing.
      probe.capabilities_incomplete = scan.failed;
    }
    // Set even after a failed scan: having capabilities at all means that a table was read, and
    // the flag above tells whether they are complete.
    probe.capabilities = caps;
  }

  if (auto info = device.feature<PlainFeature<FeatureId::DeviceInformation>>()) {
    const FeatureHandle info_handle = info->handle;
    auto reply = co_await hidpp::feature::device_information::get_device_info(info_handle);
    if (!reply) {
      debug_failure("DeviceInformation read failed", slot, reply.error().debug());
      // Here model_info stays empty, while a failed serial read below leaves a model without a
      // serial. probe_slot tells the two cases apart by this when it borrows from the old entry.
      probe.identity_incomplete = true;
    } else {
      DeviceModelInfo model = std::move(reply->model);
      if (reply->has_serial) {
        auto serial = co_await read_serial(info_handle);
        if (serial) {
          // May be empty when the device answered with a blank field. That is a complete answer,
          // so the identity is not marked incomplete.
          model.serial_number = std::move(*serial);
        } else {
          debug_failure("DeviceInformation serial read failed", slot, serial.error().debug());
          probe.identity_incomplete = true;
        }
      }
      probe.model_info = std::move(model);
    }
  }

  if (auto name = device.feature<PlainFeature<FeatureId::DeviceTypeAndName>>()) {
    const FeatureHandle name_handle = name->handle;
    auto type = co_await hidpp::feature::device_type_and_name::get_device_type(name_handle);
    std::optional<DeviceKind> kind;
    // A type that maps to no known kind ends like a failed read: the kind stays empty and
    // probe_slot takes the old one if there is one. Neither this nor a failed name read sets an
    // incomplete flag, so neither keeps the probe from being cached.
    if (type) kind = hidpp::receiver::device_kind::from_device_type(*type);
    if (!type) {
      debug_failure("DeviceType read failed", slot, type.error().debug());
    } else if (!kind) {
      debug_failure("DeviceType read failed", slot, hidpp::Error::unsupported_response().debug());
    }
    probe.kind = kind;
    auto text = co_await read_name(name_handle);
    if (text) {
      probe.marketing_name = std::move(*text);
    } else {
      debug_failure("DeviceName read failed", slot, text.error().debug());
    }
  }
  co_return result;
}

}  // namespace quillfen::device::inventory::features

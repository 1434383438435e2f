/*
 * Maps feature ids to names and object factories, builds the typed objects for a feature a device
 * reports, and sends requests to one feature of a device. The static table is searched through an
 * index built on first use. `build_feature_objects` finds the entry for an id, keeps the factories
 * whose minimum version the device meets, and runs each with the channel, device index and feature
 * index. `FeatureHandle` goes the other way: its calls each build a fresh header and pass it to
 * `v20::request`.
 */
#include "hidpp/feature.hpp"

#include <unordered_map>

#include "hidpp/feature/feature_set.hpp"
#include "hidpp/feature/objects.hpp"
#include "hidpp/feature/root.hpp"

namespace quillfen::hidpp::feature {

namespace {

// Factories with the minimum feature version from which each applies.
constexpr FactorySpec kRoot[] = {{&root::make_object, 0}};
// `Device::enumerate_features` calls this factory directly, with the index found through Root, and
// skips the FeatureSet entry in its loop, so that loop does not come through this spec.
constexpr FactorySpec kFeatureSet[] = {{&feature_set::make_object, 0}};
// `make_plain` takes the feature id as a template argument. It has to be the id of the `kEntries`
// row that names this array; the compiler does not compare the two, so a mismatch would build the
// object of another feature.
constexpr FactorySpec kDeviceInformation[] = {{&objects::make_plain<FeatureId::DeviceInformation>, 0}};
constexpr FactorySpec kDeviceTypeAndName[] = {{&objects::make_plain<FeatureId::DeviceTypeAndName>, 0}};
constexpr FactorySpec kDeviceFriendlyName[] = {{&objects::make_plain<FeatureId::DeviceFriendlyName>, 0}};
constexpr FactorySpec kBatteryStatus[] = {{&objects::make_plain<FeatureId::BatteryStatus>, 0}};
constexpr FactorySpec kBatteryVoltage[] = {{&objects::make_plain<FeatureId::BatteryVoltage>, 0}};
// A feature with a make function of its own names it here in place of `make_plain`. Both kinds are
// called in the same way, with the channel, the device index and the feature index. A minimum of 0
// accepts every version, since versions are unsigned.
constexpr FactorySpec kUnifiedBattery[] = {{&objects::make_unified_battery, 0}};
constexpr FactorySpec kChangeHost[] = {{&objects::make_plain<FeatureId::ChangeHost>, 0}};
// A device reporting version 0 or 1 still has its entry found in the table, but gets no object;
// version 2 and above gets one.
constexpr FactorySpec kHostsInfo[] = {{&objects::make_plain<FeatureId::HostsInfo>, 2}};
// Version 2 builds nothing and version 3 does. The Backlight1 and Backlight3 rows have no
// factories, so this is the one backlight id that can give an object.
constexpr FactorySpec kBacklight2[] = {{&objects::make_backlight, 3}};
constexpr FactorySpec kIllumination[] = {{&objects::make_illumination, 0}};
constexpr FactorySpec kHapticFeedback[] = {{&objects::make_plain<FeatureId::HapticFeedback>, 0}};
// Of the ReprogControls ids, this alone has a factory. A device that reports ReprogControls4 gets
// a table entry but no typed object.
constexpr FactorySpec kReprogControls5[] = {{&objects::make_reprog_controls, 0}};
constexpr FactorySpec kPersistentRemappableAction[] = {{&objects::make_plain<FeatureId::PersistentRemappableAction>, 0}};
constexpr FactorySpec kWirelessDeviceStatus[] = {{&objects::make_wireless_device_status, 0}};
constexpr FactorySpec kAdcMeasurement[] = {{&objects::make_plain<FeatureId::AdcMeasurement>, 0}};
constexpr FactorySpec kVerticalScrolling[] = {{&objects::make_plain<FeatureId::VerticalScrolling>, 0}};
constexpr FactorySpec kSmartShiftWheel[] = {{&objects::make_plain<FeatureId::SmartShiftWheel>, 0}};
// Separate from `kSmartShiftWheel` because the two features have different ids; a device that
// lists both has both factories run, each with its own feature index.
constexpr FactorySpec kSmartShiftWheelEnhanced[] = {{&objects::make_plain<FeatureId::SmartShiftWheelEnhanced>, 0}};
constexpr FactorySpec kHiResWheel[] = {{&objects::make_hires_wheel, 0}};
constexpr FactorySpec kThumbwheel[] = {{&objects::make_thumbwheel, 0}};
constexpr FactorySpec kMousePointer[] = {{&objects::make_plain<FeatureId::MousePointer>, 0}};
constexpr FactorySpec kAdjustableDpi[] = {{&objects::make_plain<FeatureId::AdjustableDpi>, 0}};
// Also keyed by its own id: this factory does not run for a device that reports AdjustableDpi
// alone.
constexpr FactorySpec kExtendedAdjustableDpi[] = {{&objects::make_extended_dpi, 0}};
constexpr FactorySpec kPointerMotionScaling[] = {{&objects::make_plain<FeatureId::PointerMotionScaling>, 0}};
constexpr FactorySpec kFnInversionWithDefaultState[] = {{&objects::make_plain<FeatureId::FnInversionWithDefaultState>, 0}};
constexpr FactorySpec kFnInversionForMultiHostDevices[] = {{&objects::make_plain<FeatureId::FnInversionForMultiHostDevices>, 0}};
constexpr FactorySpec kSolarKeyboardDashboard[] = {{&objects::make_solar_dashboard, 0}};
constexpr FactorySpec kDisableKeys[] = {{&objects::make_plain<FeatureId::DisableKeys>, 0}};
constexpr FactorySpec kDisableKeysByUsage[] = {{&objects::make_plain<FeatureId::DisableKeysByUsage>, 0}};
constexpr FactorySpec kDualPlatform[] = {{&objects::make_dual_platform, 0}};
// Unlike DualPlatform, which is built from version 0, this needs at least version 1.
constexpr FactorySpec kMultiPlatform[] = {{&objects::make_plain<FeatureId::MultiPlatform>, 1}};
constexpr FactorySpec kCrown[] = {{&objects::make_crown, 0}};
constexpr FactorySpec kTouchpadRawXy[] = {{&objects::make_touchpad_raw_xy, 0}};
constexpr FactorySpec kTouchMouseRawTouchPoints[] = {{&objects::make_touch_points, 0}};
constexpr FactorySpec kGestures2[] = {{&objects::make_plain<FeatureId::Gestures2>, 0}};
// Version 0 is known by name but builds no object; the minimum here is 1.
constexpr FactorySpec kBrightnessControl[] = {{&objects::make_plain<FeatureId::BrightnessControl>, 1}};
constexpr FactorySpec kAdjustableReportRate[] = {{&objects::make_plain<FeatureId::AdjustableReportRate>, 0}};
constexpr FactorySpec kExtendedAdjustableReportRate[] = {{&objects::make_plain<FeatureId::ExtendedAdjustableReportRate>, 0}};
constexpr FactorySpec kColorLedEffects[] = {{&objects::make_color_led_effects, 0}};
constexpr FactorySpec kRgbEffects[] = {{&objects::make_rgb_effects, 0}};
// The older PerKeyLighting id has a row without factories, so only this id leads to an object.
constexpr FactorySpec kPerKeyLighting2[] = {{&objects::make_plain<FeatureId::PerKeyLighting2>, 0}};
constexpr FactorySpec kModeStatus[] = {{&objects::make_plain<FeatureId::ModeStatus>, 1}};
constexpr FactorySpec kSidetone[] = {{&objects::make_plain<FeatureId::Sidetone>, 1}};
// Versions 0 and 1 are passed over, so a caller must be ready to find no equalizer object even
// when the device lists the feature.
constexpr FactorySpec kEqualizer[] = {{&objects::make_plain<FeatureId::Equalizer>, 2}};

// A row with `{}` is a feature that has a name but no typed object. That differs from an id with
// no row at all, for which the lookup gives null. To give such a feature an object, define its
// factory array above and name it in the row. Ids must be unique, because the lookup map keeps
// only the first row of an id. `entries()` hands the rows out in this order.
constexpr FeatureTableEntry kEntries[] = {
    {FeatureId::Root, "Root", kRoot},
    {FeatureId::FeatureSet, "FeatureSet", kFeatureSet},
    {FeatureId::FeatureInfo, "FeatureInfo", {}},
    {FeatureId::DeviceInformation, "DeviceInformation", kDeviceInformation},
    {FeatureId::UnitId, "UnitId", {}},
    {FeatureId::DeviceTypeAndName, "DeviceTypeAndName", kDeviceTypeAndName},
    {FeatureId::DeviceGroups, "DeviceGroups", {}},
    {FeatureId::DeviceFriendlyName, "DeviceFriendlyName", kDeviceFriendlyName},
    {FeatureId::KeepAlive, "KeepAlive", {}},
    {FeatureId::ConfigChange, "ConfigChange", {}},
    {FeatureId::UniqueRandomId, "UniqueRandomId", {}},
    {FeatureId::TargetSoftware, "TargetSoftware", {}},
    {FeatureId::WirelessSignalStrength, "WirelessSignalStrength", {}},
    {FeatureId::DfuControlLegacy, "DfuControlLegacy", {}},
    {FeatureId::DfuControlUnsigned, "DfuControlUnsigned", {}},
    {FeatureId::DfuControlSigned, "DfuControlSigned", {}},
    {FeatureId::DfuControlBolt, "DfuControlBolt", {}},
    {FeatureId::Dfu, "Dfu", {}},
    {FeatureId::DfuResumable, "DfuResumable", {}},
    {FeatureId::BatteryStatus, "BatteryStatus", kBatteryStatus},
    {FeatureId::BatteryVoltage, "BatteryVoltage", kBatteryVoltage},
    {FeatureId::UnifiedBattery, "UnifiedBattery", kUnifiedBattery},
    {FeatureId::ChargingControl, "ChargingControl", {}},
    {FeatureId::LedControl, "LedControl", {}},
    {FeatureId::GenericTest, "GenericTest", {}},
    {FeatureId::DeviceReset, "DeviceReset", {}},
    {FeatureId::OobState, "OobState", {}},
    {FeatureId::ConfigDeviceProps, "ConfigDeviceProps", {}},
    {FeatureId::ChangeHost, "ChangeHost", kChangeHost},
    {FeatureId::HostsInfo, "HostsInfo", kHostsInfo},
    {FeatureId::Backlight1, "Backlight1", {}},
    {FeatureId::Backlight2, "Backlight2", kBacklight2},
    {FeatureId::Backlight3, "Backlight3", {}},
    {FeatureId::Illumination, "Illumination", kIllumination},
    {FeatureId::HapticFeedback, "HapticFeedback", kHapticFeedback},
    {FeatureId::ForceSensingButton, "ForceSensingButton", {}},
    {FeatureId::PresenterControl, "PresenterControl", {}},
    {FeatureId::Sensor3D, "Sensor3D", {}},
    {FeatureId::ReprogControls, "ReprogControls", {}},
    {FeatureId::ReprogControls2, "ReprogControls2", {}},
    {FeatureId::ReprogControls3, "ReprogControls3", {}},
    {FeatureId::ReprogControls4, "ReprogControls4", {}},
    {FeatureId::ReprogControls5, "ReprogControls5", kReprogControls5},
    {FeatureId::ReportHidUsages, "ReportHidUsages", {}},
    {FeatureId::PersistentRemappableAction, "PersistentRemappableAction", kPersistentRemappableAction},
    {FeatureId::WirelessDeviceStatus, "WirelessDeviceStatus", kWirelessDeviceStatus},
    {FeatureId::RemainingPairings, "RemainingPairings", {}},
    {FeatureId::FirmwareProperties, "FirmwareProperties", {}},
    {FeatureId::AdcMeasurement, "AdcMeasurement", kAdcMeasurement},
    {FeatureId::SwapLeftRightButton, "SwapLeftRightButton", {}},
    {FeatureId::ButtonSwapCancel, "ButtonSwapCancel", {}},
    {FeatureId::PointerAxesOrientation, "PointerAxesOrientation", {}},
    {FeatureId::VerticalScrolling, "VerticalScrolling", kVerticalScrolling},
    {FeatureId::SmartShiftWheel, "SmartShiftWheel", kSmartShiftWheel},
    {FeatureId::SmartShiftWheelEnhanced, "SmartShiftWheelEnhanced", kSmartShiftWheelEnhanced},
    {FeatureId::HighResolutionScrolling, "HighResolutionScrolling", {}},
    {FeatureId::HiResWheel, "HiResWheel", kHiResWheel},
    {FeatureId::RatchetWheel, "RatchetWheel", {}},
    {FeatureId::Thumbwheel, "Thumbwheel", kThumbwheel},
    {FeatureId::MousePointer, "MousePointer", kMousePointer},
    {FeatureId::AdjustableDpi, "AdjustableDpi", kAdjustableDpi},
    {FeatureId::ExtendedAdjustableDpi, "ExtendedAdjustableDpi", kExtendedAdjustableDpi},
    {FeatureId::PointerMotionScaling, "PointerMotionScaling", kPointerMotionScaling},
    {FeatureId::SensorAngleSnapping, "SensorAngleSnapping", {}},
    {FeatureId::SurfaceTuning, "SurfaceTuning", {}},
    {FeatureId::XyStats, "XyStats", {}},
    {FeatureId::WheelStats, "WheelStats", {}},
    {FeatureId::HybridTrackingEngine, "HybridTrackingEngine", {}},
    {FeatureId::FnInversion, "FnInversion", {}},
    {FeatureId::FnInversionWithDefaultState, "FnInversionWithDefaultState", kFnInversionWithDefaultState},
    {FeatureId::FnInversionForMultiHostDevices, "FnInversionForMultiHostDevices", kFnInversionForMultiHostDevices},
    {FeatureId::Encryption, "Encryption", {}},
    {FeatureId::LockKeyState, "LockKeyState", {}},
    {FeatureId::SolarKeyboardDashboard, "SolarKeyboardDashboard", kSolarKeyboardDashboard},
    {FeatureId::KeyboardLayout, "KeyboardLayout", {}},
    {FeatureId::DisableKeys, "DisableKeys", kDisableKeys},
    {FeatureId::DisableKeysByUsage, "DisableKeysByUsage", kDisableKeysByUsage},
    {FeatureId::DualPlatform, "DualPlatform", kDualPlatform},
    {FeatureId::MultiPlatform, "MultiPlatform", kMultiPlatform},
    {FeatureId::KeyboardInternationalLayouts, "KeyboardInternationalLayouts", {}},
    {FeatureId::Crown, "Crown", kCrown},
    {FeatureId::TouchpadFwItems, "TouchpadFwItems", {}},
    {FeatureId::TouchpadSwItems, "TouchpadSwItems", {}},
    {FeatureId::TouchpadWin8FwItems, "TouchpadWin8FwItems", {}},
    {FeatureId::TapEnable, "TapEnable", {}},
    {FeatureId::TapEnableExtended, "TapEnableExtended", {}},
    {FeatureId::CursorBallistic, "CursorBallistic", {}},
    {FeatureId::TouchpadResolutionDivider, "TouchpadResolutionDivider", {}},
    {FeatureId::TouchpadRawXy, "TouchpadRawXy", kTouchpadRawXy},
    {FeatureId::TouchMouseRawTouchPoints, "TouchMouseRawTouchPoints", kTouchMouseRawTouchPoints},
    {FeatureId::BtTouchMouseSettings, "BtTouchMouseSettings", {}},
    {FeatureId::Gestures1, "Gestures1", {}},
    {FeatureId::Gestures2, "Gestures2", kGestures2},
    {FeatureId::GamingGKeys, "GamingGKeys", {}},
    {FeatureId::GamingMKeys, "GamingMKeys", {}},
    {FeatureId::MacroRecord, "MacroRecord", {}},
    {FeatureId::BrightnessControl, "BrightnessControl", kBrightnessControl},
    {FeatureId::AdjustableReportRate, "AdjustableReportRate", kAdjustableReportRate},
    {FeatureId::ExtendedAdjustableReportRate, "ExtendedAdjustableReportRate", kExtendedAdjustableReportRate},
    {FeatureId::ColorLedEffects, "ColorLedEffects", kColorLedEffects},
    {FeatureId::RgbEffects, "RgbEffects", kRgbEffects},
    {FeatureId::PerKeyLighting, "PerKeyLighting", {}},
    {FeatureId::PerKeyLighting2, "PerKeyLighting2", kPerKeyLighting2},
    {FeatureId::ModeStatus, "ModeStatus", kModeStatus},
    {FeatureId::OnboardProfiles, "OnboardProfiles", {}},
    {FeatureId::MouseButtonFilter, "MouseButtonFilter", {}},
    {FeatureId::LatencyMonitoring, "LatencyMonitoring", {}},
    {FeatureId::GamingAttachments, "GamingAttachments", {}},
    {FeatureId::ForceFeedback, "ForceFeedback", {}},
    {FeatureId::Sidetone, "Sidetone", kSidetone},
    {FeatureId::Equalizer, "Equalizer", kEqualizer},
    {FeatureId::HeadsetOut, "HeadsetOut", {}},
};
// Adding or removing a row means changing this number too, so a row lost by accident stops the
// build. It checks the count only, not that ids, names and factories belong together.
static_assert(std::size(kEntries) == 112);

// The index from numeric id to row. It stores pointers into `kEntries`, which stay valid because
// that array has static storage.
const std::unordered_map<std::uint16_t, const FeatureTableEntry*>& table() {
  // Built once, on the first call; the language makes other threads wait until a function-local
  // static is ready. The map is allocated and never deleted, so a lookup made while static objects
  // are being destroyed at exit still finds it intact.
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::uint16_t, const FeatureTableEntry*>();
    // Sized up front, so filling the map does not rehash it.
    m->reserve(std::size(kEntries));
    // `emplace` keeps the existing element when a key is already there, so for a repeated id the
    // earlier row would win without an error.
    for (const auto& e : kEntries) m->emplace(to_u16(e.id), &e);
    return m;
  }();
  return *map;
}

}  // namespace

// The result points into the static table: it stays valid for the whole run and the caller must
// not free it. Null means the id has no row; a known feature without factories gives a row whose
// factory list is empty.
const FeatureTableEntry* FeatureTable::get(FeatureId id) {
  const auto& t = table();
  auto it = t.find(to_u16(id));
  return it == t.end() ? nullptr : it->second;
}

// Exposes the static rows without copying them, those without factories included.
std::span<const FeatureTableEntry> FeatureTable::entries() noexcept { return kEntries; }

// Each factory whose minimum is met is kept, in table order, not just the highest one. With
// minimums 0 and 2 in one list, version 1 would select the first and version 3 both, so a factory
// for a later version adds to the earlier one and does not replace it. HostsInfo, with the single
// minimum 2, gives an empty list for version 1.
std::vector<FactorySpec> factories_for(const FeatureTableEntry& entry, std::uint8_t version) {
  std::vector<FactorySpec> out;
  for (const auto& f : entry.factories)
    if (f.min_version <= version) out.push_back(f);
  return out;
}

// Gives new objects and stores none of them; the caller decides whether they are cached.
// `feature_index` is the feature's position in this device's table, which differs between devices,
// while `id` names the feature itself. Swapping in an index from another device would address the
// wrong feature.
std::vector<FeatureObject> build_feature_objects(const std::shared_ptr<channel::HidppChannel>& channel,
                                                 std::uint8_t device_index, std::uint16_t id, std::uint8_t version,
                                                 std::uint8_t feature_index) {
  std::vector<FeatureObject> out;
  const FeatureTableEntry* entry = FeatureTable::get(id);
  // An unknown id is not an error. The empty result lets the enumeration record the entry and go
  // on to the next one.
  if (!entry) return out;
  // The list returned by `factories_for` lives until the loop ends. A spec with a null `make` is
  // passed over instead of being called.
  for (const auto& f : factories_for(*entry, version))
    if (f.make) out.push_back(f.make(channel, device_index, feature_index));
  return out;
}

// Call this once for each request, since it takes a software id from the channel each time. The
// mask keeps the function to four bits, because it shares a byte with the software id: 0x12
// becomes 0x02, and without the mask the high bits could spill over. `channel` must not be null.
RequestHeader FeatureHandle::request_header(std::uint8_t function) const noexcept {
  return RequestHeader{device_index, feature_index, static_cast<std::uint8_t>(function & 0x0F),
                       channel->take_software_id()};
}

// The plain short call: it marks the request as not idempotent. A caller whose request may be
// repeated without harm uses `send_short` and says so.
asio::awaitable<std::expected<v20::Reply, Error>> FeatureHandle::call(std::uint8_t function,
                                                                      std::array<std::uint8_t, 3> params) const {
  return send_short(function, params, false);
}

// Not a coroutine itself: the header is built, and the software id taken, as soon as this is
// called, not when the result is awaited. Awaiting it gives the reply or error of `v20::request`
// unchanged.
asio::awaitable<std::expected<v20::Reply, Error>> FeatureHandle::send_short(std::uint8_t function,
                                                                            std::array<std::uint8_t, 3> params,
                                                                            bool idempotent) const {
  return v20::request(channel, request_header(function), params, idempotent);
}

// The same path with sixteen parameter bytes in place of three. There is no `idempotent` argument,
// so a long request is always sent as one that is not idempotent.
asio::awaitable<std::expected<v20::Reply, Error>> FeatureHandle::call_long(
    std::uint8_t function, std::array<std::uint8_t, 16> params) const {
  return v20::request(channel, request_header(function), params, false);
}

}  // namespace quillfen::hidpp::feature

#include "hidpp/feature.hpp"

#include <unordered_map>

#include "hidpp/feature/feature_set.hpp"
#include "hidpp/feature/root.hpp"

namespace quillfen::hidpp::feature {

namespace {

// Factories with the minimum feature version from which each applies. A
// null factory marks a feature whose typed object is not built yet.
constexpr FactorySpec kRoot[] = {{&root::make_object, 0}};
constexpr FactorySpec kFeatureSet[] = {{&feature_set::make_object, 0}};
constexpr FactorySpec kDeviceInformation[] = {{nullptr, 0}};
constexpr FactorySpec kDeviceTypeAndName[] = {{nullptr, 0}};
constexpr FactorySpec kDeviceFriendlyName[] = {{nullptr, 0}};
constexpr FactorySpec kBatteryStatus[] = {{nullptr, 0}};
constexpr FactorySpec kBatteryVoltage[] = {{nullptr, 0}};
constexpr FactorySpec kUnifiedBattery[] = {{nullptr, 0}};
constexpr FactorySpec kChangeHost[] = {{nullptr, 0}};
constexpr FactorySpec kHostsInfo[] = {{nullptr, 2}};
constexpr FactorySpec kBacklight2[] = {{nullptr, 3}};
constexpr FactorySpec kIllumination[] = {{nullptr, 0}};
constexpr FactorySpec kHapticFeedback[] = {{nullptr, 0}};
constexpr FactorySpec kReprogControls5[] = {{nullptr, 0}};
constexpr FactorySpec kPersistentRemappableAction[] = {{nullptr, 0}};
constexpr FactorySpec kWirelessDeviceStatus[] = {{nullptr, 0}};
constexpr FactorySpec kAdcMeasurement[] = {{nullptr, 0}};
constexpr FactorySpec kVerticalScrolling[] = {{nullptr, 0}};
constexpr FactorySpec kSmartShiftWheel[] = {{nullptr, 0}};
constexpr FactorySpec kSmartShiftWheelEnhanced[] = {{nullptr, 0}};
constexpr FactorySpec kHiResWheel[] = {{nullptr, 0}};
constexpr FactorySpec kThumbwheel[] = {{nullptr, 0}};
constexpr FactorySpec kMousePointer[] = {{nullptr, 0}};
constexpr FactorySpec kAdjustableDpi[] = {{nullptr, 0}};
constexpr FactorySpec kExtendedAdjustableDpi[] = {{nullptr, 0}};
constexpr FactorySpec kPointerMotionScaling[] = {{nullptr, 0}};
constexpr FactorySpec kFnInversionWithDefaultState[] = {{nullptr, 0}};
constexpr FactorySpec kFnInversionForMultiHostDevices[] = {{nullptr, 0}};
constexpr FactorySpec kSolarKeyboardDashboard[] = {{nullptr, 0}};
constexpr FactorySpec kDisableKeys[] = {{nullptr, 0}};
constexpr FactorySpec kDisableKeysByUsage[] = {{nullptr, 0}};
constexpr FactorySpec kDualPlatform[] = {{nullptr, 0}};
constexpr FactorySpec kMultiPlatform[] = {{nullptr, 1}};
constexpr FactorySpec kCrown[] = {{nullptr, 0}};
constexpr FactorySpec kTouchpadRawXy[] = {{nullptr, 0}};
constexpr FactorySpec kTouchMouseRawTouchPoints[] = {{nullptr, 0}};
constexpr FactorySpec kGestures2[] = {{nullptr, 0}};
constexpr FactorySpec kBrightnessControl[] = {{nullptr, 1}};
constexpr FactorySpec kAdjustableReportRate[] = {{nullptr, 0}};
constexpr FactorySpec kExtendedAdjustableReportRate[] = {{nullptr, 0}};
constexpr FactorySpec kColorLedEffects[] = {{nullptr, 0}};
constexpr FactorySpec kRgbEffects[] = {{nullptr, 0}};
constexpr FactorySpec kPerKeyLighting2[] = {{nullptr, 0}};
constexpr FactorySpec kModeStatus[] = {{nullptr, 1}};
constexpr FactorySpec kSidetone[] = {{nullptr, 1}};
constexpr FactorySpec kEqualizer[] = {{nullptr, 2}};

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
static_assert(std::size(kEntries) == 112);

const std::unordered_map<std::uint16_t, const FeatureTableEntry*>& table() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::uint16_t, const FeatureTableEntry*>();
    m->reserve(std::size(kEntries));
    for (const auto& e : kEntries) m->emplace(to_u16(e.id), &e);
    return m;
  }();
  return *map;
}

}  // namespace

const FeatureTableEntry* FeatureTable::get(FeatureId id) {
  const auto& t = table();
  auto it = t.find(to_u16(id));
  return it == t.end() ? nullptr : it->second;
}

std::span<const FeatureTableEntry> FeatureTable::entries() noexcept { return kEntries; }

std::vector<FactorySpec> factories_for(const FeatureTableEntry& entry, std::uint8_t version) {
  std::vector<FactorySpec> out;
  for (const auto& f : entry.factories)
    if (f.min_version <= version) out.push_back(f);
  return out;
}

std::vector<FeatureObject> build_feature_objects(const std::shared_ptr<channel::HidppChannel>& channel,
                                                 std::uint8_t device_index, std::uint16_t id, std::uint8_t version,
                                                 std::uint8_t feature_index) {
  std::vector<FeatureObject> out;
  const FeatureTableEntry* entry = FeatureTable::get(id);
  if (!entry) return out;
  for (const auto& f : factories_for(*entry, version))
    if (f.make) out.push_back(f.make(channel, device_index, feature_index));
  return out;
}

RequestHeader FeatureHandle::request_header(std::uint8_t function) const noexcept {
  return RequestHeader{device_index, feature_index, static_cast<std::uint8_t>(function & 0x0F),
                       channel->take_software_id()};
}

asio::awaitable<std::expected<v20::Reply, Error>> FeatureHandle::call(std::uint8_t function,
                                                                      std::array<std::uint8_t, 3> params) const {
  return send_short(function, params, false);
}

asio::awaitable<std::expected<v20::Reply, Error>> FeatureHandle::send_short(std::uint8_t function,
                                                                            std::array<std::uint8_t, 3> params,
                                                                            bool idempotent) const {
  return v20::request(channel, request_header(function), params, idempotent);
}

asio::awaitable<std::expected<v20::Reply, Error>> FeatureHandle::call_long(
    std::uint8_t function, std::array<std::uint8_t, 16> params) const {
  return v20::request(channel, request_header(function), params, false);
}

}  // namespace quillfen::hidpp::feature

// The feature vocabulary: the 112 known feature ids with their names and
// factories (`FeatureTable`), and `FeatureHandle`, the (channel, device
// index, feature index) triple every HID++ 2.0 feature request goes through.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <typeindex>
#include <vector>

#include "hidpp/channel.hpp"
#include "hidpp/error.hpp"
#include "hidpp/protocol/v20.hpp"

namespace quillfen::hidpp::feature {

// Any 16-bit value; the enumerators name the known ones.
enum class FeatureId : std::uint16_t {
  Root = 0x0000,
  FeatureSet = 0x0001,
  FeatureInfo = 0x0002,
  DeviceInformation = 0x0003,
  UnitId = 0x0004,
  DeviceTypeAndName = 0x0005,
  DeviceGroups = 0x0006,
  DeviceFriendlyName = 0x0007,
  KeepAlive = 0x0008,
  ConfigChange = 0x0020,
  UniqueRandomId = 0x0021,
  TargetSoftware = 0x0030,
  WirelessSignalStrength = 0x0080,
  DfuControlLegacy = 0x00C0,
  DfuControlUnsigned = 0x00C1,
  DfuControlSigned = 0x00C2,
  DfuControlBolt = 0x00C3,
  Dfu = 0x00D0,
  DfuResumable = 0x00D1,
  BatteryStatus = 0x1000,
  BatteryVoltage = 0x1001,
  UnifiedBattery = 0x1004,
  ChargingControl = 0x1010,
  LedControl = 0x1300,
  GenericTest = 0x1800,
  DeviceReset = 0x1802,
  OobState = 0x1805,
  ConfigDeviceProps = 0x1806,
  ChangeHost = 0x1814,
  HostsInfo = 0x1815,
  Backlight1 = 0x1981,
  Backlight2 = 0x1982,
  Backlight3 = 0x1983,
  Illumination = 0x1990,
  HapticFeedback = 0x19B0,
  ForceSensingButton = 0x19C0,
  PresenterControl = 0x1A00,
  Sensor3D = 0x1A01,
  ReprogControls = 0x1B00,
  ReprogControls2 = 0x1B01,
  ReprogControls3 = 0x1B02,
  ReprogControls4 = 0x1B03,
  ReprogControls5 = 0x1B04,
  ReportHidUsages = 0x1BC0,
  PersistentRemappableAction = 0x1C00,
  WirelessDeviceStatus = 0x1D4B,
  RemainingPairings = 0x1DF0,
  FirmwareProperties = 0x1F1F,
  AdcMeasurement = 0x1F20,
  SwapLeftRightButton = 0x2001,
  ButtonSwapCancel = 0x2005,
  PointerAxesOrientation = 0x2006,
  VerticalScrolling = 0x2100,
  SmartShiftWheel = 0x2110,
  SmartShiftWheelEnhanced = 0x2111,
  HighResolutionScrolling = 0x2120,
  HiResWheel = 0x2121,
  RatchetWheel = 0x2130,
  Thumbwheel = 0x2150,
  MousePointer = 0x2200,
  AdjustableDpi = 0x2201,
  ExtendedAdjustableDpi = 0x2202,
  PointerMotionScaling = 0x2205,
  SensorAngleSnapping = 0x2230,
  SurfaceTuning = 0x2240,
  XyStats = 0x2250,
  WheelStats = 0x2251,
  HybridTrackingEngine = 0x2400,
  FnInversion = 0x40A0,
  FnInversionWithDefaultState = 0x40A2,
  FnInversionForMultiHostDevices = 0x40A3,
  Encryption = 0x4100,
  LockKeyState = 0x4220,
  SolarKeyboardDashboard = 0x4301,
  KeyboardLayout = 0x4520,
  DisableKeys = 0x4521,
  DisableKeysByUsage = 0x4522,
  DualPlatform = 0x4530,
  MultiPlatform = 0x4531,
  KeyboardInternationalLayouts = 0x4540,
  Crown = 0x4600,
  TouchpadFwItems = 0x6010,
  TouchpadSwItems = 0x6011,
  TouchpadWin8FwItems = 0x6012,
  TapEnable = 0x6020,
  TapEnableExtended = 0x6021,
  CursorBallistic = 0x6030,
  TouchpadResolutionDivider = 0x6040,
  TouchpadRawXy = 0x6100,
  TouchMouseRawTouchPoints = 0x6110,
  BtTouchMouseSettings = 0x6120,
  Gestures1 = 0x6500,
  Gestures2 = 0x6501,
  GamingGKeys = 0x8010,
  GamingMKeys = 0x8020,
  MacroRecord = 0x8030,
  BrightnessControl = 0x8040,
  AdjustableReportRate = 0x8060,
  ExtendedAdjustableReportRate = 0x8061,
  ColorLedEffects = 0x8070,
  RgbEffects = 0x8071,
  PerKeyLighting = 0x8080,
  PerKeyLighting2 = 0x8081,
  ModeStatus = 0x8090,
  OnboardProfiles = 0x8100,
  MouseButtonFilter = 0x8110,
  LatencyMonitoring = 0x8111,
  GamingAttachments = 0x8120,
  ForceFeedback = 0x8123,
  Sidetone = 0x8300,
  Equalizer = 0x8310,
  HeadsetOut = 0x8320,
};

constexpr std::uint16_t to_u16(FeatureId id) noexcept { return static_cast<std::uint16_t>(id); }

// (channel, device index, feature index). Cheap to copy; keeps its channel
// alive while it lives.
struct FeatureHandle {
  std::shared_ptr<channel::HidppChannel> channel;
  std::uint8_t device_index = 0;
  std::uint8_t feature_index = 0;

  // Device and feature index of the handle, the function's low four bits,
  // and the software id the channel gives now.
  RequestHeader request_header(std::uint8_t function) const noexcept;

  // A short request; not idempotent.
  asio::awaitable<std::expected<v20::Reply, Error>> call(std::uint8_t function,
                                                         std::array<std::uint8_t, 3> params) const;
  asio::awaitable<std::expected<v20::Reply, Error>> send_short(std::uint8_t function,
                                                               std::array<std::uint8_t, 3> params,
                                                               bool idempotent) const;
  // A long request; not idempotent.
  asio::awaitable<std::expected<v20::Reply, Error>> call_long(std::uint8_t function,
                                                              std::array<std::uint8_t, 16> params) const;
};

// A typed feature object: its type identity and the shared object.
struct FeatureObject {
  std::type_index type;
  std::shared_ptr<void> object;
};

using FeatureFactory = FeatureObject (*)(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                         std::uint8_t feature_index);

struct FactorySpec {
  // Null while the feature's typed object is not built yet.
  FeatureFactory make = nullptr;
  std::uint8_t min_version = 0;
};

struct FeatureTableEntry {
  FeatureId id;
  std::string_view name;
  std::span<const FactorySpec> factories;
};

// The process-wide table of the 112 known features, built on first use.
class FeatureTable {
 public:
  static const FeatureTableEntry* get(FeatureId id);
  static const FeatureTableEntry* get(std::uint16_t id) { return get(static_cast<FeatureId>(id)); }
  // All entries, ascending by id.
  static std::span<const FeatureTableEntry> entries() noexcept;
};

// The factories of `entry` that apply from `version` on, in list order.
std::vector<FactorySpec> factories_for(const FeatureTableEntry& entry, std::uint8_t version);

// Builds the typed objects of a feature the device reports with `id` and
// `version` at `feature_index`; unknown ids and too-old versions build none.
std::vector<FeatureObject> build_feature_objects(const std::shared_ptr<channel::HidppChannel>& channel,
                                                 std::uint8_t device_index, std::uint16_t id, std::uint8_t version,
                                                 std::uint8_t feature_index);

// The answer of the Root lookup for a feature the device has.
struct FeatureLookup {
  std::uint8_t index = 0;  // never 0
  std::uint8_t feature_type = 0;
  std::uint8_t version = 0;
  friend bool operator==(const FeatureLookup&, const FeatureLookup&) = default;
};

// The FeatureSet answer for one index.
struct FeatureSetEntry {
  std::uint16_t feature_id = 0;
  std::uint8_t feature_type = 0;
  std::uint8_t version = 0;
  friend bool operator==(const FeatureSetEntry&, const FeatureSetEntry&) = default;
};

}  // namespace quillfen::hidpp::feature

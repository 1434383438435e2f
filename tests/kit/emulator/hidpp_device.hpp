#pragma once
// An emulated HID++ device: HID++ 2.0 features (or a HID++ 1.0-only
// device), described by a small table. It serves requests addressed to one
// device index: 0xFF when it is attached directly (then it is a node model
// of its own), its slot when it is paired to an emulated receiver.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kit/emulator/model.hpp"

namespace quillfen::kit::emulator {

// Feature ids the emulator implements.
namespace feature {
inline constexpr std::uint16_t kRoot = 0x0000;
inline constexpr std::uint16_t kFeatureSet = 0x0001;
inline constexpr std::uint16_t kDeviceInformation = 0x0003;
inline constexpr std::uint16_t kDeviceTypeAndName = 0x0005;
inline constexpr std::uint16_t kBatteryStatus = 0x1000;
inline constexpr std::uint16_t kBatteryVoltage = 0x1001;
inline constexpr std::uint16_t kUnifiedBattery = 0x1004;
inline constexpr std::uint16_t kChangeHost = 0x1814;
inline constexpr std::uint16_t kHostsInfo = 0x1815;
inline constexpr std::uint16_t kBacklight2 = 0x1982;
inline constexpr std::uint16_t kHapticFeedback = 0x19B0;
inline constexpr std::uint16_t kReprogControls5 = 0x1B04;
inline constexpr std::uint16_t kWirelessDeviceStatus = 0x1D4B;
inline constexpr std::uint16_t kAdcMeasurement = 0x1F20;
inline constexpr std::uint16_t kSmartShift = 0x2110;
inline constexpr std::uint16_t kSmartShiftEnhanced = 0x2111;
inline constexpr std::uint16_t kHiResWheel = 0x2121;
inline constexpr std::uint16_t kThumbwheel = 0x2150;
inline constexpr std::uint16_t kAdjustableDpi = 0x2201;
inline constexpr std::uint16_t kExtendedDpi = 0x2202;
inline constexpr std::uint16_t kFnInversionDefault = 0x40A2;
inline constexpr std::uint16_t kFnInversionMultiHost = 0x40A3;
inline constexpr std::uint16_t kGestures2 = 0x6501;
inline constexpr std::uint16_t kColorLedEffects = 0x8070;
inline constexpr std::uint16_t kRgbEffects = 0x8071;
inline constexpr std::uint16_t kPerKeyLighting = 0x8080;
inline constexpr std::uint16_t kPerKeyLighting2 = 0x8081;
}  // namespace feature

// HID++ 2.0 error codes.
namespace err20 {
inline constexpr std::uint8_t kInvalidArgument = 0x02;
inline constexpr std::uint8_t kOutOfRange = 0x03;
inline constexpr std::uint8_t kHwError = 0x04;
inline constexpr std::uint8_t kLogitechInternal = 0x05;
inline constexpr std::uint8_t kInvalidFeatureIndex = 0x06;
inline constexpr std::uint8_t kInvalidFunctionId = 0x07;
inline constexpr std::uint8_t kBusy = 0x08;
inline constexpr std::uint8_t kUnsupported = 0x09;
}  // namespace err20

// HID++ 1.0 error codes.
namespace err10 {
inline constexpr std::uint8_t kInvalidSubId = 0x01;
inline constexpr std::uint8_t kInvalidAddress = 0x02;
inline constexpr std::uint8_t kInvalidValue = 0x03;
inline constexpr std::uint8_t kConnectFail = 0x04;
inline constexpr std::uint8_t kBusy = 0x07;
inline constexpr std::uint8_t kUnknownDevice = 0x08;
inline constexpr std::uint8_t kResourceError = 0x09;
inline constexpr std::uint8_t kRequestUnavailable = 0x0A;
}  // namespace err10

// What the device is. The DeviceTypeAndName type and the receivers' kind
// nibbles (which differ between Bolt and Unifying) are derived from it.
enum class DeviceKind : std::uint8_t {
  Keyboard,
  Mouse,
  Numpad,
  Presenter,
  Remote,
  Trackball,
  Touchpad,
  Tablet,
  Gamepad,
  Joystick,
  Headset,
  Unknown,
};

// DeviceTypeAndName device type (0..19).
[[nodiscard]] std::uint8_t device_type_code(DeviceKind kind);
// The kind nibble of a Bolt receiver's registers and notifications.
[[nodiscard]] std::uint8_t bolt_kind_nibble(DeviceKind kind);
// The kind nibble of a Unifying-family receiver's notifications.
[[nodiscard]] std::uint8_t unifying_kind_nibble(DeviceKind kind);

// One feature table entry; the table lists Root implicitly at index 0.
struct Feature {
  std::uint16_t id = 0;
  std::uint8_t version = 0;
  std::uint8_t type = 0;
};

// ControlInfo flags.
inline constexpr std::uint8_t kDivertable = 0x20;
inline constexpr std::uint8_t kRawXyCapable = 0x01;  // additional flags
inline constexpr std::uint8_t kAnalyticsCapable = 0x04;  // additional flags

// One reprogrammable control (ReprogControls5).
struct Control {
  std::uint16_t cid = 0;
  std::uint16_t task = 0;
  std::uint8_t flags = kDivertable;
  std::uint8_t additional_flags = 0;
  std::uint8_t position = 0;
  std::uint8_t group = 0;
  std::uint8_t group_mask = 0;
};

// Reporting state of one control, as ReprogControls5 functions 2 and 3 see it.
struct ControlReporting {
  bool divert = false;
  bool persist = false;
  bool raw_xy = false;
  bool force_raw_xy = false;
  std::uint16_t remap = 0;
  bool analytics = false;
  bool raw_wheel = false;

  bool operator==(const ControlReporting&) const = default;
};

// The values the four battery features report.
struct Battery {
  std::uint8_t percent = 80;
  std::uint8_t level_bits = 0x04;    // UnifiedBattery: 1 critical, 2 low, 4 good, 8 full
  std::uint8_t charging = 0;         // UnifiedBattery / BatteryStatus status 0..7
  std::uint16_t millivolts = 3900;   // BatteryVoltage, AdcMeasurement
  std::uint8_t voltage_flags = 0x00;  // BatteryVoltage flags byte
  std::uint8_t adc_flags = 0x01;      // AdcMeasurement flags; bit 0 clear = not ready
};

// One host slot of a multi-host device (HostsInfo function 1).
struct HostSlot {
  std::uint8_t status = 1;  // 0 empty, 1 paired
  std::uint8_t bus = 1;
  std::string name;
};

enum class DpiWrite : std::uint8_t {
  Store,    // any value is stored
  Nearest,  // the nearest supported value is stored
  Reject,   // a value outside the list is answered with InvalidArgument
};

// The small table a device model is built from. Every field has a default,
// so a test names only what it cares about.
struct DeviceSpec {
  std::string name = "Emulated Mouse";  // DeviceTypeAndName
  DeviceKind kind = DeviceKind::Mouse;
  // Wireless product id when paired; USB or Bluetooth product id when direct.
  std::uint16_t product_id = 0x4082;
  std::uint16_t bus_type = kBusUsb;  // direct devices only
  HidppInterface interface = HidppInterface::ShortAndLong;  // direct devices only
  std::string codename;              // receiver name register; empty: `name`
  std::array<std::uint8_t, 4> unit_id{0x11, 0x22, 0x33, 0x44};
  std::string serial;                // empty: DeviceInformation says not readable
  std::uint16_t transports = 0x0004;  // bit 0 BT, 1 BTLE, 2 eQuad, 3 USB
  std::array<std::uint16_t, 3> model_ids{0x4082, 0, 0};
  std::uint8_t extended_model_id = 0;
  std::uint8_t entity_count = 1;
  // Protocol version; major 1 makes a HID++ 1.0-only device.
  std::uint8_t protocol_major = 4;
  std::uint8_t protocol_minor = 5;
  // Feature table after Root. FeatureSet goes to index 1 unless it is listed
  // here or `feature_set` is false.
  std::vector<Feature> features;
  bool feature_set = true;
  // Replies to HID++ 2.0 requests: long reports (as devices do), or short.
  bool short_replies = false;
  // ReprogControls reporting reads also set every valid bit, as some
  // firmware does; readers must look at the value bits only.
  bool reporting_valid_bits = false;

  // Pointer: the DPI list as raw words (values, 0xE000|step markers).
  std::vector<std::uint16_t> dpi_list{400, 800, 1600, 3200};
  // ExtendedDpi: false sends the list's words over and over on every page,
  // never the 0x0000 terminator.
  bool dpi_list_terminated = true;
  std::uint16_t dpi = 1600;
  std::uint16_t default_dpi = 1000;
  std::uint16_t dpi_y = 0;  // ExtendedDpi; 0: the sensor has no separate Y
  std::uint8_t dpi_level = 0;
  std::uint8_t sensor_count = 1;
  DpiWrite dpi_write = DpiWrite::Nearest;

  // SmartShift: mode 1 free, 2 ratchet; auto-disengage 0xFF permanent.
  std::uint8_t smartshift_mode = 2;
  std::uint8_t auto_disengage = 30;
  std::uint8_t default_auto_disengage = 30;
  std::uint8_t tunable_torque = 50;

  // HiResWheel capability reply p0..p3 and mode flags (bit 0 diverted,
  // bit 1 high resolution, bit 2 inverted).
  std::array<std::uint8_t, 4> wheel_capability{0x08, 0x0C, 0x00, 0x00};
  std::uint8_t wheel_mode = 0x00;
  // A wheel that accepts a mode write but keeps its resolution bit.
  bool wheel_keeps_resolution = false;

  // Thumbwheel getInfo.
  std::uint16_t thumb_native_resolution = 18;
  std::uint16_t thumb_diverted_resolution = 120;
  std::uint8_t thumb_default_direction = 0;
  std::uint8_t thumb_capabilities = 0x08;

  // Fn inversion (1 = Fn keys inverted, that is Fn-lock off).
  std::uint8_t fn_inversion = 0;
  std::uint8_t fn_default_inversion = 0;

  // Controls and gestures.
  std::vector<Control> controls;
  std::vector<std::uint16_t> gestures;  // Gestures2 fields; an end marker follows

  Battery battery;

  // HapticFeedback: enabled flag, intensity 0..100, the two nibbles byte.
  bool haptics_enabled = false;
  std::uint8_t haptic_intensity = 60;
  std::uint8_t haptic_nibbles = 0x00;

  // Backlight2: the replies to function 0 (configuration) and 2 (state).
  std::vector<std::uint8_t> backlight_config{0x01, 0x08, 0x02, 0x00, 0x64, 0x03};
  std::vector<std::uint8_t> backlight_state{0x01, 0x00, 0x03, 0x02, 0x05, 0x00, 0x01, 0x2C};

  // ColorLedEffects (0x8070): the zone count it reports. A device that
  // reports 0 still takes writes to zones 0 to 3, as such firmware does.
  std::uint8_t led_zone_count = 4;
  // RgbEffects (0x8071): the effect ids of each cluster (0x0001 is the
  // static effect) and the two software-control bytes.
  std::vector<std::vector<std::uint16_t>> rgb_clusters{{0x0000, 0x0001}};
  std::array<std::uint8_t, 2> rgb_control{0x00, 0x00};
  // PerKeyLighting2 (0x8081): the presence bitmap of pages 0 to 2; bit k of
  // byte i stands for zone id 112 * page + 8 * i + k.
  std::array<std::array<std::uint8_t, 14>, 3> key_presence{};

  // Multi-host: ChangeHost / HostsInfo.
  std::vector<HostSlot> hosts{HostSlot{}};
  std::uint8_t current_host = 0;
};

// Observable wheel mode (HiResWheel flags).
struct WheelMode {
  bool diverted = false;
  bool high_resolution = false;
  bool inverted = false;
  bool operator==(const WheelMode&) const = default;
};

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// What a cluster shows after an RgbEffects cluster-effect write.
struct ClusterEffect {
  std::uint8_t effect_index = 0;
  Rgb colour;
  bool operator==(const ClusterEffect&) const = default;
};

struct SmartShiftState {
  std::uint8_t mode = 0;
  std::uint8_t auto_disengage = 0;
  std::uint8_t tunable_torque = 0;
  bool operator==(const SmartShiftState&) const = default;
};

class HidppDevice : public Model {
 public:
  // A device attached directly: it answers device index 0xFF.
  static std::shared_ptr<HidppDevice> direct(DeviceSpec spec);
  // A device for a receiver slot (`Receiver::pair` makes these).
  static std::shared_ptr<HidppDevice> paired(DeviceSpec spec, std::uint8_t slot);

  explicit HidppDevice(DeviceSpec spec, std::uint8_t index);

  [[nodiscard]] NodeDescription describe() const override;

  // The device index it answers and sends notifications with.
  [[nodiscard]] std::uint8_t index() const;
  void set_index(std::uint8_t index, std::optional<ReceiverLink> link);
  [[nodiscard]] DeviceSpec spec() const;

  // The feature table as the device lists it; index 0 is Root.
  [[nodiscard]] std::vector<Feature> feature_table() const;
  // The feature index of `id` in the table, or none (Root is 0).
  [[nodiscard]] std::optional<std::uint8_t> feature_index(std::uint16_t id) const;
  // Matches this device's requests to one function of one feature, for a
  // fault: `dev->add_fault({.kind = Fault::Kind::Drop, .match = dev->match(
  // feature::kFeatureSet, 1)})`. A feature it lacks matches index 0xFE.
  [[nodiscard]] RequestMatch match(std::uint16_t feature_id, std::optional<std::uint8_t> function = std::nullopt,
                                   std::optional<std::uint8_t> p0 = std::nullopt) const;

  // No answers and no notifications while asleep.
  void sleep();
  void wake();
  [[nodiscard]] bool asleep() const;
  // Called, outside the device's lock, when the device leaves for another
  // host (a ChangeHost write, or a host key pressed natively). A receiver
  // reports its link loss from it.
  void set_leave_hook(std::function<void()> hook);
  // The link comes back after a loss: non-persistent control reporting and
  // the thumb wheel's diversion are gone, and the device announces itself
  // with the WirelessDeviceStatus event.
  void reconnect();
  // The device lost power and came back with its firmware defaults: DPI,
  // SmartShift, wheel mode and Fn inversion as the firmware starts them.
  // Control reporting is left as it was (reconnect() clears that).
  void forget_settings();

  // Every request this device was asked to answer, awake or not.
  [[nodiscard]] std::vector<Report> requests() const;
  void clear_requests();

  // Observable state.
  [[nodiscard]] std::uint16_t dpi() const;
  [[nodiscard]] std::uint16_t dpi_y() const;
  [[nodiscard]] SmartShiftState smartshift() const;
  [[nodiscard]] WheelMode wheel_mode() const;
  [[nodiscard]] bool fn_lock() const;  // Fn inversion of the current host is 0
  [[nodiscard]] std::uint8_t fn_inversion(std::uint8_t host) const;
  [[nodiscard]] std::set<std::uint16_t> diverted_controls() const;
  [[nodiscard]] std::optional<ControlReporting> reporting(std::uint16_t cid) const;
  [[nodiscard]] std::uint8_t current_host() const;
  [[nodiscard]] bool thumbwheel_diverted() const;
  [[nodiscard]] bool thumbwheel_inverted() const;
  [[nodiscard]] bool haptics_enabled() const;
  [[nodiscard]] std::uint8_t haptic_intensity() const;
  [[nodiscard]] std::vector<std::uint8_t> haptic_patterns() const;  // played, in order
  // Lighting: the colour of each ColorLedEffects zone written; the effect of
  // each RgbEffects cluster written and the current control bytes; the key
  // colours shown (per-key colours take effect at a frame end, 0x8081
  // function 7, or a commit, 0x8080 function 5) and how many frames ended.
  [[nodiscard]] std::map<std::uint8_t, Rgb> zone_colours() const;
  [[nodiscard]] std::map<std::uint8_t, ClusterEffect> cluster_effects() const;
  [[nodiscard]] std::array<std::uint8_t, 2> rgb_control() const;
  [[nodiscard]] std::map<std::uint8_t, Rgb> key_colours() const;
  [[nodiscard]] int frame_ends() const;

  // Called with each request this device receives, before it is answered,
  // on the serving thread, with no lock of the device held: lets a test act
  // at an exact point of an exchange.
  void on_request(std::function<void(std::span<const std::uint8_t>)> hook);

  // State changes a test makes as the user would.
  void set_dpi(std::uint16_t dpi);
  void set_battery(Battery battery);
  void set_current_host(std::uint8_t host);
  // The reporting another host program left on a control (a crash, a kill):
  // what the next reader finds. A control the device lacks is ignored.
  void set_reporting(std::uint16_t cid, ControlReporting reporting);
  void set_smartshift(SmartShiftState state);

  // Notifications (software id 0), sent only when the device has the feature
  // and is awake.
  void notify(std::uint16_t feature_id, std::uint8_t function, std::vector<std::uint8_t> params);
  void notify_battery();              // UnifiedBattery function 0 from the current battery
  void notify_wireless_status(std::uint8_t status = 1, std::uint8_t request = 1, std::uint8_t reason = 0);
  void press_controls(std::vector<std::uint16_t> cids);  // ReprogControls function 0
  void move_raw_xy(std::int16_t dx, std::int16_t dy);     // ReprogControls function 1

  // The user's hand. A press or release of a diverted control sends the
  // diverted-buttons report of the diverted controls held (up to four); of
  // any other control it acts natively and is only recorded. A control in
  // analytics mode also sends an analytics event (function 2: id, 1 pressed
  // or 0 released).
  void press(std::uint16_t cid);
  void release(std::uint16_t cid);
  // Thumb-wheel turns and taps reach the host as 0x2150 events only while
  // the wheel is diverted; otherwise they are recorded as native input.
  // Pointer motion goes out as raw-XY reports only while a control diverted
  // with raw XY is held; otherwise it is native (recorded).
  void move_pointer(std::int16_t dx, std::int16_t dy);
  // A gesture as the hand makes it: press now, then each motion step one
  // `interval` after the other, then the release.
  void gesture(std::uint16_t cid, std::vector<std::pair<std::int16_t, std::int16_t>> steps, Millis interval);
  void turn_thumbwheel(std::int16_t rotation);
  void tap_thumbwheel();
  struct NativeInput {
    enum class Kind : std::uint8_t { Press, Release, Turn, Tap, Move };
    Kind kind;
    std::int32_t value = 0;  // the control id, the rotation, or dx
    std::int32_t dy = 0;
    bool operator==(const NativeInput&) const = default;
  };
  [[nodiscard]] std::vector<NativeInput> native_inputs() const;

 protected:
  void answer(std::span<const std::uint8_t> request, std::vector<Outgoing>& out) override;
  void refused(std::span<const std::uint8_t> request) override;

 private:
  void answer_locked(std::span<const std::uint8_t> request, std::vector<Outgoing>& out);
  void answer_v20(std::span<const std::uint8_t> request, std::vector<Outgoing>& out);
  // Under the lock: the device goes to another host and answers nothing more.
  void leave_for(std::uint8_t host);
  // Outside the lock: tells the link the device has gone.
  void leave_if_asked();
  [[nodiscard]] std::optional<std::uint8_t> host_key(std::uint16_t cid) const;
  // The entry whose reporting a control id addresses.
  [[nodiscard]] std::optional<std::size_t> control_slot(std::uint16_t cid) const;
  void answer_v10_only(std::span<const std::uint8_t> request, std::vector<Outgoing>& out);
  // Returns the reply parameters, or an error code; no value means no reply.
  struct Result;
  Result call(std::uint16_t feature_id, std::uint8_t function, std::span<const std::uint8_t> params);
  Result call_root(std::uint8_t function, std::span<const std::uint8_t> p);
  Result call_feature_set(std::uint8_t function, std::span<const std::uint8_t> p);
  Result call_device_info(std::uint8_t function, std::span<const std::uint8_t> p);
  Result call_type_and_name(std::uint8_t function, std::span<const std::uint8_t> p);
  Result call_adjustable_dpi(std::uint8_t function, std::span<const std::uint8_t> p);
  Result call_extended_dpi(std::uint8_t function, std::span<const std::uint8_t> p);
  Result call_reprog(std::uint8_t function, std::span<const std::uint8_t> p);
  Result call_fn_inversion(bool multi_host, std::uint8_t function, std::span<const std::uint8_t> p);
  Result call_hosts_info(std::uint8_t function, std::span<const std::uint8_t> p);
  Result call_change_host(std::uint8_t function, std::span<const std::uint8_t> p);
  Result call_color_led(std::uint8_t function, std::span<const std::uint8_t> p);
  Result call_rgb_effects(std::uint8_t function, std::span<const std::uint8_t> p);
  Result call_per_key2(std::uint8_t function, std::span<const std::uint8_t> p);
  void raw_per_key(std::span<const std::uint8_t> report);
  void end_frame();

  void hand(std::uint16_t cid, bool down);
  [[nodiscard]] bool has_feature(std::uint16_t id) const;
  [[nodiscard]] std::uint16_t accept_dpi(std::uint16_t wanted, bool& rejected) const;
  [[nodiscard]] std::vector<std::uint16_t> expanded_dpi_list() const;
  [[nodiscard]] Report notification(std::uint8_t feature_index, std::uint8_t function,
                                    std::span<const std::uint8_t> params) const;

  mutable std::mutex mutex_;
  DeviceSpec spec_;
  DeviceSpec firmware_;  // the spec as built, for forget_settings()
  std::vector<Feature> table_;  // index 0 is Root
  std::uint8_t index_;
  std::optional<ReceiverLink> link_;
  bool asleep_ = false;
  std::vector<Report> requests_;
  std::vector<ControlReporting> reporting_;  // parallel to spec_.controls
  std::vector<std::uint8_t> fn_inversion_;   // per host
  bool thumb_diverted_ = false;
  bool thumb_inverted_ = false;
  std::vector<std::uint8_t> patterns_;
  std::vector<std::uint16_t> held_;  // controls the user holds, press order
  std::vector<NativeInput> native_;
  std::map<std::uint8_t, Rgb> zones_;
  std::map<std::uint8_t, ClusterEffect> clusters_;
  std::map<std::uint8_t, Rgb> keys_pending_;
  std::map<std::uint8_t, Rgb> keys_;
  int frame_ends_ = 0;
  std::function<void(std::span<const std::uint8_t>)> request_hook_;
  std::function<void()> leave_hook_;
  bool leaving_ = false;
};

}  // namespace quillfen::kit::emulator

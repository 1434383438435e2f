/*
 * Plays a HID++ device in memory: it takes raw request reports, answers them from a spec, and
 * turns simulated hand actions into notifications or locally recorded input. A request enters
 * through answer, is logged and filtered in answer_locked, and then goes to the 1.0 or the 2.0
 * path; the 2.0 path looks the feature up in table_ and lets call pick the handler. The handlers
 * read and write spec_ and the maps beside it while answer_locked holds mutex_, so they take no
 * lock themselves. Notifications and hooks go out after the lock is released, because the methods
 * behind them lock again. A host switch is only marked under the lock and finished afterwards by
 * leave_if_asked.
 */
#include "kit/emulator/hidpp_device.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace quillfen::kit::emulator {

namespace {

// HID++ sends 16-bit values high byte first. 0x1234 splits into 0x12 and 0x34, and be16(0x12,
// 0x34) joins them again.
std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
std::uint16_t be16(std::uint8_t a, std::uint8_t b) { return static_cast<std::uint16_t>(a << 8 | b); }

}  // namespace

std::uint8_t device_type_code(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Keyboard: return 0;
    case DeviceKind::Remote: return 1;
    case DeviceKind::Numpad: return 2;
    case DeviceKind::Mouse: return 3;
    case DeviceKind::Touchpad: return 4;
    case DeviceKind::Trackball: return 5;
    case DeviceKind::Presenter: return 6;
    case DeviceKind::Headset: return 8;
    case DeviceKind::Tablet: return 9;  // no own type code; reads as unknown
    case DeviceKind::Joystick: return 11;
    case DeviceKind::Gamepad: return 12;
    case DeviceKind::Unknown: return 7;
  }
  // The switch has no default, so a compiler can warn about an enumerator left out. This return
  // covers values outside the enumeration and gives the same code as Unknown.
  return 7;
}

// Agrees with unifying_kind_nibble up to Presenter and then differs: Remote is 7 here and 5 there,
// Trackball 8 and 6, Touchpad 9 and 7. The two functions are therefore not interchangeable.
std::uint8_t bolt_kind_nibble(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Keyboard: return 1;
    case DeviceKind::Mouse: return 2;
    case DeviceKind::Numpad: return 3;
    case DeviceKind::Presenter: return 4;
    case DeviceKind::Remote: return 7;
    case DeviceKind::Trackball: return 8;
    case DeviceKind::Touchpad: return 9;
    case DeviceKind::Tablet: return 10;
    case DeviceKind::Gamepad: return 11;
    case DeviceKind::Joystick: return 12;
    case DeviceKind::Headset: return 13;
    case DeviceKind::Unknown: return 0;
  }
  return 0;
}

// Tablet, Gamepad, Joystick, Headset and Unknown all fall to the default and read as 0, so a kind
// added to the enumeration does too unless it gets its own case.
std::uint8_t unifying_kind_nibble(DeviceKind kind) {
  switch (kind) {
    case DeviceKind::Keyboard: return 1;
    case DeviceKind::Mouse: return 2;
    case DeviceKind::Numpad: return 3;
    case DeviceKind::Presenter: return 4;
    case DeviceKind::Remote: return 5;
    case DeviceKind::Trackball: return 6;
    case DeviceKind::Touchpad: return 7;
    default: return 0;
  }
}

// What a feature handler hands back to answer_v20: parameters for a reply, an error code, or
// nothing to send. A default-made Result is None, so silence is what results when neither reply
// nor error is asked for.
struct HidppDevice::Result {
  enum class Kind : std::uint8_t { Reply, Error, None };
  Kind kind = Kind::None;
  std::vector<std::uint8_t> params;
  std::uint8_t code = 0;

  static Result reply(std::vector<std::uint8_t> p) { return {Kind::Reply, std::move(p), 0}; }
  static Result error(std::uint8_t c) { return {Kind::Error, {}, c}; }
  static Result none() { return {}; }
};

// HID++ addresses a device that is attached without a receiver by index 0xFF.
std::shared_ptr<HidppDevice> HidppDevice::direct(DeviceSpec spec) {
  return std::make_shared<HidppDevice>(std::move(spec), 0xFF);
}

// Sets the index only. The receiver link arrives through set_index, and describe and the long-only
// rules test that link, not the index.
std::shared_ptr<HidppDevice> HidppDevice::paired(DeviceSpec spec, std::uint8_t slot) {
  return std::make_shared<HidppDevice>(std::move(spec), slot);
}

// Builds the feature table, whose positions are the feature indexes used on the wire. The order of
// the pushes therefore decides which index a host must send for each feature.
HidppDevice::HidppDevice(DeviceSpec spec, std::uint8_t index) : spec_(std::move(spec)), index_(index) {
  // Root has to sit at index 0, since a host asks it for the other indexes before it knows any of
  // them.
  table_.push_back(Feature{feature::kRoot, 0, 0});
  // A spec that lists the feature set itself keeps its own position, type and version for it;
  // otherwise the entry is added at index 1.
  const bool listed = std::any_of(spec_.features.begin(), spec_.features.end(),
                                  [](const Feature& f) { return f.id == feature::kFeatureSet; });
  if (spec_.feature_set && !listed) table_.push_back(Feature{feature::kFeatureSet, 0, 0});
  for (const auto& f : spec_.features) table_.push_back(f);
  // reporting_ runs parallel to spec_.controls: entry i holds the state of control i. Adding or
  // reordering controls later would break that pairing.
  reporting_.resize(spec_.controls.size());
  // At least one host must exist, because fn_inversion_ gets one entry per host and fn_lock
  // subtracts 1 from its size.
  if (spec_.hosts.empty()) spec_.hosts.push_back(HostSlot{});
  fn_inversion_.assign(spec_.hosts.size(), spec_.fn_inversion);
  if (spec_.codename.empty()) spec_.codename = spec_.name;
  // The copy is taken after the defaults above are filled in. forget_settings goes back to it once
  // requests have changed spec_.
  firmware_ = spec_;
}

NodeDescription HidppDevice::describe() const {
  std::lock_guard lock(mutex_);
  NodeDescription d;
  d.vendor_id = kLogitech;
  d.product_id = spec_.product_id;
  d.name = spec_.name;
  // Without a serial the four unit id bytes become eight hex digits: 01 2A 00 FF gives "012a00ff".
  d.unique_id = spec_.serial.empty()
                    ? fmt::format("{:02x}{:02x}{:02x}{:02x}", spec_.unit_id[0], spec_.unit_id[1],
                                  spec_.unit_id[2], spec_.unit_id[3])
                    : spec_.serial;
  // Behind a receiver the link decides bus, interface and path, and the spec's own bus_type and
  // interface are ignored. The path carries the receiver's product id and the slot, so two devices
  // on one receiver differ.
  if (link_) {
    d.bus_type = kBusUsb;
    d.interface = HidppInterface::ShortAndLong;
    d.phys = fmt::format("usb-emulator-{:04x}:{}", link_->product_id, link_->slot);
    d.receiver = link_;
  } else {
    d.bus_type = spec_.bus_type;
    d.interface = spec_.interface;
    d.phys = fmt::format("emulator-{:04x}/input2", spec_.product_id);
  }
  // Built last, because the descriptor has to fit the interface chosen in the branch above.
  d.report_descriptor = report_descriptor_for(d.interface);
  return d;
}

std::uint8_t HidppDevice::index() const {
  std::lock_guard lock(mutex_);
  return index_;
}

// Index and link change under one lock, so describe cannot see the new one beside the old one. An
// empty link makes the device count as directly attached.
void HidppDevice::set_index(std::uint8_t index, std::optional<ReceiverLink> link) {
  std::lock_guard lock(mutex_);
  index_ = index;
  link_ = std::move(link);
}

DeviceSpec HidppDevice::spec() const {
  std::lock_guard lock(mutex_);
  return spec_;
}

std::vector<Feature> HidppDevice::feature_table() const {
  std::lock_guard lock(mutex_);
  return table_;
}

// The result is the position in table_, which is the byte a host puts in a request. It locks
// mutex_, so code that already holds the lock searches the table itself, as notify does.
std::optional<std::uint8_t> HidppDevice::feature_index(std::uint16_t id) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < table_.size(); ++i) {
    if (table_[i].id == id) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// Builds a pattern for requests to this device under its present index and feature table. A
// feature the device lacks gives 0xFE as the feature byte instead of a failure. The index lookup
// comes before the lock because it locks too.
RequestMatch HidppDevice::match(std::uint16_t feature_id, std::optional<std::uint8_t> function,
                                std::optional<std::uint8_t> p0) const {
  const auto fi = feature_index(feature_id);
  std::lock_guard lock(mutex_);
  return RequestMatch{.device_index = index_, .byte2 = fi.value_or(0xFE), .function = function, .p0 = p0};
}

// Takes no lock; table_ is filled in the constructor and no method here changes it afterwards.
bool HidppDevice::has_feature(std::uint16_t id) const {
  return std::any_of(table_.begin(), table_.end(), [&](const Feature& f) { return f.id == id; });
}

// While asleep the device still logs requests but answers none, and notify drops its reports.
// Settings and held controls stay as they are.
void HidppDevice::sleep() {
  std::lock_guard lock(mutex_);
  asleep_ = true;
}

void HidppDevice::wake() {
  std::lock_guard lock(mutex_);
  asleep_ = false;
}

// Acts like a device coming back after a lost link: temporary control settings and the thumb wheel
// state go, while values such as the DPI stay.
void HidppDevice::reconnect() {
  {
    std::lock_guard lock(mutex_);
    asleep_ = false;
    for (auto& r : reporting_) {
      // A control marked persist keeps its whole reporting state, diversion included.
      if (r.persist) continue;
      // Only the remap is carried over; the fields not named here take their defaults, so
      // diversion, raw motion and analytics end.
      r = ControlReporting{.remap = r.remap};
    }
    thumb_diverted_ = false;
    thumb_inverted_ = false;
  }
  // Sent after the block, since notify locks mutex_ itself, and after asleep_ is cleared, since
  // notify would otherwise drop it.
  notify_wireless_status();
}

// Puts device settings back to the values of the construction-time copy. The DPI and the
// auto-disengage value go to the spec's defaults, not to what the device started with: a spec with
// dpi 1600 and default_dpi 1000 ends at 1000. Control reporting, haptics, lighting and the current
// host are left alone.
void HidppDevice::forget_settings() {
  std::lock_guard lock(mutex_);
  spec_.dpi = firmware_.default_dpi;
  spec_.dpi_y = firmware_.dpi_y;
  spec_.dpi_level = firmware_.dpi_level;
  spec_.smartshift_mode = firmware_.smartshift_mode;
  spec_.auto_disengage = firmware_.default_auto_disengage;
  spec_.tunable_torque = firmware_.tunable_torque;
  spec_.wheel_mode = firmware_.wheel_mode;
  // The size is passed back in so that each host keeps an entry; they all get the default
  // inversion.
  fn_inversion_.assign(fn_inversion_.size(), spec_.fn_default_inversion);
}

bool HidppDevice::asleep() const {
  std::lock_guard lock(mutex_);
  return asleep_;
}

// The log also holds requests that got no answer: those that came while asleep, those for another
// index, malformed ones, and those passed to refused.
std::vector<Report> HidppDevice::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HidppDevice::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::uint16_t HidppDevice::dpi() const {
  std::lock_guard lock(mutex_);
  return spec_.dpi;
}

std::uint16_t HidppDevice::dpi_y() const {
  std::lock_guard lock(mutex_);
  return spec_.dpi_y;
}

SmartShiftState HidppDevice::smartshift() const {
  std::lock_guard lock(mutex_);
  return {spec_.smartshift_mode, spec_.auto_disengage, spec_.tunable_torque};
}

// The mode byte holds three flags in its lowest bits. 0x05 gives true, false, true.
WheelMode HidppDevice::wheel_mode() const {
  std::lock_guard lock(mutex_);
  return {(spec_.wheel_mode & 0x01) != 0, (spec_.wheel_mode & 0x02) != 0, (spec_.wheel_mode & 0x04) != 0};
}

// The lock counts as on when the inversion value is 0. The host number is held to the last entry,
// since set_current_host takes any value: host 5 of 3 reads entry 2.
bool HidppDevice::fn_lock() const {
  std::lock_guard lock(mutex_);
  return fn_inversion_.at(std::min<std::size_t>(spec_.current_host, fn_inversion_.size() - 1)) == 0;
}

// A host number past the last entry throws std::out_of_range; it is not clamped as in fn_lock.
std::uint8_t HidppDevice::fn_inversion(std::uint8_t host) const {
  std::lock_guard lock(mutex_);
  return fn_inversion_.at(host);
}

std::set<std::uint16_t> HidppDevice::diverted_controls() const {
  std::lock_guard lock(mutex_);
  std::set<std::uint16_t> out;
  for (std::size_t i = 0; i < reporting_.size(); ++i) {
    if (reporting_[i].divert) out.insert(spec_.controls[i].cid);
  }
  return out;
}

// The loop only tests that the control exists, which is why the slot can be dereferenced without a
// check. The state itself comes from control_slot, which may choose a later entry with the same
// cid.
std::optional<ControlReporting> HidppDevice::reporting(std::uint16_t cid) const {
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < spec_.controls.size(); ++i) {
    if (spec_.controls[i].cid == cid) return reporting_[*control_slot(cid)];
  }
  return std::nullopt;
}

// Replaces the whole state without the capability checks that a host's write goes through in
// call_reprog. An unknown cid changes nothing.
void HidppDevice::set_reporting(std::uint16_t cid, ControlReporting reporting) {
  std::lock_guard lock(mutex_);
  if (const auto slot = control_slot(cid)) reporting_[*slot] = reporting;
}

std::uint8_t HidppDevice::current_host() const {
  std::lock_guard lock(mutex_);
  return spec_.current_host;
}

bool HidppDevice::thumbwheel_diverted() const {
  std::lock_guard lock(mutex_);
  return thumb_diverted_;
}

bool HidppDevice::thumbwheel_inverted() const {
  std::lock_guard lock(mutex_);
  return thumb_inverted_;
}

bool HidppDevice::haptics_enabled() const {
  std::lock_guard lock(mutex_);
  return spec_.haptics_enabled;
}

std::uint8_t HidppDevice::haptic_intensity() const {
  std::lock_guard lock(mutex_);
  return spec_.haptic_intensity;
}

// One entry for each play request, oldest first, repeats included.
std::vector<std::uint8_t> HidppDevice::haptic_patterns() const {
  std::lock_guard lock(mutex_);
  return patterns_;
}

std::map<std::uint8_t, Rgb> HidppDevice::zone_colours() const {
  std::lock_guard lock(mutex_);
  return zones_;
}

std::map<std::uint8_t, ClusterEffect> HidppDevice::cluster_effects() const {
  std::lock_guard lock(mutex_);
  return clusters_;
}

std::array<std::uint8_t, 2> HidppDevice::rgb_control() const {
  std::lock_guard lock(mutex_);
  return spec_.rgb_control;
}

// Holds committed colours only; those still waiting in keys_pending_ show up after end_frame.
std::map<std::uint8_t, Rgb> HidppDevice::key_colours() const {
  std::lock_guard lock(mutex_);
  return keys_;
}

int HidppDevice::frame_ends() const {
  std::lock_guard lock(mutex_);
  return frame_ends_;
}

// The hook runs inside answer, before the request is logged or answered, and without the lock
// held. It may therefore change the device, and the answer to that same request then shows the
// change.
void HidppDevice::on_request(std::function<void(std::span<const std::uint8_t>)> hook) {
  std::lock_guard lock(mutex_);
  request_hook_ = std::move(hook);
}

// Stores the value as given, without accept_dpi, so a DPI outside the list can be set up. No
// notification is sent.
void HidppDevice::set_dpi(std::uint16_t dpi) {
  std::lock_guard lock(mutex_);
  spec_.dpi = dpi;
}

// Changes what later battery requests read; a host is told only when notify_battery is called.
void HidppDevice::set_battery(Battery battery) {
  std::lock_guard lock(mutex_);
  spec_.battery = battery;
}

// Changes the number only. Unlike leave_for, it leaves the device awake and does not cause the
// leave hook to run.
void HidppDevice::set_current_host(std::uint8_t host) {
  std::lock_guard lock(mutex_);
  spec_.current_host = host;
}

void HidppDevice::set_smartshift(SmartShiftState state) {
  std::lock_guard lock(mutex_);
  spec_.smartshift_mode = state.mode;
  spec_.auto_disengage = state.auto_disengage;
  spec_.tunable_torque = state.tunable_torque;
}

// Builds the report without sending it. The function goes in the high nibble, so function 1
// becomes 0x10; the low nibble, where a request carries its software id, stays 0, which marks a
// HID++ 2.0 event. Parameters that do not fit the report are cut off. It takes no lock, so notify
// can call it while holding one.
Report HidppDevice::notification(std::uint8_t feature_index, std::uint8_t function,
                                 std::span<const std::uint8_t> params) const {
  Report r = long_report({kLongId, index_, feature_index, static_cast<std::uint8_t>(function << 4)});
  for (std::size_t i = 0; i < params.size() && i + 4 < r.size(); ++i) r[i + 4] = params[i];
  return r;
}

// Sends an event for a feature, or nothing when the device sleeps or does not have that feature.
// Callers need not test either case first.
void HidppDevice::notify(std::uint16_t feature_id, std::uint8_t function, std::vector<std::uint8_t> params) {
  Report r;
  {
    // Sleep state, feature index and device index are read under one lock, so the report fits a
    // single state of the device. Sending waits until the lock is gone.
    std::lock_guard lock(mutex_);
    if (asleep_) return;
    std::optional<std::uint8_t> fi;
    for (std::size_t i = 0; i < table_.size(); ++i) {
      if (table_[i].id == feature_id) {
        fi = static_cast<std::uint8_t>(i);
        break;
      }
    }
    if (!fi) return;
    r = notification(*fi, function, params);
  }
  emit(std::move(r));
}

// The battery is copied out first, because notify takes the same lock.
void HidppDevice::notify_battery() {
  Battery b;
  {
    std::lock_guard lock(mutex_);
    b = spec_.battery;
  }
  notify(feature::kUnifiedBattery, 0, {b.percent, b.level_bits, b.charging});
}

void HidppDevice::notify_wireless_status(std::uint8_t status, std::uint8_t request, std::uint8_t reason) {
  notify(feature::kWirelessDeviceStatus, 0, {status, request, reason});
}

// The report lists the controls that are down now, not what changed. {0x0052, 0x0053} gives 00 52
// 00 53, and an empty list says that everything is released. The report has four places, so
// further controls are left out.
void HidppDevice::press_controls(std::vector<std::uint16_t> cids) {
  std::vector<std::uint8_t> p;
  for (std::size_t i = 0; i < cids.size() && i < 4; ++i) {
    p.push_back(hi(cids[i]));
    p.push_back(lo(cids[i]));
  }
  notify(feature::kReprogControls5, 0, std::move(p));
}

// The signed steps travel as two's complement, high byte first: dx -2 and dy 3 become FF FE 00 03.
void HidppDevice::move_raw_xy(std::int16_t dx, std::int16_t dy) {
  const auto x = static_cast<std::uint16_t>(dx);
  const auto y = static_cast<std::uint16_t>(dy);
  notify(feature::kReprogControls5, 1, {hi(x), lo(x), hi(y), lo(y)});
}

// Only logs the request: no hook runs and no answer is made, but requests() shows that it was
// sent.
void HidppDevice::refused(std::span<const std::uint8_t> request) {
  std::lock_guard lock(mutex_);
  requests_.emplace_back(request.begin(), request.end());
}

void HidppDevice::press(std::uint16_t cid) { hand(cid, true); }
void HidppDevice::release(std::uint16_t cid) { hand(cid, false); }

// Carries one press or release through the same routes as real hardware. A diverted control is
// reported to the host, one that is not becomes native input, and a host key may send the device
// away. Decisions are made under the lock and acted on after it, because the notify calls lock
// again.
void HidppDevice::hand(std::uint16_t cid, bool down) {
  std::vector<std::uint16_t> report;
  bool diverted = false;
  bool analytics = false;
  std::optional<std::uint8_t> switch_to;
  {
    std::lock_guard lock(mutex_);
    // Pressing a control that is already down does not add it twice, so one release is enough to
    // clear it.
    if (down && std::find(held_.begin(), held_.end(), cid) == held_.end()) held_.push_back(cid);
    if (!down) std::erase(held_, cid);
    const auto reporting_of = [&](std::uint16_t c) -> const ControlReporting* {
      const auto slot = control_slot(c);
      return slot ? &reporting_[*slot] : nullptr;
    };
    const auto* r = reporting_of(cid);
    diverted = r && r->divert;
    analytics = r && r->analytics;
    // Diverted input does not reach native_, so a test can tell the two routes apart. Native input
    // is recorded even while the device sleeps.
    if (!diverted) native_.push_back({down ? NativeInput::Kind::Press : NativeInput::Kind::Release, cid});
    // A host key the host does not take switches the device itself.
    if (!diverted && down && !asleep_) {
      // The key counts only when it names an existing host other than the current one; pressing
      // the key of the current host does nothing more.
      const auto host = host_key(cid);
      if (host && *host < spec_.hosts.size() && *host != spec_.current_host) switch_to = host;
    }
    // held_ already includes this press or lacks this release, so the report shows the state after
    // the change. Held controls that are not diverted are skipped.
    for (const auto h : held_) {
      const auto* hr = reporting_of(h);
      if (hr && hr->divert && report.size() < 4) report.push_back(h);
    }
  }
  // A release goes the same way as a press: with nothing diverted still down, the report is empty.
  if (diverted) press_controls(std::move(report));
  if (analytics) notify(feature::kReprogControls5, 2, {hi(cid), lo(cid), static_cast<std::uint8_t>(down)});
  // Comes last, because leave_for puts the device to sleep and notify would then drop an analytics
  // event. leave_for expects the lock to be held and leave_if_asked takes it itself, hence the
  // inner block.
  if (switch_to) {
    {
      std::lock_guard lock(mutex_);
      leave_for(*switch_to);
    }
    leave_if_asked();
  }
}

// Motion goes to the host as raw steps when some held control is both diverted and set to raw
// motion; otherwise it is recorded as an ordinary pointer move. Raw motion on a control that is
// not diverted has no effect here.
void HidppDevice::move_pointer(std::int16_t dx, std::int16_t dy) {
  bool raw = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto h : held_)
      for (std::size_t i = 0; i < spec_.controls.size(); ++i)
        if (spec_.controls[i].cid == h && reporting_[i].divert && reporting_[i].raw_xy) raw = true;
    if (!raw) {
      native_.push_back({NativeInput::Kind::Move, dx, dy});
      return;
    }
  }
  move_raw_xy(dx, dy);
}

// An undiverted wheel records native input. A diverted one sends the rotation in the first two
// bytes, so -1 becomes FF FF, with the other four at zero.
void HidppDevice::turn_thumbwheel(std::int16_t rotation) {
  {
    std::lock_guard lock(mutex_);
    if (!thumb_diverted_) {
      native_.push_back({NativeInput::Kind::Turn, rotation});
      return;
    }
  }
  const auto r = static_cast<std::uint16_t>(rotation);
  notify(feature::kThumbwheel, 0, {hi(r), lo(r), 0x00, 0x00, 0x00, 0x00});
}

void HidppDevice::tap_thumbwheel() {
  {
    std::lock_guard lock(mutex_);
    if (!thumb_diverted_) {
      native_.push_back({NativeInput::Kind::Tap, 0});
      return;
    }
  }
  // A tap uses the same event as a turn, with zero rotation and 0x08 in the sixth byte.
  notify(feature::kThumbwheel, 0, {0x00, 0x00, 0x00, 0x00, 0x00, 0x08});
}

std::vector<HidppDevice::NativeInput> HidppDevice::native_inputs() const {
  std::lock_guard lock(mutex_);
  return native_;
}

// Handles one incoming request and adds at most one report to out. The hook is copied under the
// lock and called outside it, so it can use the device's locking methods. leave_if_asked runs only
// after answer_locked has let go of the lock, since it takes the lock and may call another hook.
void HidppDevice::answer(std::span<const std::uint8_t> request, std::vector<Outgoing>& out) {
  std::function<void(std::span<const std::uint8_t>)> hook;
  {
    std::lock_guard lock(mutex_);
    hook = request_hook_;
  }
  if (hook) hook(request);
  answer_locked(request, out);
  leave_if_asked();
}

// Chooses the entry that stands for a cid; the caller holds mutex_. With a plain entry at 0 and a
// divertable one at 3 it returns 3. With divertable entries at 1 and 4 it returns 1, because a
// divertable choice is not replaced.
std::optional<std::size_t> HidppDevice::control_slot(std::uint16_t cid) const {
  const auto& controls = spec_.controls;
  std::optional<std::size_t> slot;
  for (std::size_t i = 0; i < controls.size(); ++i) {
    if (controls[i].cid != cid) continue;
    // A control listed more than once reports through its divertable entry.
    if (!slot || ((controls[*slot].flags & kDivertable) == 0 && (controls[i].flags & kDivertable) != 0)) slot = i;
  }
  return slot;
}

void HidppDevice::set_leave_hook(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  leave_hook_ = std::move(hook);
}

void HidppDevice::leave_if_asked() {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // Reading and clearing the flag in one step makes the hook run once for each departure, though
    // both answer and hand call this method.
    if (!std::exchange(leaving_, false)) return;
    hook = leave_hook_;
  }
  if (hook) hook();
}

// The caller holds mutex_. From here on requests get no answer, and the mark in leaving_ waits for
// leave_if_asked, which can run the hook only without the lock.
void HidppDevice::leave_for(std::uint8_t host) {
  spec_.current_host = host;
  asleep_ = true;
  leaving_ = true;
}

// Finds the host, 0 to 2, that a control selects, first by its cid and then by its task. Entries
// with the same cid are tried in turn, so a later one may match by task.
std::optional<std::uint8_t> HidppDevice::host_key(std::uint16_t cid) const {
  for (const auto& c : spec_.controls) {
    if (c.cid != cid) continue;
    // The unsigned subtraction turns two range checks into one. 0x00D2 gives 1, while 0x00D0 wraps
    // to 0xFFFF and fails the test below. The task is handled in the same way from 0x00AE.
    const auto by_cid = static_cast<std::uint16_t>(cid - 0x00D1);
    if (by_cid < 3) return static_cast<std::uint8_t>(by_cid);
    const auto by_task = static_cast<std::uint16_t>(c.task - 0x00AE);
    if (by_task < 3) return static_cast<std::uint8_t>(by_task);
  }
  return std::nullopt;
}

// Presses a control at once and then queues raw motion and the release with growing delays, so the
// caller need not wait between steps.
void HidppDevice::gesture(std::uint16_t cid, std::vector<std::pair<std::int16_t, std::int16_t>> steps,
                          Millis interval) {
  press(cid);
  bool raw = false;
  std::optional<std::uint8_t> fi;
  std::vector<std::uint16_t> still_held;
  {
    std::lock_guard lock(mutex_);
    if (asleep_) return;
    for (std::size_t i = 0; i < spec_.controls.size(); ++i) {
      if (spec_.controls[i].cid == cid && reporting_[i].divert && reporting_[i].raw_xy) raw = true;
    }
    // The feature index is fetched while the lock is held; the reports are built after it is
    // released.
    for (std::size_t i = 0; i < table_.size(); ++i)
      if (table_[i].id == feature::kReprogControls5) fi = static_cast<std::uint8_t>(i);
    // The control leaves held_ now, although its release report goes out later. Calls made in
    // between already see it as up.
    std::erase(held_, cid);
    // The controls that stay down are gathered now, because the release report has to list them or
    // the host would take them as released too.
    for (const auto h : held_)
      for (std::size_t i = 0; i < spec_.controls.size(); ++i)
        if (spec_.controls[i].cid == h && reporting_[i].divert && still_held.size() < 4) still_held.push_back(h);
    if (!raw) {
      for (const auto& [dx, dy] : steps) native_.push_back({NativeInput::Kind::Move, dx, dy});
      native_.push_back({NativeInput::Kind::Release, cid});
      return;
    }
  }
  // The motion and the release leave later, as the hand makes them.
  Millis at = interval;
  // With an interval of 10 and three steps, the moves leave at 10, 20 and 30 and the release at
  // 40, so the release follows the last move.
  for (const auto& [dx, dy] : steps) {
    const auto x = static_cast<std::uint16_t>(dx);
    const auto y = static_cast<std::uint16_t>(dy);
    const std::array<std::uint8_t, 4> p{hi(x), lo(x), hi(y), lo(y)};
    emit(notification(*fi, 1, p), at);
    at += interval;
  }
  std::vector<std::uint8_t> p;
  for (const auto h : still_held) {
    p.push_back(hi(h));
    p.push_back(lo(h));
  }
  emit(notification(*fi, 0, p), at);
}

// Logs a request and decides whether it deserves an answer. It logs before filtering, so ignored
// requests can be seen in requests() as well. Each filter stays silent; error reports come only
// from the two protocol paths.
void HidppDevice::answer_locked(std::span<const std::uint8_t> request, std::vector<Outgoing>& out) {
  std::lock_guard lock(mutex_);
  requests_.emplace_back(request.begin(), request.end());
  if (asleep_) return;
  // Per-key colour reports get no answer.
  if (request.size() == kRawLightingLen && request[0] == kRawLightingId) {
    if (request[1] == index_ && spec_.protocol_major >= 2) raw_per_key(request);
    return;
  }
  // Only well-formed HID++ reports are answered; anything else is ignored,
  // as a device ignores reports it does not know.
  const bool is_short = request.size() == kShortLen && request[0] == kShortId;
  // Id and length must agree. A long id on a short report passes neither test and is ignored.
  const bool is_long = request.size() == kLongLen && request[0] == kLongId;
  if (!is_short && !is_long) return;
  // A directly attached long-only device ignores short reports. With a link set the rule is
  // dropped, since describe then presents both report lengths.
  if (is_short && !link_ && spec_.interface == HidppInterface::LongOnly) return;
  // Requests for another index get no error, because they are meant for a different device.
  if (request[1] != index_) return;
  if (spec_.protocol_major < 2) {
    answer_v10_only(request, out);
  } else {
    answer_v20(request, out);
  }
}

void HidppDevice::answer_v10_only(std::span<const std::uint8_t> request, std::vector<Outgoing>& out) {
  // A HID++ 1.0 device knows no features: the Root probe (sub-id 0x00) and
  // every other unknown sub-id get InvalidSubId; registers it does not have
  // get InvalidAddress.
  const std::uint8_t sub = request[2];
  const std::uint8_t code = (sub >= 0x80 && sub <= 0x83) ? err10::kInvalidAddress : err10::kInvalidSubId;
  // The error repeats the sub-id and the byte after it, which lets the host pair it with its
  // request. It is a short report even when the request was long.
  out.push_back({short_report({kShortId, index_, 0x8F, sub, request[3], code}), Millis{0}});
}

// Byte 3 of the request holds the function in its high nibble and the host's software id in the
// low one: 0x1A is function 1 with id 0xA. The handler sees only the function and the bytes after
// it.
void HidppDevice::answer_v20(std::span<const std::uint8_t> request, std::vector<Outgoing>& out) {
  const std::uint8_t fi = request[2];
  const std::uint8_t function = request[3] >> 4;
  const auto params = request.subspan(4);
  const bool long_only = !link_ && spec_.interface == HidppInterface::LongOnly;
  // A long-only device cannot send the short form, so short_replies has no effect on it unless a
  // link is set.
  const bool short_form = spec_.short_replies && !long_only;

  // The index is checked before the table is read. A bad index becomes an error report and not
  // silence, so the host need not wait for a timeout.
  Result result = fi < table_.size() ? call(table_[fi].id, function, params)
                                     : Result::error(err20::kInvalidFeatureIndex);
  switch (result.kind) {
    case Result::Kind::None:
      return;
    case Result::Kind::Error: {
      Report r = short_form ? short_report({}) : long_report({});
      r[1] = index_;
      // 0xFF in the feature place marks an error. The feature index and byte 3 of the request
      // follow, then the code: a failed request with index 05 and byte 3 of 1A gives FF 05 1A and
      // the code.
      r[2] = 0xFF;
      r[3] = fi;
      r[4] = request[3];
      r[5] = result.code;
      out.push_back({std::move(r), Millis{0}});
      return;
    }
    case Result::Kind::Reply: {
      Report r = short_form ? short_report({}) : long_report({});
      r[1] = index_;
      r[2] = fi;
      // Byte 3 goes back whole, software id included, so that the host can match the reply to its
      // request.
      r[3] = request[3];
      // Parameters beyond the report are dropped. A short HID++ report holds three, so a handler's
      // longer answer is cut down under short_replies.
      for (std::size_t i = 0; i < result.params.size() && i + 4 < r.size(); ++i) r[i + 4] = result.params[i];
      out.push_back({std::move(r), Millis{0}});
      return;
    }
  }
}

// Chooses the handler by feature id, so the order of table_ does not matter here. A case that
// breaks out did not know the function and ends in the InvalidFunctionId error at the bottom. It
// runs with mutex_ held.
HidppDevice::Result HidppDevice::call(std::uint16_t id, std::uint8_t fn, std::span<const std::uint8_t> p) {
  auto& s = spec_;
  switch (id) {
    case feature::kRoot:
      return call_root(fn, p);
    case feature::kFeatureSet:
      return call_feature_set(fn, p);
    case feature::kDeviceInformation:
      return call_device_info(fn, p);
    case feature::kDeviceTypeAndName:
      return call_type_and_name(fn, p);
    case feature::kBatteryStatus:
      if (fn == 0) {
        // The next lower step of the battery scale: 80 percent gives 50, 35 gives 20, and exactly
        // 20 gives 5 because the comparisons are strict.
        const std::uint8_t next = s.battery.percent > 50 ? 50 : (s.battery.percent > 20 ? 20 : 5);
        return Result::reply({s.battery.percent, next, s.battery.charging});
      }
      if (fn == 1) return Result::reply({4, 0x00, 0x00});
      break;
    case feature::kBatteryVoltage:
      if (fn == 0) return Result::reply({hi(s.battery.millivolts), lo(s.battery.millivolts), s.battery.voltage_flags});
      if (fn == 1) return Result::reply({0x00, 0x00, 0x00});
      break;
    case feature::kUnifiedBattery:
      if (fn == 0) return Result::reply({0x0F, 0x02});
      if (fn == 1) return Result::reply({s.battery.percent, s.battery.level_bits, s.battery.charging, 0x00});
      break;
    case feature::kAdcMeasurement:
      if (fn == 0) return Result::reply({hi(s.battery.millivolts), lo(s.battery.millivolts), s.battery.adc_flags});
      break;
    case feature::kChangeHost:
      return call_change_host(fn, p);
    case feature::kHostsInfo:
      return call_hosts_info(fn, p);
    case feature::kReprogControls5:
      return call_reprog(fn, p);
    case feature::kBacklight2:
      if (fn == 0) return Result::reply(s.backlight_config);
      if (fn == 2) return Result::reply(s.backlight_state);
      break;
    case feature::kHapticFeedback:
      if (fn == 0) return Result::reply({0x01, 0x00, 0x00});
      if (fn == 1) return Result::reply({static_cast<std::uint8_t>(s.haptics_enabled), s.haptic_intensity, s.haptic_nibbles});
      if (fn == 2) {
        // Both arguments are checked before either is stored, so a refused request changes
        // nothing. The intensity may run from 0 to 100.
        if (at(p, 0) > 1 || at(p, 1) > 100) return Result::error(err20::kInvalidArgument);
        s.haptics_enabled = at(p, 0) == 1;
        s.haptic_intensity = at(p, 1);
        return Result::reply({at(p, 0), at(p, 1), s.haptic_nibbles});
      }
      if (fn == 4) {
        // The pattern number is logged without a check, for haptic_patterns to return.
        patterns_.push_back(at(p, 0));
        return Result::reply({});
      }
      break;
    case feature::kSmartShift:
      if (fn == 0) return Result::reply({s.smartshift_mode, s.auto_disengage, s.default_auto_disengage});
      if (fn == 1) {
        // Zero means leave as it is: mode 0 with auto-disengage 20 changes only the second value.
        // The reply shows the resulting state, not the request.
        if (at(p, 0) > 2) return Result::error(err20::kInvalidArgument);
        if (at(p, 0) != 0) s.smartshift_mode = at(p, 0);
        if (at(p, 1) != 0) s.auto_disengage = at(p, 1);
        return Result::reply({s.smartshift_mode, s.auto_disengage, s.default_auto_disengage});
      }
      break;
    case feature::kSmartShiftEnhanced:
      if (fn == 0) return Result::reply({0x01, 0x00, 0x00});
      if (fn == 1) return Result::reply({s.smartshift_mode, s.auto_disengage, s.tunable_torque});
      if (fn == 2) {
        // Same rule as for the older feature above, with the torque as a third value. A zero
        // torque therefore keeps the stored one.
        if (at(p, 0) > 2) return Result::error(err20::kInvalidArgument);
        if (at(p, 0) != 0) s.smartshift_mode = at(p, 0);
        if (at(p, 1) != 0) s.auto_disengage = at(p, 1);
        if (at(p, 2) != 0) s.tunable_torque = at(p, 2);
        return Result::reply({s.smartshift_mode, s.auto_disengage, s.tunable_torque});
      }
      break;
    case feature::kHiResWheel:
      if (fn == 0) {
        return Result::reply(
            {s.wheel_capability[0], s.wheel_capability[1], s.wheel_capability[2], s.wheel_capability[3]});
      }
      if (fn == 1) return Result::reply({s.wheel_mode});
      if (fn == 2) {
        // Only three bits are kept, and those the wheel cannot change are then put back from the
        // stored mode. Asking for 0x07 on a wheel that cannot invert, with a stored mode of 0,
        // gives 0x03. The reply carries the stored mode, so the host can see what was not taken.
        std::uint8_t mode = at(p, 0) & 0x07;
        // A wheel that cannot invert keeps its direction.
        if ((s.wheel_capability[1] & 0x08) == 0) mode = static_cast<std::uint8_t>((mode & 0x03) | (s.wheel_mode & 0x04));
        if (s.wheel_keeps_resolution) mode = static_cast<std::uint8_t>((mode & ~0x02) | (s.wheel_mode & 0x02));
        s.wheel_mode = mode;
        return Result::reply({s.wheel_mode});
      }
      if (fn == 3) return Result::reply({0x01});
      break;
    case feature::kThumbwheel:
      if (fn == 0) {
        return Result::reply({hi(s.thumb_native_resolution), lo(s.thumb_native_resolution),
                              hi(s.thumb_diverted_resolution), lo(s.thumb_diverted_resolution),
                              static_cast<std::uint8_t>(s.thumb_default_direction & 0x01), s.thumb_capabilities});
      }
      if (fn == 1) {
        return Result::reply({static_cast<std::uint8_t>(thumb_diverted_), static_cast<std::uint8_t>(thumb_inverted_)});
      }
      if (fn == 2) {
        // Each argument must be 0 or 1. The test precedes both writes, so diversion cannot change
        // alone when the inversion value is bad.
        if (at(p, 0) > 1 || at(p, 1) > 1) return Result::error(err20::kInvalidArgument);
        thumb_diverted_ = at(p, 0) == 1;
        thumb_inverted_ = at(p, 1) == 1;
        return Result::reply({at(p, 0), at(p, 1)});
      }
      break;
    case feature::kAdjustableDpi:
      return call_adjustable_dpi(fn, p);
    case feature::kExtendedDpi:
      return call_extended_dpi(fn, p);
    case feature::kFnInversionDefault:
      return call_fn_inversion(false, fn, p);
    case feature::kFnInversionMultiHost:
      return call_fn_inversion(true, fn, p);
    case feature::kColorLedEffects:
      return call_color_led(fn, p);
    case feature::kRgbEffects:
      return call_rgb_effects(fn, p);
    case feature::kPerKeyLighting2:
      return call_per_key2(fn, p);
    case feature::kPerKeyLighting:
      if (fn == 5) {  // commit the colours sent in 0x12 reports
        end_frame();
        return Result::reply({});
      }
      break;
    case feature::kGestures2:
      if (fn == 0) {
        // The offset counts fields, not bytes, and one reply carries eight. With ten fields and an
        // offset of 8, the reply holds the last two, the 0x0100 marker and five zeros.
        const std::size_t offset = be16(at(p, 0), at(p, 1));
        std::vector<std::uint16_t> fields = s.gestures;
        fields.push_back(0x0100);  // end of the enumeration
        std::vector<std::uint8_t> out;
        for (std::size_t i = 0; i < 8; ++i) {
          const std::uint16_t f = offset + i < fields.size() ? fields[offset + i] : 0;
          out.push_back(hi(f));
          out.push_back(lo(f));
        }
        return Result::reply(std::move(out));
      }
      break;
    default:
      break;
  }
  return Result::error(err20::kInvalidFunctionId);
}

HidppDevice::Result HidppDevice::call_root(std::uint8_t fn, std::span<const std::uint8_t> p) {
  if (fn == 0) {
    const std::uint16_t id = be16(at(p, 0), at(p, 1));
    for (std::size_t i = 0; i < table_.size(); ++i) {
      if (table_[i].id == id) return Result::reply({static_cast<std::uint8_t>(i), table_[i].type, table_[i].version});
    }
    // Index 0 means not found. It cannot be mistaken for another feature, because Root always has
    // that index.
    return Result::reply({0, 0, 0});
  }
  // The third byte comes back unchanged, so a host can send a value of its own and recognise the
  // reply to this ping.
  if (fn == 1) return Result::reply({spec_.protocol_major, spec_.protocol_minor, at(p, 2)});
  return Result::error(err20::kInvalidFunctionId);
}

HidppDevice::Result HidppDevice::call_feature_set(std::uint8_t fn, std::span<const std::uint8_t> p) {
  // Root is not counted. A table of five entries reports 4, and the valid indexes still run from 0
  // to 4.
  if (fn == 0) return Result::reply({static_cast<std::uint8_t>(table_.size() - 1)});
  if (fn == 1) {
    const std::size_t i = at(p, 0);
    if (i >= table_.size()) return Result::error(err20::kInvalidArgument);
    return Result::reply({hi(table_[i].id), lo(table_[i].id), table_[i].type, table_[i].version});
  }
  return Result::error(err20::kInvalidFunctionId);
}

HidppDevice::Result HidppDevice::call_device_info(std::uint8_t fn, std::span<const std::uint8_t>) {
  const auto& s = spec_;
  if (fn == 0) {
    return Result::reply({s.entity_count, s.unit_id[0], s.unit_id[1], s.unit_id[2], s.unit_id[3], hi(s.transports),
                          lo(s.transports), hi(s.model_ids[0]), lo(s.model_ids[0]), hi(s.model_ids[1]),
                          lo(s.model_ids[1]), hi(s.model_ids[2]), lo(s.model_ids[2]), s.extended_model_id,
                          static_cast<std::uint8_t>(s.serial.empty() ? 0 : 1)});
  }
  if (fn == 1) return Result::reply({0x00, 'E', 'M', 'U', 0x01, 0x00});
  if (fn == 2) {
    // Agrees with the last byte of function 0, which is 1 only when a serial exists.
    if (s.serial.empty()) return Result::error(err20::kUnsupported);
    std::vector<std::uint8_t> out(12, 0);
    // The serial field is always 12 bytes: a shorter serial is filled with zeros and a longer one
    // loses its end.
    std::copy_n(s.serial.begin(), std::min<std::size_t>(12, s.serial.size()), out.begin());
    return Result::reply(std::move(out));
  }
  return Result::error(err20::kInvalidFunctionId);
}

// The host reads the length first and then the name in pieces of at most 16 characters. For a name
// of 20, offset 16 gives the last four, offset 20 an empty piece, and offset 21 an error.
HidppDevice::Result HidppDevice::call_type_and_name(std::uint8_t fn, std::span<const std::uint8_t> p) {
  const auto& name = spec_.name;
  if (fn == 0) return Result::reply({static_cast<std::uint8_t>(name.size())});
  if (fn == 1) {
    const std::size_t offset = at(p, 0);
    if (offset > name.size()) return Result::error(err20::kInvalidArgument);
    std::vector<std::uint8_t> out(name.begin() + static_cast<std::ptrdiff_t>(offset),
                                  name.begin() + static_cast<std::ptrdiff_t>(std::min(name.size(), offset + 16)));
    return Result::reply(std::move(out));
  }
  if (fn == 2) return Result::reply({device_type_code(spec_.kind)});
  return Result::error(err20::kInvalidFunctionId);
}

// Turns the wire form of the DPI list into plain values. A word from 0xE000 up stands for a range:
// its low 13 bits are the step, the value before it is the start and the word after it the end.
// 200, 0xE032, 400 has step 50 and gives 200, 250, 300, 350, 400. A zero word ends the list.
std::vector<std::uint16_t> HidppDevice::expanded_dpi_list() const {
  std::vector<std::uint16_t> out;
  const auto& w = spec_.dpi_list;
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == 0) break;
    if (w[i] >= 0xE000) {
      const unsigned step = w[i] & 0x1FFFu;
      // A range without a step, a start or an end stops the reading; the values found so far are
      // still returned.
      if (step == 0 || out.empty() || i + 1 >= w.size()) break;
      const unsigned end = w[++i];
      // The end is added after the loop, so it is present even when the step misses it: from 200
      // by 150 to 400 gives 200, 350, 400. Counting in unsigned keeps v from wrapping at 16 bits.
      for (unsigned v = out.back() + step; v < end; v += step) out.push_back(static_cast<std::uint16_t>(v));
      out.push_back(static_cast<std::uint16_t>(end));
    } else {
      out.push_back(w[i]);
    }
  }
  return out;
}

// Decides what becomes of a requested DPI under the spec's write policy. Callers must look at
// rejected before using the result, since a refusal returns the current DPI.
std::uint16_t HidppDevice::accept_dpi(std::uint16_t wanted, bool& rejected) const {
  rejected = false;
  if (spec_.dpi_write == DpiWrite::Store) return wanted;
  const auto list = expanded_dpi_list();
  // An empty list sets no limits, so any value passes. This also keeps min_element below from
  // being dereferenced on an empty range.
  if (list.empty() || std::find(list.begin(), list.end(), wanted) != list.end()) return wanted;
  if (spec_.dpi_write == DpiWrite::Reject) {
    rejected = true;
    return spec_.dpi;
  }
  // Takes the nearest listed value. On a tie the earlier entry wins: 600 between 400 and 800
  // becomes 400.
  return *std::min_element(list.begin(), list.end(), [&](std::uint16_t a, std::uint16_t b) {
    return std::abs(int{a} - int{wanted}) < std::abs(int{b} - int{wanted});
  });
}

HidppDevice::Result HidppDevice::call_adjustable_dpi(std::uint8_t fn, std::span<const std::uint8_t> p) {
  auto& s = spec_;
  if (fn == 0) return Result::reply({s.sensor_count});
  // Function 0 is answered first because it names no sensor. For the others a bad sensor number is
  // reported even before an unknown function.
  if (at(p, 0) >= s.sensor_count) return Result::error(err20::kInvalidArgument);
  if (fn == 1) {
    std::vector<std::uint8_t> out{at(p, 0)};
    // Seven words and the sensor byte make 15 bytes, which fit the 16 parameters of a long report.
    // Further words of the list are not sent.
    for (std::size_t i = 0; i < s.dpi_list.size() && i < 7; ++i) {
      out.push_back(hi(s.dpi_list[i]));
      out.push_back(lo(s.dpi_list[i]));
    }
    return Result::reply(std::move(out));
  }
  if (fn == 2) return Result::reply({at(p, 0), hi(s.dpi), lo(s.dpi), hi(s.default_dpi), lo(s.default_dpi)});
  if (fn == 3) {
    bool rejected = false;
    const auto v = accept_dpi(be16(at(p, 1), at(p, 2)), rejected);
    if (rejected) return Result::error(err20::kInvalidArgument);
    s.dpi = v;
    // Returns the stored DPI, which may differ from the one asked for when accept_dpi chose a near
    // value.
    return Result::reply({at(p, 0), hi(s.dpi), lo(s.dpi)});
  }
  return Result::error(err20::kInvalidFunctionId);
}

HidppDevice::Result HidppDevice::call_extended_dpi(std::uint8_t fn, std::span<const std::uint8_t> p) {
  auto& s = spec_;
  if (fn == 0) return Result::reply({s.sensor_count});
  if (at(p, 0) >= s.sensor_count) return Result::error(err20::kInvalidArgument);
  if (fn == 1) return Result::reply({at(p, 0), 0x00, 0x00});
  if (fn == 2) {
    // The list as one byte stream: big-endian words, a 0x0000 terminator,
    // 13 bytes per page.
    const std::size_t page = at(p, 2);
    // Sixteen pages of 13 bytes can be asked for, 208 bytes in all.
    if (page > 15) return Result::error(err20::kInvalidArgument);
    std::vector<std::uint8_t> stream;
    for (auto w : s.dpi_list) {
      stream.push_back(hi(w));
      stream.push_back(lo(w));
    }
    if (s.dpi_list_terminated) {
      stream.push_back(0);
      stream.push_back(0);
    } else {
      // Without a terminator the list is doubled until it covers the 208 readable bytes, so a
      // reader meets no padding zeros however far it pages. The test for an empty list prevents an
      // endless loop, as doubling nothing adds nothing.
      while (!s.dpi_list.empty() && stream.size() < 16 * 13 + 2) {
        const auto n = stream.size();
        for (std::size_t i = 0; i < n; ++i) stream.push_back(stream[i]);
      }
    }
    std::vector<std::uint8_t> out{at(p, 0), at(p, 1), at(p, 2)};
    for (std::size_t i = 0; i < 13; ++i) {
      // Since 13 is odd, a page can split a word. Page 1 starts at byte 13, the low byte of the
      // seventh word, so a reader has to join the pages before it takes words out.
      const std::size_t pos = page * 13 + i;
      out.push_back(pos < stream.size() ? stream[pos] : 0);
    }
    return Result::reply(std::move(out));
  }
  if (fn == 5) {
    // A dpi_y of 0 means there is no separate vertical value, and its default is then sent as 0
    // too.
    return Result::reply({at(p, 0), hi(s.dpi), lo(s.dpi), hi(s.default_dpi), lo(s.default_dpi), hi(s.dpi_y),
                          lo(s.dpi_y), hi(s.dpi_y ? s.default_dpi : 0), lo(s.dpi_y ? s.default_dpi : 0),
                          s.dpi_level});
  }
  // X, Y and level are all checked before anything is stored, so a bad level cannot leave a new X
  // behind.
  if (fn == 6) {
    bool rejected = false;
    const auto x = accept_dpi(be16(at(p, 1), at(p, 2)), rejected);
    if (rejected) return Result::error(err20::kInvalidArgument);
    const std::uint16_t wanted_y = be16(at(p, 3), at(p, 4));
    std::uint16_t y = 0;
    // Zero for Y skips accept_dpi, which might otherwise reject it or turn it into the nearest
    // listed DPI.
    if (wanted_y != 0) {
      y = accept_dpi(wanted_y, rejected);
      if (rejected) return Result::error(err20::kInvalidArgument);
    }
    if (at(p, 5) > 3) return Result::error(err20::kInvalidArgument);
    s.dpi = x;
    s.dpi_y = y;
    s.dpi_level = at(p, 5);
    return Result::reply({at(p, 0), hi(s.dpi), lo(s.dpi), hi(s.dpi_y), lo(s.dpi_y), s.dpi_level});
  }
  return Result::error(err20::kInvalidFunctionId);
}

HidppDevice::Result HidppDevice::call_reprog(std::uint8_t fn, std::span<const std::uint8_t> p) {
  const auto& controls = spec_.controls;
  if (fn == 0) return Result::reply({static_cast<std::uint8_t>(controls.size())});
  if (fn == 1) {
    const std::size_t i = at(p, 0);
    if (i >= controls.size()) return Result::error(err20::kInvalidArgument);
    const auto& c = controls[i];
    return Result::reply(
        {hi(c.cid), lo(c.cid), hi(c.task), lo(c.task), c.flags, c.position, c.group, c.group_mask, c.additional_flags});
  }
  // Only the two functions that work on one cid go further; both find their entry through
  // control_slot.
  if (fn != 2 && fn != 3) return Result::error(err20::kInvalidFunctionId);
  const std::uint16_t cid = be16(at(p, 0), at(p, 1));
  const auto slot = control_slot(cid);
  if (!slot) return Result::error(err20::kInvalidArgument);
  const std::size_t i = *slot;
  auto& r = reporting_[i];
  if (fn == 2) {
    // Values sit in the even bits and leave the odd ones free: diverted, persistent and raw motion
    // together give 0x01 | 0x04 | 0x10 = 0x15.
    const auto flags = static_cast<std::uint8_t>(r.divert | r.persist << 2 | r.raw_xy << 4 | r.force_raw_xy << 6);
    const auto ext = static_cast<std::uint8_t>(r.analytics | r.raw_wheel << 2);
    // Some devices also set the valid bits when read. 0x15 then becomes 0xBF, and a host must mask
    // the odd bits out to see the settings.
    if (spec_.reporting_valid_bits) {
      return Result::reply({at(p, 0), at(p, 1), static_cast<std::uint8_t>(flags | 0xAA), hi(r.remap), lo(r.remap),
                            static_cast<std::uint8_t>(ext | 0x0A)});
    }
    return Result::reply({at(p, 0), at(p, 1), flags, hi(r.remap), lo(r.remap), ext});
  }
  // Only the settings whose valid bit is set change.
  const std::uint8_t flags = at(p, 2);
  const std::uint8_t ext = at(p, 5);
  const auto& c = controls[i];
  // Refuses only turning diversion on, where valid bit and value bit are both set. Turning it off
  // with 0x02 is accepted on any control. Raw motion and analytics below follow the same rule.
  if ((flags & 0x03) == 0x03 && (c.flags & kDivertable) == 0) return Result::error(err20::kInvalidArgument);
  if ((flags & 0x30) == 0x30 && (c.additional_flags & kRawXyCapable) == 0) {
    return Result::error(err20::kInvalidArgument);
  }
  if ((ext & 0x03) == 0x03 && (c.additional_flags & kAnalyticsCapable) == 0) {
    return Result::error(err20::kInvalidArgument);
  }
  ControlReporting next = r;
  // 0x03 turns diversion on, 0x02 turns it off, and 0x01 alone changes nothing because the valid
  // bit is missing.
  if (flags & 0x02) next.divert = flags & 0x01;
  if (flags & 0x08) next.persist = flags & 0x04;
  if (flags & 0x20) next.raw_xy = flags & 0x10;
  if (flags & 0x80) next.force_raw_xy = flags & 0x40;
  // The remap has no valid bit, so each write replaces it. A host that changes only a flag must
  // send the current remap again, or it is overwritten with whatever the request holds.
  next.remap = be16(at(p, 3), at(p, 4));
  if (ext & 0x02) next.analytics = ext & 0x01;
  if (ext & 0x08) next.raw_wheel = ext & 0x04;
  r = next;
  // Repeats the request's bytes, not the stored state, so settings left alone do not appear in it.
  return Result::reply({at(p, 0), at(p, 1), flags, at(p, 3), at(p, 4), ext});
}

// Serves two features with different layouts. The single-host form works on the current host and
// takes the value in the first byte; the multi-host form takes a host there and the value in the
// second.
HidppDevice::Result HidppDevice::call_fn_inversion(bool multi_host, std::uint8_t fn, std::span<const std::uint8_t> p) {
  auto& s = spec_;
  if (!multi_host) {
    auto& inv = fn_inversion_[s.current_host];
    if (fn == 0) return Result::reply({inv, s.fn_default_inversion});
    if (fn == 1) {
      if (at(p, 0) > 1) return Result::error(err20::kInvalidArgument);
      inv = at(p, 0);
      return Result::reply({inv, s.fn_default_inversion});
    }
    return Result::error(err20::kInvalidFunctionId);
  }
  // 0xFF stands for the current host. The reply names the real number, so the host learns which
  // entry was meant.
  const std::uint8_t host = at(p, 0) == 0xFF ? s.current_host : at(p, 0);
  if (host >= fn_inversion_.size()) return Result::error(err20::kInvalidArgument);
  if (fn == 0) return Result::reply({host, fn_inversion_[host], s.fn_default_inversion});
  if (fn == 1) {
    if (at(p, 1) > 1) return Result::error(err20::kInvalidArgument);
    fn_inversion_[host] = at(p, 1);
    return Result::reply({host, fn_inversion_[host], s.fn_default_inversion});
  }
  return Result::error(err20::kInvalidFunctionId);
}

HidppDevice::Result HidppDevice::call_hosts_info(std::uint8_t fn, std::span<const std::uint8_t> p) {
  const auto& s = spec_;
  const auto count = static_cast<std::uint8_t>(s.hosts.size());
  if (fn == 0) return Result::reply({0x01, 0x00, count, s.current_host});
  const std::uint8_t host = at(p, 0);
  // Checked after function 0, which names no host, and before the host entry is used.
  if (host >= count) return Result::error(err20::kInvalidArgument);
  const auto& h = s.hosts[host];
  if (fn == 1) {
    return Result::reply({host, h.status, h.bus, 0x01, static_cast<std::uint8_t>(h.name.size()), 0x18});
  }
  if (fn == 2) {
    const std::size_t offset = at(p, 1);
    std::vector<std::uint8_t> out{host, static_cast<std::uint8_t>(offset)};
    // Two header bytes leave room for 14 characters. A name of 20 read from offset 14 gives the
    // last six, and an offset past the end gives the header alone.
    for (std::size_t i = offset; i < h.name.size() && out.size() < 16; ++i) out.push_back(static_cast<std::uint8_t>(h.name[i]));
    return Result::reply(std::move(out));
  }
  return Result::error(err20::kInvalidFunctionId);
}

HidppDevice::Result HidppDevice::call_change_host(std::uint8_t fn, std::span<const std::uint8_t> p) {
  auto& s = spec_;
  const auto count = static_cast<std::uint8_t>(s.hosts.size());
  if (fn == 0) return Result::reply({count, s.current_host, 0x00});
  if (fn == 1) {
    if (at(p, 0) >= count) return Result::error(err20::kInvalidArgument);
    // The device leaves for the other host at once: no reply, and nothing
    // more from it here.
    if (at(p, 0) != s.current_host) leave_for(at(p, 0));
    // Choosing the current host also gets no reply, though the device then stays awake. For a real
    // switch, answer finishes the departure once the lock is released.
    return Result::none();
  }
  return Result::error(err20::kInvalidFunctionId);
}

HidppDevice::Result HidppDevice::call_color_led(std::uint8_t fn, std::span<const std::uint8_t> p) {
  if (fn == 0) return Result::reply({spec_.led_zone_count, 0x00, 0x00});
  if (fn == 3) {
    const std::uint8_t zone = at(p, 0);
    // A zone count of 0 is still reported as 0 by function 0, yet zones 0 to 3 can be written and
    // zone 4 is refused.
    const std::uint8_t limit = spec_.led_zone_count == 0 ? 4 : spec_.led_zone_count;
    if (zone >= limit) return Result::error(err20::kInvalidArgument);
    // The second parameter is not read; the colour starts at the third.
    zones_[zone] = Rgb{at(p, 2), at(p, 3), at(p, 4)};
    return Result::reply({zone});
  }
  return Result::error(err20::kInvalidFunctionId);
}

HidppDevice::Result HidppDevice::call_rgb_effects(std::uint8_t fn, std::span<const std::uint8_t> p) {
  const auto& clusters = spec_.rgb_clusters;
  if (fn == 0) {
    // Device info (FF FF), cluster info (c FF) or effect info (c e).
    const std::uint8_t c = at(p, 0);
    const std::uint8_t e = at(p, 1);
    // Tested before the range check, which would refuse cluster 0xFF.
    if (c == 0xFF && e == 0xFF) return Result::reply({0xFF, 0xFF, static_cast<std::uint8_t>(clusters.size())});
    if (c >= clusters.size()) return Result::error(err20::kInvalidArgument);
    const auto& effects = clusters[c];
    if (e == 0xFF) return Result::reply({c, 0xFF, 0x00, 0x00, static_cast<std::uint8_t>(effects.size())});
    if (e >= effects.size()) return Result::error(err20::kInvalidArgument);
    return Result::reply({c, e, hi(effects[e]), lo(effects[e])});
  }
  if (fn == 1) {
    const std::uint8_t c = at(p, 0);
    const std::uint8_t e = at(p, 1);
    if (c >= clusters.size() || e >= clusters[c].size()) return Result::error(err20::kInvalidArgument);
    // Stores the effect's position within the cluster, not the 16-bit effect id that function 0
    // reports for it.
    clusters_[c] = ClusterEffect{e, Rgb{at(p, 2), at(p, 3), at(p, 4)}};
    return Result::reply({c, e});
  }
  if (fn == 5) {
    // Software control: p0 0 reads the two bytes, 1 writes them; the reply
    // repeats the request's three bytes.
    if (at(p, 0) == 0) return Result::reply({0x00, spec_.rgb_control[0], spec_.rgb_control[1]});
    if (at(p, 0) != 1) return Result::error(err20::kInvalidArgument);
    spec_.rgb_control = {at(p, 1), at(p, 2)};
    return Result::reply({0x01, at(p, 1), at(p, 2)});
  }
  return Result::error(err20::kInvalidFunctionId);
}

HidppDevice::Result HidppDevice::call_per_key2(std::uint8_t fn, std::span<const std::uint8_t> p) {
  if (fn == 0) {
    const std::uint8_t page = at(p, 1);
    // The presence bitmap has three pages, 0 to 2; the page number comes from the second
    // parameter.
    if (page > 2) return Result::error(err20::kInvalidArgument);
    std::vector<std::uint8_t> out{0x00, page};
    const auto& bitmap = spec_.key_presence[page];
    out.insert(out.end(), bitmap.begin(), bitmap.end());
    return Result::reply(std::move(out));
  }
  if (fn == 6) {  // one colour for up to 13 zone ids; id 0 marks an unused position
    const Rgb colour{at(p, 0), at(p, 1), at(p, 2)};
    for (std::size_t i = 3; i < 16; ++i) {
      // Colours wait in keys_pending_ until function 7 commits them. A zone sent twice before that
      // keeps the later colour.
      if (at(p, i) != 0) keys_pending_[at(p, i)] = colour;
    }
    return Result::reply({});
  }
  if (fn == 7) {
    end_frame();
    return Result::reply({});
  }
  return Result::error(err20::kInvalidFunctionId);
}

// Runs under the lock that answer_locked holds, which has also checked the report's length; the
// subtraction of 8 below relies on that.
void HidppDevice::raw_per_key(std::span<const std::uint8_t> report) {
  // 0x12, index, feature index, function 3, then four bytes and key slots
  // of (key, r, g, b); byte 7 is the slot count.
  const auto fi = report[2];
  // A report for another feature or function is dropped without an error, since this report type
  // gets no answer.
  if (fi >= table_.size() || table_[fi].id != feature::kPerKeyLighting || (report[3] >> 4) != 3) return;
  // The claimed count is capped by the slots that fit, so a count that is too large cannot read
  // past the end. A report of 64 bytes has room for (64 - 8) / 4 = 14.
  const std::size_t slots = std::min<std::size_t>(report[7], (report.size() - 8) / 4);
  for (std::size_t s = 0; s < slots; ++s) {
    const std::size_t o = 8 + 4 * s;
    // Key usage 0 is no key.
    if (report[o] != 0) keys_pending_[report[o]] = Rgb{report[o + 1], report[o + 2], report[o + 3]};
  }
}

// Commits the waiting colours for both per-key features. Keys not named in this frame keep their
// earlier colour. The counter rises even for an empty frame, so it counts commits and not changes.
void HidppDevice::end_frame() {
  for (const auto& [key, colour] : keys_pending_) keys_[key] = colour;
  keys_pending_.clear();
  ++frame_ends_;
}

}  // namespace quillfen::kit::emulator

// Every response variant with both result forms, the envelopes and a server
// error, against bytes written by hand from the wire rules.
#include <gtest/gtest.h>

#include "ipc/envelope.hpp"
#include "ipc/wire.hpp"
#include "hex.hpp"

namespace quillfen::ipc {
namespace {

using core::binding::action_ring::RingPosition;
using test::hex;
using test::text_hex;
using test::to_hex;
using P = AgentResponse;
using core::hid::route::DeviceRoute;
using E = core::hid::device_error::DeviceError;
using core::hid::device_error::DeviceOperation;
using core::binding::ApplicationTargetWire;
using core::binding::action_ring::RingIcon;
using core::hid::smartshift::AutoDisengage;
using core::hid::smartshift::SmartShiftMode;
using core::hid::smartshift::SmartShiftStatus;
using core::hid::smartshift::SmartShiftThreshold;

// In order: three flags (01 00 00), inventory state 01, protocol version 23 (35), the text "1.0"
// behind its length 03, then two more flags (01 00).
constexpr const char* STATUS = "01 00 00 01 23 03 31 2E 30 01 00";  // the 11-byte worked example

// The record behind STATUS. lost_controls stays empty, so nothing follows the last flag. The
// snapshots build on it and change with it.
AgentStatus status() {
  AgentStatus s;
  s.accessibility = true;
  s.input_hook = false;
  s.launch_at_login = false;
  s.inventory = InventoryState::Ready;
  s.protocol_version = 35;
  s.version = "1.0";
  s.input_monitoring = true;
  s.inventory_flag = false;
  return s;
}

// Controls lost to another program follow the record's last field, only
// when there are any: a Bolt slot 2 route, then the control id.
constexpr const char* LOST = "01 00 08 31 41 32 42 33 43 34 44 02 C3";
// LOST reads as count 01, the route in eleven bytes, then control id C3, which is below 251 and so
// takes one byte.
AgentStatus status_with_lost() {
  AgentStatus s = status();
  s.lost_controls = {LostControl{DeviceRoute{DeviceRoute::Bolt{"1A2B3C4D", 2}}, 0x00C3}};
  return s;
}

AgentSnapshot bare_snapshot() {
  AgentSnapshot s;
  s.status = status();
  return s;
}

core::hid::inventory::StandaloneDevice glow() {
  core::hid::inventory::StandaloneDevice d;
  // This route is a plain record, so GLOW starts directly with FB 6D 04 and has no leading route
  // tag such as the 03 of a RawHid DeviceRoute.
  d.route = {0x046D, 0xC900, 0xFF43, 0x0202, "id:1"};
  d.name = "Litra Glow";
  d.kind = core::config::DeviceKind::Light;
  d.online = true;
  core::config::LightCapabilities caps;
  caps.power = true;
  // from_raw() is dereferenced unchecked, so these numbers must pass its checks. Low end 20, high
  // end 250, step 1 and the unit become 14 FA 01 01; 250 is the largest value that still fits in
  // one byte.
  caps.brightness = *core::config::LightValueRange::from_raw({20, 250, 1, core::config::LightUnit::Lumens});
  // Becomes FB 8C 0A FB 64 19 64 02: 2700 is 0x0A8C, 6500 is 0x1964, and the step 100 fits in one
  // byte.
  caps.temperature = *core::config::LightValueRange::from_raw({2700, 6500, 100, core::config::LightUnit::Kelvin});
  d.light_capabilities = caps;
  d.driver_id = "litra";
  d.registry_model_id = "8c900";
  return d;
}
// Each light range follows its own 01 marker for a present value, as does the model id at the end.
// text_hex() derives the length bytes, so a changed text needs no recount, but glow() must change
// with it.
const std::string GLOW =
    "FB 6D 04 FB 00 C9 FB 43 FF FB 02 02 04 69 64 3A 31 " + text_hex("Litra Glow") +
    " 00 00 00 00 00 00 0D 01 00 01 01 01 14 FA 01 01 01 FB 8C 0A FB 64 19 64 02 00 00 " + text_hex("litra") +
    " 01 " + text_hex("8c900");

AgentSnapshot full_snapshot() {
  AgentSnapshot s = bare_snapshot();
  core::hid::inventory::ReceiverInfo r;
  r.name = "R";
  r.vendor_id = 0x046D;
  r.product_id = 0xC548;
  r.uid = "U";
  core::hid::inventory::PairedDevice d;
  d.slot = 1;
  d.kind = core::config::DeviceKind::Mouse;
  d.online = true;
  d.battery = core::hid::battery::BatteryInfo{80, core::hid::battery::BatteryLevel::Good,
                                              core::hid::battery::ChargingStatus::Charging};
  r.devices.push_back(d);
  s.receivers.push_back(r);
  s.standalone.push_back(glow());
  s.camera_active = true;
  s.pairing = PairingState{PairingState::Starting{}};
  s.current_app = ApplicationTargetWire{"/a", "A"};
  s.recent_apps = {ApplicationTargetWire{"/a", "A"}};
  return s;
}
// Name "R", vendor and product id, then 01 01 55 for a present uid "U". The following 01 counts
// the devices, and the device itself starts at its slot 01. Its battery is 01 50 02 01: present,
// 80, Good, Charging.
const std::string RECEIVER = "01 52 FB 6D 04 FB 48 C5 01 01 55 01 01 00 00 00 01 01 50 02 01 00 00";
// Strings in one source file are initialised from top to bottom, so this must stay below RECEIVER
// and GLOW, whose values it copies. The 01 before each of them is a list count. The tail is
// camera_active 01, pairing 01 00 (present, Starting), current_app 01 with "/a" and "A", then one
// recent app.
const std::string FULL_SNAPSHOT = std::string(STATUS) + " 01 " + RECEIVER + " 01 " + GLOW +
                                  " 01 01 00 01 02 2F 61 01 41 01 02 2F 61 01 41";
// The zeros are no receivers, no standalone devices, camera off, no pairing, no current app and no
// recent apps.
const std::string BARE_SNAPSHOT = std::string(STATUS) + " 00 00 00 00 00 00";

struct ResponseCase {
  std::string name;
  std::string bytes;  // the whole response payload, request id 7
  AgentResponse response;
};

// The status carries the lost control, yet its bytes come after the whole snapshot, not after the
// status inside it. Directly behind STATUS, the leading 01 of LOST would be read as a receiver
// count.
AgentSnapshot snapshot_with_lost() {
  AgentSnapshot snapshot;
  snapshot.status = status_with_lost();
  return snapshot;
}

// The coverage loop of the test looks at methods, not at error kinds. The DeviceError tags 00 to
// 0D have one row each, spread over several methods, four of them under set_fn_lock; a new error
// kind needs a row added by hand.
std::vector<ResponseCase> response_cases() {
  using Digits = PasskeyPrompt::Digits;
  using Clicks = PasskeyPrompt::Clicks;
  // Becomes 09 01 00 04 43 6F 70 79 00 02 00: the number 9, one entry, position Top, the text
  // "Copy", false, icon 02, and 00 for the missing last field. ring2 fills that field, so its
  // bytes end in 01 03 61 70 70.
  ActionRingInvocation ring{9, {{RingPosition::Top, ActionRingEntry{"Copy", false, RingIcon::Copy}}}, {}};
  ActionRingInvocation ring2{9,
                             {{RingPosition::Top, ActionRingEntry{"Copy", false, RingIcon::Copy}},
                              {RingPosition::TopLeft, ActionRingEntry{"B", true, RingIcon::Ban}}},
                             std::string("app")};
  // After id 07, a 00 means a normal answer, and the method tag comes next. Where the method can
  // fail, one more byte separates success (00) from error (01), so 07 00 04 01 08 04 is id 7,
  // answered, set_dpi, failed, RequestTimedOut, WriteDpi. In P::SetDpi{{}} the inner braces are
  // the empty success. Floats are four raw bytes, low byte first: -1.0 is 00 00 80 BF.
  return {
      {"protocol_version", "07 00 00 23", {P::ProtocolVersion{35}}},
      {"status", fmt::format("07 00 01 {}", STATUS), {P::Status{status()}}},
      {"status with a lost control", fmt::format("07 00 01 {} {}", STATUS, LOST), {P::Status{status_with_lost()}}},
      {"snapshot with a lost control", "07 00 0E " + BARE_SNAPSHOT + " " + LOST,
       {P::Snapshot{snapshot_with_lost()}}},
      {"observe with a lost control", "07 00 17 05 " + BARE_SNAPSHOT + " " + LOST,
       {P::Observe{5, snapshot_with_lost()}}},
      {"inventory empty", "07 00 02 00", {P::Inventory{}}},
      {"inventory", "07 00 02 01 " + RECEIVER, {P::Inventory{full_snapshot().receivers}}},
      {"reload_config done", "07 00 03 00", {P::ReloadConfig{{}}}},
      {"reload_config failed", "07 00 03 01 03 62 61 64", {P::ReloadConfig{std::unexpected(std::string("bad"))}}},
      {"set_dpi done", "07 00 04 00", {P::SetDpi{{}}}},
      {"set_dpi timed out", "07 00 04 01 08 04",
       {P::SetDpi{std::unexpected(E{E::RequestTimedOut{DeviceOperation::WriteDpi}})}}},
      {"set_lighting done", "07 00 05 00", {P::SetLighting{{}}}},
      {"set_lighting not found", "07 00 05 01 01", {P::SetLighting{std::unexpected(E{E::DeviceNotFound{}})}}},
      {"set_smartshift done", "07 00 06 00", {P::SetSmartshift{{}}}},
      {"set_smartshift unreachable", "07 00 06 01 02 02",
       {P::SetSmartshift{std::unexpected(E{E::DeviceUnreachable{2}})}}},
      {"read_dpi", "07 00 07 00 FB 40 06 03 FB 90 01 FB 20 03 FB 40 06",
       {P::ReadDpi{core::hid::readings::DpiReading{1600, {400, 800, 1600}}}}},
      {"read_dpi feature error", "07 00 07 01 06 02 FB 01 22 07",
       {P::ReadDpi{std::unexpected(E{E::HidppFeature{DeviceOperation::ReadDpi, 0x2201,
                                                     core::hid::hidpp_error::ErrorCode::InvalidFunctionId}})}}},
      {"read_smartshift", "07 00 08 00 01 1E 00",
       {P::ReadSmartshift{SmartShiftStatus{SmartShiftMode::Ratchet,
                                           AutoDisengage::threshold(*SmartShiftThreshold::try_new(30)), {}}}}},
      {"read_smartshift unsupported", "07 00 08 01 07 05 FB 11 21",
       {P::ReadSmartshift{std::unexpected(E{E::UnsupportedResponse{DeviceOperation::ReadSmartShift, 0x2111}})}}},
      {"request_accessibility_prompt", "07 00 09", {P::RequestAccessibilityPrompt{}}},
      {"start_pairing done", "07 00 0A 00", {P::StartPairing{{}}}},
      {"start_pairing refused", "07 00 0A 01 00", {P::StartPairing{std::unexpected(PairingRejection::SessionActive)}}},
      {"pair_device done", "07 00 0B 00", {P::PairDevice{{}}}},
      {"pair_device refused", "07 00 0B 01 03", {P::PairDevice{std::unexpected(PairingRejection::UnknownDevice)}}},
      {"cancel_pairing done", "07 00 0C 00", {P::CancelPairing{{}}}},
      {"cancel_pairing refused", "07 00 0C 01 04",
       {P::CancelPairing{std::unexpected(PairingRejection::NoActiveSession)}}},
      {"next_pairing none", "07 00 0D 00", {P::NextPairing{}}},
      {"next_pairing started", "07 00 0D 01 00", {P::NextPairing{PairingEvent{PairingEvent::Started{}}}}},
      {"next_pairing discovered", "07 00 0D 01 01 01 02 03 04 05 06 01 4D",
       {P::NextPairing{PairingEvent{PairingEvent::DeviceDiscovered{DiscoveredDevice{{1, 2, 3, 4, 5, 6}, "M"}}}}}},
      {"next_pairing digits", "07 00 0D 01 02 00 02 34 32",
       {P::NextPairing{PairingEvent{PairingEvent::Passkey{PasskeyPrompt{Digits{"42"}}}}}}},
      {"next_pairing clicks", "07 00 0D 01 02 01 03 31 32 33 02 01 00",
       {P::NextPairing{PairingEvent{
           PairingEvent::Passkey{PasskeyPrompt{Clicks{"123", {ClickMark::One, ClickMark::Zero}}}}}}}},
      {"next_pairing paired", "07 00 0D 01 03 02", {P::NextPairing{PairingEvent{PairingEvent::Paired{2}}}}},
      {"next_pairing failed", "07 00 0D 01 04 02 01 78",
       {P::NextPairing{PairingEvent{PairingEvent::Failed{PairingFailure{PairingFailure::Register{"x"}}}}}}},
      {"snapshot bare", "07 00 0E " + BARE_SNAPSHOT, {P::Snapshot{bare_snapshot()}}},
      {"snapshot full", "07 00 0E " + FULL_SNAPSHOT, {P::Snapshot{full_snapshot()}}},
      {"poll_event_monitor empty", "07 00 0F 00", {P::PollEventMonitor{}}},
      {"poll_event_monitor", "07 00 0F 03 01 00 00 00 00 00 00 80 BF 00 01 4C 01 02",
       {P::PollEventMonitor{{MonitorEvent{MonitorEvent::Scroll{0.0f, -1.0f}},
                             MonitorEvent{MonitorEvent::Button{"L", true}}, MonitorEvent{MonitorEvent::Other{}}}}}},
      {"set_light done", "07 00 10 00", {P::SetLight{{}}}},
      {"set_light invalid value", "07 00 10 01 0B " + text_hex("temperature_kelvin") + " FB BE 0A",
       {P::SetLight{std::unexpected(E{E::InvalidLightValue{"temperature_kelvin", 2750}})}}},
      {"set_light_manual_power done", "07 00 11 00", {P::SetLightManualPower{{}}}},
      {"set_light_manual_power unsupported", "07 00 11 01 0C " + text_hex("raw_hid_route"),
       {P::SetLightManualPower{std::unexpected(E{E::LightUnsupported{"raw_hid_route"}})}}},
      {"next_action_ring none", "07 00 12 00", {P::NextActionRing{}}},
      {"next_action_ring", "07 00 12 01 09 01 00 04 43 6F 70 79 00 02 00", {P::NextActionRing{ring}}},
      {"action_ring_hover done", "07 00 13 00", {P::ActionRingHover{{}}}},
      {"action_ring_hover refused", "07 00 13 01 01",
       {P::ActionRingHover{std::unexpected(RingRejection::EmptyPosition)}}},
      {"action_ring_activate done", "07 00 14 00", {P::ActionRingActivate{{}}}},
      {"action_ring_activate refused", "07 00 14 01 00",
       {P::ActionRingActivate{std::unexpected(RingRejection::NoSession)}}},
      {"action_ring_cancel", "07 00 15", {P::ActionRingCancel{}}},
      {"identity", "07 00 16 FB 2C 01 23", {P::Identity{300, 35}}},
      {"observe", "07 00 17 05 " + BARE_SNAPSHOT, {P::Observe{5, bare_snapshot()}}},
      {"observe_action_ring none", "07 00 18 03 00", {P::ObserveActionRing{3, {}}}},
      {"observe_action_ring", "07 00 18 03 01 09 02 00 04 43 6F 70 79 00 02 07 01 42 01 35 01 03 61 70 70",
       {P::ObserveActionRing{3, ring2}}},
      {"declare_client", "07 00 19", {P::DeclareClient{}}},
      {"read_wheel", "07 00 1A 00 01 00 01",
       {P::ReadWheel{core::hid::readings::ScrollWheelMode{core::hid::wheel::WheelResolution::High, false,
                                                          core::hid::readings::WheelTarget::Diverted}}}},
      {"read_wheel agent unavailable", "07 00 1A 01 0A", {P::ReadWheel{std::unexpected(E{E::AgentUnavailable{}})}}},
      {"read_backlight", "07 00 1B 00 01 02 05 03 08",
       {P::ReadBacklight{core::hid::readings::BacklightState{true, 2, 5, 3, 8}}}},
      {"read_backlight hid", "07 00 1B 01 00 01 78", {P::ReadBacklight{std::unexpected(E{E::Hid{"x"}})}}},
      {"read_fn_lock", "07 00 1C 00 01 00", {P::ReadFnLock{core::hid::readings::FnLockState{true, false}}}},
      {"read_fn_lock unsupported", "07 00 1C 01 03 FB A3 40",
       {P::ReadFnLock{std::unexpected(E{E::FeatureUnsupported{0x40A3}})}}},
      {"set_fn_lock", "07 00 1D 00 00 01", {P::SetFnLock{core::hid::readings::FnLockState{false, true}}}},
      {"set_fn_lock hidpp", "07 00 1D 01 05 01 74", {P::SetFnLock{std::unexpected(E{E::Hidpp{"t"}})}}},
      {"set_fn_lock empty dpi list", "07 00 1D 01 04", {P::SetFnLock{std::unexpected(E{E::EmptyDpiList{}})}}},
      {"set_fn_lock runtime", "07 00 1D 01 09 01 72", {P::SetFnLock{std::unexpected(E{E::RuntimeInit{"r"}})}}},
      {"set_fn_lock ambiguous", "07 00 1D 01 0D", {P::SetFnLock{std::unexpected(E{E::AmbiguousRawDevice{}})}}},
      {"unpair_device done", "07 00 1E 00", {P::UnpairDevice{{}}}},
      {"unpair_device failed", "07 00 1E 01 04 0C",
       {P::UnpairDevice{std::unexpected(PairingFailure{PairingFailure::Device{0x0C}})}}},
      {"unpair_device message", "07 00 1E 01 00 01 6D",
       {P::UnpairDevice{std::unexpected(PairingFailure{PairingFailure::Message{"m"}})}}},
      {"unpair_device busy", "07 00 1E 01 06",
       {P::UnpairDevice{std::unexpected(PairingFailure{PairingFailure::ReceiverBusy{}})}}},
      {"unpair_device unnamed failure", "07 00 1E 01 0C",
       {P::UnpairDevice{std::unexpected(PairingFailure{PairingFailure::Unnamed{12}})}}},
  };
}

TEST(ResponseGolden, EveryVariantDecodesAndEncodesToItsBytes) {
  std::vector<bool> seen(METHOD_COUNT);
  for (const auto& c : response_cases()) {
    SCOPED_TRACE(c.name);
    const auto bytes = hex(c.bytes);
    const IpcResponse response{7, c.response};
    auto decoded = decode_response(bytes);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, response);
    EXPECT_EQ(to_hex(encode(response)), to_hex(bytes));
    seen[c.response.method()] = true;
  }
  for (std::size_t m = 0; m < METHOD_COUNT; ++m) EXPECT_TRUE(seen[m]) << method_name(m);
}

// Here the second byte is 01, so an error follows in place of a method tag: 0D is TimedOut, then
// length 04 and "late".
TEST(ResponseGolden, ServerErrorAnswer) {
  const IpcResponse err{7, std::unexpected(IpcServerError{IpcErrorKind::TimedOut, "late"})};
  EXPECT_EQ(to_hex(encode(err)), to_hex(hex("07 01 0D 04 6C 61 74 65")));
  // Comparing the result with a plain value also fails when decoding failed, so no separate
  // has_value() check is needed.
  EXPECT_EQ(decode_response(hex("07 01 0D 04 6C 61 74 65")), err);
  // Codes above 17 read as other.
  auto unknown = decode_response(hex("07 01 FB 2C 01 00"));
  ASSERT_TRUE(unknown.has_value());
  // FB 2C 01 is 300, and the number itself is not kept: what is left is Other with the message of
  // length 00.
  EXPECT_EQ(unknown->result.error(), (IpcServerError{IpcErrorKind::Other, ""}));
}

TraceContext trace() {
  TraceContext t;
  for (std::uint8_t i = 0; i < 16; ++i) t.trace_id[i] = static_cast<std::uint8_t>(0x10 + i);
  t.span_id = 300;
  t.sampling = Sampling::NotSampled;
  return t;
}
// Twenty bytes: the 16 id bytes with no length in front, span id 300 as FB 2C 01, then 01 for
// NotSampled.
constexpr const char* TRACE_FRAME = "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F FB 2C 01 01";

TEST(EnvelopeGolden, RequestAndCancelOfTheWorkedExample) {
  // A request is tag 00, the deadline, the trace, the request id and the method tag. 500,000,000
  // is 0x1DCD6500, hence FC 00 65 CD 1D.
  const IpcEnvelope request{IpcEnvelope::Request{{WireDuration{9, 500'000'000}, trace()}, 0,
                                                 AgentRequest{AgentRequest::ProtocolVersion{}}}};
  const auto request_bytes = hex(fmt::format("00 09 FC 00 65 CD 1D {} 00 00", TRACE_FRAME));
  // 1 tag, 1 for the seconds, 5 for the nanoseconds, 20 of trace, 1 id and 1 method tag give 29.
  // hex() drops characters that are not hex digits without complaint, so the count catches a slip
  // in the text.
  ASSERT_EQ(request_bytes.size(), 29u);
  EXPECT_EQ(to_hex(encode(request)), to_hex(request_bytes));
  EXPECT_EQ(decode_envelope(request_bytes), request);

  // A cancel has no deadline or method: tag 01, the trace, then the request id, 1 + 20 + 1 = 22
  // bytes.
  const IpcEnvelope cancel{IpcEnvelope::Cancel{trace(), 0}};
  const auto cancel_bytes = hex(fmt::format("01 {} 00", TRACE_FRAME));
  ASSERT_EQ(cancel_bytes.size(), 22u);
  EXPECT_EQ(to_hex(encode(cancel)), to_hex(cancel_bytes));
  EXPECT_EQ(decode_envelope(cancel_bytes), cancel);
}

TEST(EnvelopeGolden, DeadlineNanosecondsCarryIntoSeconds) {
  // 3 s and 1,500,000,000 ns.
  auto decoded = decode_envelope(hex(fmt::format("00 03 FC 00 2F 68 59 {} 00 00", TRACE_FRAME)));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // 1,000,000,000 of the nanoseconds move into the seconds while decoding, turning 3 into 4 and
  // leaving 500,000,000.
  EXPECT_EQ(std::get<IpcEnvelope::Request>(decoded->value).context.deadline, (WireDuration{4, 500'000'000}));
}

// FB 00 00 is 0 in long form, the success tag that the "set_dpi done" row writes as a single 00,
// so this reads as an ordinary set_dpi answer.
TEST(EnvelopeGolden, ResultTagInLongFormIsAccepted) {
  auto decoded = decode_response(hex("07 00 04 FB 00 00"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
  // The index of the variant alternative equals the method tag 04 from the bytes.
  EXPECT_EQ(decoded->result->value.index(), 4u);
}

// Records in isolation where a record's own rule matters.
TEST(RecordGolden, Layouts) {
  // STATUS is compared as plain text, so it has to keep the format of to_hex(): capital digits
  // with single spaces.
  EXPECT_EQ(to_hex(encode_record(status())), STATUS);
  core::hid::inventory::PairedDevice bare;
  bare.slot = 3;
  bare.kind = core::config::DeviceKind::Keyboard;
  // Slot 3, two 00 bytes, kind 01 for Keyboard, offline, then three more 00, the first of them for
  // the missing battery.
  EXPECT_EQ(to_hex(encode_record(bare)), "03 00 00 01 00 00 00 00");
  EXPECT_EQ(decode_record<core::hid::inventory::PairedDevice>(hex("03 00 00 01 00 00 00 00")), bare);
  // A ring map naming Top twice keeps the later entry.
  auto ring = decode_record<ActionRingInvocation>(hex("01 02 00 01 61 00 02 00 01 62 01 04 00"));
  ASSERT_TRUE(ring.has_value()) << ring.error().message;
  // The bytes announce two entries, "a" and then "b", both at position 00, so the map ends up with
  // one.
  ASSERT_EQ(ring->entries.size(), 1u);
  EXPECT_EQ(ring->entries.at(RingPosition::Top), (ActionRingEntry{"b", true, RingIcon::Cut}));
  // Tags 7 to 12 of a pairing failure carry nothing.
  for (std::uint8_t t = 7; t <= 12; ++t) {
    // The braces make a one-byte vector holding t; parentheses would make t zero bytes. The tag
    // itself is kept in Unnamed, so tags 7 and 12 stay distinct.
    EXPECT_EQ(decode_record<PairingFailure>(std::vector<std::uint8_t>{t}), PairingFailure{PairingFailure::Unnamed{t}});
  }
}

TEST(RecordGolden, SmartShiftStatusBytes) {
  // FF in the second byte means permanent, not a threshold of 255, and the last 00 means no
  // torque.
  EXPECT_EQ(decode_record<SmartShiftStatus>(hex("01 FF 00")),
            (SmartShiftStatus{SmartShiftMode::Ratchet, AutoDisengage::permanent(), {}}));
  // A threshold is kept in free mode too: 00 is the mode, 01 the threshold and 32 torque 50.
  auto free1 = decode_record<SmartShiftStatus>(hex("00 01 32"));
  ASSERT_TRUE(free1.has_value());
  EXPECT_EQ(free1->mode, SmartShiftMode::Free);
  EXPECT_EQ(std::get<SmartShiftThreshold>(free1->auto_disengage.value).get(), 1);
  ASSERT_TRUE(free1->tunable_torque.has_value());
  EXPECT_EQ(free1->tunable_torque->get(), 50);
}

TEST(RecordGolden, LightRangesPassingTheirChecks) {
  using core::config::LightUnit;
  // Each string is low end, high end, step and unit. The last one, 0 to 0 with step 1, shows that
  // both ends may be equal.
  for (const auto& bytes : {"14 FA 01 01", "FB 8C 0A FB 64 19 64 02", "00 00 01 00"}) {
    SCOPED_TRACE(bytes);
    auto range = decode_record<core::config::LightValueRange>(hex(bytes));
    ASSERT_TRUE(range.has_value()) << range.error().message;
    EXPECT_EQ(to_hex(encode_record(*range)), to_hex(hex(bytes)));
  }
}

}  // namespace
}  // namespace quillfen::ipc

// Every request variant against bytes written by hand from the wire rules.
#include <gtest/gtest.h>

#include "ipc/envelope.hpp"
#include "ipc/wire.hpp"
#include "hex.hpp"

namespace quillfen::ipc {
namespace {

using core::binding::action_ring::RingPosition;
using core::hid::route::DeviceRoute;
using test::hex;
using test::to_hex;
using Q = AgentRequest;
using core::hid::litra::LitraCommand;
using core::hid::smartshift::AutoDisengage;
using core::hid::smartshift::SmartShiftMode;
using core::hid::smartshift::SmartShiftStatus;
using core::hid::smartshift::SmartShiftThreshold;
using core::hid::smartshift::TunableTorque;

// bolt() pairs with the bytes in BOLT_ROUTE, direct() with DIRECT_ROUTE and litra() with LITRA.
// Change a pair together, or the cases built on it fail.
DeviceRoute bolt() { return DeviceRoute{DeviceRoute::Bolt{"1A2B3C4D", 2}}; }
DeviceRoute direct() { return DeviceRoute{DeviceRoute::Direct{0x046D, 0xC52B}}; }
DeviceRoute litra() { return DeviceRoute{DeviceRoute::RawHid{0x046D, 0xC900, 0xFF43, 0x0202, "x"}}; }
// Route tag 00, length 08, the eight characters of "1A2B3C4D", then slot 02.
constexpr const char* BOLT_ROUTE = "00 08 31 41 32 42 33 43 34 44 02";
// Route tag 02, then two numbers. A value from 251 to 65535 is written as FB and two bytes, low
// byte first, so 0x046D becomes FB 6D 04.
constexpr const char* DIRECT_ROUTE = "02 FB 6D 04 FB 2B C5";
// Tag 03, four numbers in the same FB form, then the text "x" as length 01 and byte 78.
constexpr const char* LITRA = "03 FB 6D 04 FB 00 C9 FB 43 FF FB 02 02 01 78";

SmartShiftStatus ratchet30torque50() {
  // try_new() is dereferenced unchecked, so the number passed must be one it accepts.
  return SmartShiftStatus{SmartShiftMode::Ratchet, AutoDisengage::threshold(*SmartShiftThreshold::try_new(30)),
                          TunableTorque::from_u8(50)};
}

struct RequestCase {
  std::string name;
  std::string bytes;
  AgentRequest request;
};

std::vector<RequestCase> request_cases() {
  // Joins method tag, route and remaining fields. An empty rest leaves a trailing space, which
  // hex() skips like any other character that is not a hex digit.
  auto b = [](const char* tag, const char* route, const char* rest = "") {
    return fmt::format("{} {} {}", tag, route, rest);
  };
  // The first byte is the method tag, and the rows run from 00 to 1E in order. Numbers below 251
  // take one byte; 251 itself is FB FB 00, 65536 needs FC and four bytes, and 2^32 needs FD and
  // eight. An optional field starts with 00 or 01, so a missing receiver (0A 00) differs from an
  // empty one (0A 01 00).
  return {
      {"protocol_version", "00", {Q::ProtocolVersion{}}},
      {"status", "01", {Q::Status{}}},
      {"inventory", "02", {Q::Inventory{}}},
      {"reload_config", "03", {Q::ReloadConfig{}}},
      {"set_dpi", b("04", BOLT_ROUTE, "FB 40 06"), {Q::SetDpi{bolt(), 1600}}},
      {"set_lighting", b("05", BOLT_ROUTE, "01 06 30 30 66 66 38 30 64"),
       {Q::SetLighting{bolt(), core::config::Lighting{true, {0x00, 0xFF, 0x80}, 100}}}},
      {"set_smartshift", "06 01 02 61 62 01 01 1E 32",
       {Q::SetSmartshift{DeviceRoute{DeviceRoute::Unifying{"ab", 1}}, ratchet30torque50()}}},
      {"set_smartshift permanent no torque", b("06", DIRECT_ROUTE, "00 FF 00"),
       {Q::SetSmartshift{direct(), SmartShiftStatus{SmartShiftMode::Free, AutoDisengage::permanent(), {}}}}},
      {"read_dpi", b("07", DIRECT_ROUTE), {Q::ReadDpi{{direct()}}}},
      {"read_smartshift", b("08", DIRECT_ROUTE), {Q::ReadSmartshift{{direct()}}}},
      {"request_accessibility_prompt", "09", {Q::RequestAccessibilityPrompt{}}},
      {"start_pairing without receiver", "0A 00", {Q::StartPairing{}}},
      {"start_pairing with empty receiver", "0A 01 00", {Q::StartPairing{std::string()}}},
      {"start_pairing with receiver", "0A 01 01 72", {Q::StartPairing{std::string("r")}}},
      {"pair_device", "0B 01 02 03 04 05 06", {Q::PairDevice{{1, 2, 3, 4, 5, 6}}}},
      {"cancel_pairing", "0C", {Q::CancelPairing{}}},
      {"next_pairing", "0D", {Q::NextPairing{}}},
      {"snapshot", "0E", {Q::Snapshot{}}},
      {"poll_event_monitor", "0F", {Q::PollEventMonitor{}}},
      {"set_light temperature", b("10", LITRA, "02 FB A0 0F"),
       {Q::SetLight{litra(), LitraCommand{LitraCommand::TemperatureKelvin{4000}}}}},
      {"set_light power", b("10", LITRA, "00 01"), {Q::SetLight{litra(), LitraCommand{LitraCommand::Power{true}}}}},
      {"set_light percent", b("10", LITRA, "01 32"),
       {Q::SetLight{litra(), LitraCommand{LitraCommand::BrightnessPercent{50}}}}},
      {"set_light native is a u16", b("10", LITRA, "03 FB 2C 01"),
       {Q::SetLight{litra(), LitraCommand{LitraCommand::BrightnessNative{300}}}}},
      {"set_light_manual_power", b("11", LITRA, "01"), {Q::SetLightManualPower{litra(), true}}},
      {"next_action_ring", "12", {Q::NextActionRing{}}},
      {"action_ring_hover", "13 FB 2C 01 07", {Q::ActionRingHover{300, RingPosition::TopLeft}}},
      {"action_ring_activate", "14 05 04", {Q::ActionRingActivate{5, RingPosition::Bottom}}},
      {"action_ring_cancel", "15 FD 00 00 00 00 01 00 00 00", {Q::ActionRingCancel{std::uint64_t{1} << 32}}},
      {"identity", "16", {Q::Identity{}}},
      {"observe", "17 FB FB 00", {Q::Observe{251}}},
      {"observe_action_ring", "18 FC 00 00 01 00", {Q::ObserveActionRing{65536}}},
      {"declare_client", "19 02", {Q::DeclareClient{ClientKind::Other}}},
      {"read_wheel", b("1A", DIRECT_ROUTE), {Q::ReadWheel{{direct()}}}},
      {"read_backlight", b("1B", DIRECT_ROUTE), {Q::ReadBacklight{{direct()}}}},
      {"read_fn_lock", b("1C", DIRECT_ROUTE), {Q::ReadFnLock{{direct()}}}},
      {"set_fn_lock", b("1D", DIRECT_ROUTE, "00"), {Q::SetFnLock{direct(), false}}},
      {"unpair_device", "1E 00 01 75 03", {Q::UnpairDevice{{DeviceRoute{DeviceRoute::Bolt{"u", 3}}}}}},
  };
}

// Rows are checked in both directions. A method that METHOD_COUNT includes but no row uses fails
// the final loop.
TEST(RequestGolden, EveryVariantDecodesAndEncodesToItsBytes) {
  std::vector<bool> seen(METHOD_COUNT);
  for (const auto& c : request_cases()) {
    SCOPED_TRACE(c.name);
    const auto bytes = hex(c.bytes);
    auto decoded = decode_record<AgentRequest>(bytes);
    // ASSERT leaves the whole test, so a row that fails to decode also stops the later rows and
    // the coverage loop; going on would dereference an empty result.
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, c.request);
    // Passing both sides through to_hex() evens out the spacing of the table and gives a readable
    // difference.
    EXPECT_EQ(to_hex(encode_record(c.request)), to_hex(bytes));
    seen[c.request.method()] = true;
  }
  for (std::size_t m = 0; m < METHOD_COUNT; ++m) EXPECT_TRUE(seen[m]) << method_name(m);
}

// Readers accept what writers never produce.
TEST(RequestGolden, LenientFormsDecode) {
  // Encoding is not checked here: a long-form FB 05 00 would be written back as plain 05, so a
  // round trip could not match.
  struct Lenient {
    std::string name;
    std::string bytes;
    AgentRequest request;
  };
  // FB 01 00 is 1 in long form, here marking a receiver as present and selecting ratchet mode. The
  // colour text has seven characters, 23 being '#', and yields the same colour as lowercase
  // 00ff80. 2750 is 0x0ABE, and decoding keeps it as it stands.
  const std::vector<Lenient> table{
      {"long-form u16", fmt::format("04 {} FB 05 00", DIRECT_ROUTE), {Q::SetDpi{direct(), 5}}},
      {"colour with '#' and capitals", fmt::format("05 {} 01 07 23 30 30 46 46 38 30 64", BOLT_ROUTE),
       {Q::SetLighting{bolt(), core::config::Lighting{true, {0x00, 0xFF, 0x80}, 100}}}},
      {"receiver marker read as an enum tag", "0A FB 01 00 01 72", {Q::StartPairing{std::string("r")}}},
      {"smartshift mode tag in long form", fmt::format("06 {} FB 01 00 01 00", DIRECT_ROUTE),
       {Q::SetSmartshift{direct(), SmartShiftStatus{SmartShiftMode::Ratchet,
                                                    AutoDisengage::threshold(*SmartShiftThreshold::try_new(1)), {}}}}},
      {"maximum dpi", fmt::format("04 {} FB FF FF", DIRECT_ROUTE), {Q::SetDpi{direct(), 65535}}},
      {"temperature the light refuses later", fmt::format("10 {} 02 FB BE 0A", LITRA),
       {Q::SetLight{litra(), LitraCommand{LitraCommand::TemperatureKelvin{2750}}}}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_record<AgentRequest>(hex(c.bytes));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(*decoded, c.request);
  }
}

}  // namespace
}  // namespace quillfen::ipc

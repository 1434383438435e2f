// HID++ 2.0 devices answer their features as the protocol lays them out.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "emulator/wire.hpp"

using namespace emu_test;

namespace {

// One request and the exact reply it must get. The bytes are report id, device index, feature
// index, then function and software id in one byte: 2A is function 2 called with software id A. An
// error reply has FF as its feature index, repeats the request's index and function byte, and ends
// with the error code.
struct Exchange {
  const char* what;
  em::Report request;
  em::Report reply;
};

// Root ping: always answered at once.
const em::Report kPing = S("10 FF 00 1F 00 00 77");
// The reply echoes the ping byte 77 and software id F. Most other requests here use id A, so a
// late answer to one of them cannot pass for the pong.
const em::Report kPong = L("11 FF 00 1F 04 05 77");

// The mouse preset's table: 0 Root, 1 FeatureSet, 2 DeviceInformation,
// 3 DeviceTypeAndName, 4 WirelessDeviceStatus, 5 UnifiedBattery,
// 6 ReprogControls5, 7 ChangeHost, 8 HostsInfo, 9 SmartShiftEnhanced,
// 10 HiResWheel, 11 Thumbwheel, 12 AdjustableDpi, 13 0x00C3, 14 Gestures2.
class DirectMouse : public ::testing::Test {
 protected:
  // Each test gets a fresh device, so settings do not leak between tests. The gesture ids must be
  // in the spec before the device is built from it.
  void SetUp() override {
    auto spec = em::presets::mouse();
    spec.gestures = {0x0203, 0x802E};
    mouse = em::HidppDevice::direct(spec);
    wire = std::make_unique<Wire>(mouse);
  }
  void expect_silent(const em::Report& request) const { wire->expect_silent(request, kPing, kPong); }

  std::shared_ptr<em::HidppDevice> mouse;
  std::unique_ptr<Wire> wire;
};

TEST_F(DirectMouse, TableAndIdentity) {
  // A lookup of 0x2201 returns index 0C, then flags and version 2. Index 0 is the answer both for
  // an absent feature and for root itself. The feature count is 14 because it leaves root out, so
  // entries 0 to 14 exist and 0F is refused. The name is 17 bytes long: 16 fit in the first chunk
  // and the last one comes from offset 10 hex.
  const Exchange cases[] = {
      {"root get_feature AdjustableDpi", S("10 FF 00 0A 22 01 00"), L("11 FF 00 0A 0C 00 02")},
      {"root get_feature absent", S("10 FF 00 0A 12 34 00"), L("11 FF 00 0A 00 00 00")},
      {"root get_feature Root", S("10 FF 00 0A 00 00 00"), L("11 FF 00 0A 00 00 00")},
      {"root protocol version echoes ping", S("10 FF 00 1A 00 00 5A"), L("11 FF 00 1A 04 05 5A")},
      {"feature count without root", S("10 FF 01 0A"), L("11 FF 01 0A 0E")},
      {"feature set entry 0 is root", S("10 FF 01 1A 00"), L("11 FF 01 1A 00 00 00 00")},
      {"feature set entry 12", S("10 FF 01 1A 0C"), L("11 FF 01 1A 22 01 00 02")},
      {"feature set past the end", S("10 FF 01 1A 0F"), L("11 FF FF 01 1A 02")},
      {"device information", S("10 FF 02 0A"),
       L("11 FF 02 0A 01 A1 B2 C3 D4 00 04 B0 34 40 82 00 00 00 01")},
      {"serial number", S("10 FF 02 2A"), L("11 FF 02 2A 45 4D 55 4D 4F 55 53 45 30 30 30 31")},
      {"name length", S("10 FF 03 0A"), L("11 FF 03 0A 11")},
      {"name chunk 0", S("10 FF 03 1A 00"),
       L("11 FF 03 1A 45 6D 75 6C 61 74 65 64 20 4D 58 20 4D 6F 75 73")},
      {"name chunk 16", S("10 FF 03 1A 10"), L("11 FF 03 1A 65")},
      {"device type mouse", S("10 FF 03 2A"), L("11 FF 03 2A 03")},
      {"unknown feature index", S("10 FF 20 0A"), L("11 FF FF 20 0A 06")},
      {"unknown function", S("10 FF 02 7A"), L("11 FF FF 02 7A 07")},
      {"table-only feature", S("10 FF 0D 0A"), L("11 FF FF 0D 0A 07")},
      {"long request is answered the same", L("11 FF 00 1A 00 00 5A"), L("11 FF 00 1A 04 05 5A")},
  };
  for (const auto& c : cases) EXPECT_EQ(wire->ask(c.request), to_hex(c.reply)) << c.what;
}

TEST_F(DirectMouse, SettingsFeaturesChangeState) {
  // The rows run in order on one device, and the later reads depend on the earlier writes, so keep
  // their order. In the DPI list, E032 has its top three bits set, which marks a step of 50
  // between 200 and 8000. A DPI read returns the current value and then the default, so the
  // default stays 1000 after 1600 is written. SmartShift torque 0 leaves the stored 50 (32 hex) in
  // place.
  const Exchange cases[] = {
      {"dpi sensor count", S("10 FF 0C 0A"), L("11 FF 0C 0A 01")},
      {"dpi list", S("10 FF 0C 1A 00"), L("11 FF 0C 1A 00 00 C8 E0 32 1F 40")},
      {"dpi read", S("10 FF 0C 2A 00"), L("11 FF 0C 2A 00 03 E8 03 E8")},
      {"dpi write 1600", S("10 FF 0C 3A 00 06 40"), L("11 FF 0C 3A 00 06 40")},
      {"dpi read back", S("10 FF 0C 2A 00"), L("11 FF 0C 2A 00 06 40 03 E8")},
      {"dpi of a second sensor", S("10 FF 0C 2A 01"), L("11 FF FF 0C 2A 02")},
      {"smartshift read", S("10 FF 09 1A"), L("11 FF 09 1A 02 1E 32")},
      {"smartshift write free, permanent", S("10 FF 09 2A 01 FF 00"), L("11 FF 09 2A 01 FF 32")},
      {"smartshift bad mode", S("10 FF 09 2A 03 FF 00"), L("11 FF FF 09 2A 02")},
      {"wheel capability", S("10 FF 0A 0A"), L("11 FF 0A 0A 08 0C 00 00")},
      {"wheel write high, inverted", S("10 FF 0A 2A 06"), L("11 FF 0A 2A 06")},
      {"wheel read", S("10 FF 0A 1A"), L("11 FF 0A 1A 06")},
      {"thumbwheel info", S("10 FF 0B 0A"), L("11 FF 0B 0A 00 12 00 78 00 08")},
      {"thumbwheel divert, inverted", L("11 FF 0B 2A 01 01"), L("11 FF 0B 2A 01 01")},
      {"thumbwheel status", S("10 FF 0B 1A"), L("11 FF 0B 1A 01 01")},
      {"hosts info", S("10 FF 08 0A"), L("11 FF 08 0A 01 00 03 00")},
      {"host slot 1", S("10 FF 08 1A 01"), L("11 FF 08 1A 01 01 05 01 06 18")},
      {"host slot 2 empty", S("10 FF 08 1A 02"), L("11 FF 08 1A 02 00 00 01 00 18")},
      {"change host count and current", S("10 FF 07 0A"), L("11 FF 07 0A 03 00 00")},
      {"change host out of range", S("10 FF 07 1A 03"), L("11 FF FF 07 1A 02")},
      {"unified battery", S("10 FF 05 1A"), L("11 FF 05 1A 50 04 00 00")},
      {"gestures from offset 0", S("10 FF 0E 0A 00 00"), L("11 FF 0E 0A 02 03 80 2E 01 00")},
      {"gestures from offset 8", S("10 FF 0E 0A 00 08"), L("11 FF 0E 0A")},
  };
  for (const auto& c : cases) EXPECT_EQ(wire->ask(c.request), to_hex(c.reply)) << c.what;

  EXPECT_EQ(mouse->dpi(), 1600);
  // This is the state from the accepted write; the later request with mode 3 was refused and
  // changed nothing.
  EXPECT_EQ(mouse->smartshift(), (em::SmartShiftState{1, 0xFF, 50}));
  EXPECT_EQ(mouse->wheel_mode(), (em::WheelMode{false, true, true}));
  EXPECT_TRUE(mouse->thumbwheel_diverted());
  EXPECT_TRUE(mouse->thumbwheel_inverted());

  // Change host is not answered: the device leaves and answers nothing
  // more, until it comes back and says so.
  const auto asked = mouse->requests().size();
  // These two requests are sent without waiting for an answer, because neither of them gets one.
  wire->send(S("10 FF 07 1A 01"));
  wire->send(kPing);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A sleeping device still logs what it receives. Waiting for both entries makes sure the switch
  // and the ping were handled before the state is checked, and the deadline keeps a failure from
  // hanging the test.
  while (mouse->requests().size() < asked + 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(mouse->asleep());
  EXPECT_EQ(mouse->current_host(), 1);
  mouse->reconnect();
  // The first report to arrive is the wireless status notification, which shows that neither the
  // host switch nor the ping was answered earlier.
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 04 00 01 01 00")));
  EXPECT_EQ(wire->ask(kPing), to_hex(kPong));
}

TEST_F(DirectMouse, ReprogrammableControls) {
  // The flag byte pairs each setting with a valid bit: 01 and 02 for divert, 10 and 20 for raw XY.
  // So 33 turns both on, and a read then returns 11, the values without their valid bits. Seven
  // controls use indexes 0 to 6, so index 7 is refused.
  const Exchange cases[] = {
      {"control count", S("10 FF 06 0A"), L("11 FF 06 0A 07")},
      {"control info 5 (long request)", L("11 FF 06 1A 05"), L("11 FF 06 1A 00 C3 00 A9 30 00 00 00 01")},
      {"control info past the end", L("11 FF 06 1A 07"), L("11 FF FF 06 1A 02")},
      {"divert with raw XY", L("11 FF 06 3A 00 C3 33 00 00 00"), L("11 FF 06 3A 00 C3 33 00 00 00")},
      {"reporting read", S("10 FF 06 2A 00 C3"), L("11 FF 06 2A 00 C3 11 00 00 00")},
      {"divert a fixed control", L("11 FF 06 3A 00 50 03"), L("11 FF FF 06 3A 02")},
      {"raw XY on a control without it", L("11 FF 06 3A 00 53 30"), L("11 FF FF 06 3A 02")},
      {"divert back button, no valid raw XY bit", L("11 FF 06 3A 00 53 03"), L("11 FF 06 3A 00 53 03")},
      {"unknown control", S("10 FF 06 2A 01 23"), L("11 FF FF 06 2A 02")},
  };
  for (const auto& c : cases) EXPECT_EQ(wire->ask(c.request), to_hex(c.reply)) << c.what;
  // The fixed control 0x0050 is missing from the set, so its refused write left nothing behind.
  EXPECT_EQ(mouse->diverted_controls(), (std::set<std::uint16_t>{0x00C3, 0x0053}));
  ASSERT_TRUE(mouse->reporting(0x00C3).has_value());
  EXPECT_TRUE(mouse->reporting(0x00C3)->raw_xy);

  // Only settings whose valid bit is set change: undivert keeps raw XY.
  EXPECT_EQ(wire->ask(L("11 FF 06 3A 00 C3 02")), to_hex(L("11 FF 06 3A 00 C3 02")));
  // Flag byte 02 marks divert as valid with the value off, so 0x00C3 leaves the set while 0x0053
  // is untouched.
  EXPECT_EQ(mouse->diverted_controls(), (std::set<std::uint16_t>{0x0053}));
  EXPECT_TRUE(mouse->reporting(0x00C3)->raw_xy);
}

TEST_F(DirectMouse, ReconnectDropsNonPersistentReporting) {
  // 0x00C3 diverted with raw XY, not persisted; 0x0053 diverted and persisted;
  // 0x0056 remapped to 0x0053.
  EXPECT_EQ(wire->ask(L("11 FF 06 3A 00 C3 33")), to_hex(L("11 FF 06 3A 00 C3 33")));
  // 0F adds the persist pair, 04 for the value and 08 for its valid bit, to the divert pair 03.
  // That is what carries this control through the reconnect.
  EXPECT_EQ(wire->ask(L("11 FF 06 3A 00 53 0F")), to_hex(L("11 FF 06 3A 00 53 0F")));
  EXPECT_EQ(wire->ask(L("11 FF 06 3A 00 56 00 00 53")), to_hex(L("11 FF 06 3A 00 56 00 00 53")));
  // The thumbwheel's divert and invert settings have no persist flag in this request, and both are
  // expected to be gone after the reconnect.
  EXPECT_EQ(wire->ask(L("11 FF 0B 2A 01 01")), to_hex(L("11 FF 0B 2A 01 01")));
  mouse->reconnect();
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 04 00 01 01 00")));
  EXPECT_EQ(mouse->diverted_controls(), (std::set<std::uint16_t>{0x0053}));
  EXPECT_FALSE(mouse->reporting(0x00C3)->raw_xy);
  EXPECT_TRUE(mouse->reporting(0x0053)->persist);
  // The remap was written with flag byte 00, so it survives without a persist bit, unlike divert
  // and raw XY.
  EXPECT_EQ(mouse->reporting(0x0056)->remap, 0x0053);
  EXPECT_FALSE(mouse->thumbwheel_diverted());
  EXPECT_FALSE(mouse->thumbwheel_inverted());
}

// This is the reverse of a reconnect: stored settings such as DPI, SmartShift and wheel mode
// return to their defaults, while the diverted controls stay as they were.
TEST_F(DirectMouse, ForgetSettingsGoesBackToTheFirmwareDefaultsAndKeepsReporting) {
  EXPECT_EQ(wire->ask(S("10 FF 0C 3A 00 06 40")), to_hex(L("11 FF 0C 3A 00 06 40")));
  // Mode 1, threshold 12 and torque 40 each differ from the defaults 2, 30 and 50 checked below,
  // so a field that was not reset would show.
  EXPECT_EQ(wire->ask(S("10 FF 09 2A 01 0C 28")), to_hex(L("11 FF 09 2A 01 0C 28")));
  EXPECT_EQ(wire->ask(S("10 FF 0A 2A 06")), to_hex(L("11 FF 0A 2A 06")));
  EXPECT_EQ(wire->ask(L("11 FF 06 3A 00 C3 03")), to_hex(L("11 FF 06 3A 00 C3 03")));
  mouse->forget_settings();
  EXPECT_EQ(mouse->dpi(), 1000);
  EXPECT_EQ(mouse->smartshift(), (em::SmartShiftState{2, 30, 50}));
  EXPECT_EQ(mouse->wheel_mode(), em::WheelMode{});
  EXPECT_EQ(wire->ask(S("10 FF 0C 2A 00")), to_hex(L("11 FF 0C 2A 00 03 E8 03 E8")));
  EXPECT_EQ(mouse->diverted_controls(), (std::set<std::uint16_t>{0x00C3}));
}

TEST(Keyboard, ForgetSettingsGivesEveryHostItsDefaultFnInversion) {
  auto spec = em::presets::keyboard();
  // The default is set to 0 so that writing 1 to both hosts is a real change that the reset must
  // undo.
  spec.fn_default_inversion = 0;
  auto keyboard = em::HidppDevice::direct(spec);
  Wire wire(keyboard);
  // The index is asked for and then formatted into the requests, so the test does not depend on
  // the preset's table order.
  const auto fn = *keyboard->feature_index(em::feature::kFnInversionMultiHost);
  for (const std::uint8_t host : {std::uint8_t{0}, std::uint8_t{1}}) {
    EXPECT_EQ(wire.ask(L(fmt::format("11 FF {:02X} 1A {:02X} 01", fn, host))),
              to_hex(L(fmt::format("11 FF {:02X} 1A {:02X} 01 00", fn, host))));
    EXPECT_EQ(keyboard->fn_inversion(host), 1) << int(host);
  }
  keyboard->forget_settings();
  EXPECT_EQ(keyboard->fn_inversion(0), 0);
  EXPECT_EQ(keyboard->fn_inversion(1), 0);
  // Fn lock is the reverse of inversion: it is on when the current host's inversion is 0.
  EXPECT_TRUE(keyboard->fn_lock());
}

TEST_F(DirectMouse, UserInputReachesTheHostOnlyWhileDiverted) {
  using Native = em::HidppDevice::NativeInput;
  // No control is diverted yet, so these inputs should act on the device itself and send no
  // report.
  mouse->press(0x00C3);
  mouse->release(0x00C3);
  mouse->turn_thumbwheel(3);
  mouse->tap_thumbwheel();
  EXPECT_EQ(wire->ask(kPing), to_hex(kPong));  // nothing was sent before the answer
  EXPECT_EQ(mouse->native_inputs(), (std::vector<Native>{{Native::Kind::Press, 0x00C3},
                                                         {Native::Kind::Release, 0x00C3},
                                                         {Native::Kind::Turn, 3},
                                                         {Native::Kind::Tap, 0}}));

  EXPECT_EQ(wire->ask(L("11 FF 06 3A 00 C3 03")), to_hex(L("11 FF 06 3A 00 C3 03")));
  EXPECT_EQ(wire->ask(L("11 FF 06 3A 00 53 03")), to_hex(L("11 FF 06 3A 00 53 03")));
  EXPECT_EQ(wire->ask(L("11 FF 0B 2A 01 00")), to_hex(L("11 FF 0B 2A 01 00")));
  mouse->press(0x00C3);
  // A button event lists the diverted controls held at that moment, two bytes each, not the one
  // that changed. Pressing 0x0053 next therefore reports both, and releasing them shrinks the list
  // until it is empty.
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 06 00 00 C3")));
  mouse->press(0x0053);
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 06 00 00 C3 00 53")));
  mouse->press(0x0056);  // not diverted: native only
  mouse->release(0x00C3);
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 06 00 00 53")));
  mouse->release(0x0053);
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 06 00")));
  mouse->turn_thumbwheel(-2);
  // The rotation is a signed 16-bit number sent high byte first, so -2 becomes FF FE.
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 0B 00 FF FE")));
  mouse->tap_thumbwheel();
  // A tap has zero rotation and sets 08 in the sixth parameter byte.
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 0B 00 00 00 00 00 00 08")));
  // The press of 0x0056 is still the last native input, so the diverted turn and tap that came
  // after it did not act natively as well.
  EXPECT_EQ(mouse->native_inputs().back(), (Native{Native::Kind::Press, 0x0056}));
}

TEST_F(DirectMouse, RawMotionOnlyWhileARawXyControlIsHeld) {
  using Native = em::HidppDevice::NativeInput;
  // 0x00C3 is diverted with raw XY and 0x0053 without it, so the test can hold either one and
  // compare where the motion goes.
  EXPECT_EQ(wire->ask(L("11 FF 06 3A 00 C3 33")), to_hex(L("11 FF 06 3A 00 C3 33")));
  EXPECT_EQ(wire->ask(L("11 FF 06 3A 00 53 03")), to_hex(L("11 FF 06 3A 00 53 03")));
  mouse->press(0x0053);
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 06 00 00 53")));
  mouse->move_pointer(4, -1);  // 0x0053 has no raw XY: native
  mouse->press(0x00C3);
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 06 00 00 53 00 C3")));
  mouse->move_pointer(-2, 5);
  // Motion uses event 1, seen as 10 in the function byte, where the button list uses event 0. The
  // two values are signed x and y: -2 is FF FE and 5 is 00 05.
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 06 10 FF FE 00 05")));
  mouse->release(0x00C3);
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 06 00 00 53")));
  mouse->move_pointer(7, 0);
  // 0x0053 is still held here, but with 0x00C3 released the motion must not be sent. The pong
  // being the next report proves it.
  EXPECT_EQ(wire->ask(kPing), to_hex(kPong));
  // The first and last moves are native. The middle one, made while 0x00C3 was held, went to the
  // host instead.
  EXPECT_EQ(mouse->native_inputs(), (std::vector<Native>{{Native::Kind::Move, 4, -1}, {Native::Kind::Move, 7, 0}}));
}

TEST(Device, AnalyticsModeReportsKeyEvents) {
  auto keyboard = em::HidppDevice::direct(em::presets::keyboard());
  Wire wire(keyboard);
  const auto reprog = keyboard->feature_index(em::feature::kReprogControls5).value();
  // Puts the looked-up feature index into each report, so the test does not rely on the preset's
  // table order.
  const auto at = [&](std::string rest) {
    return fmt::format("11 FF {:02X} {}", reprog, rest);
  };
  // The main flag byte and the remap target are zero; the 03 in the last byte turns on analytics
  // with its valid bit. The key is therefore not diverted.
  EXPECT_EQ(wire.ask(L(at("3A 00 D1 00 00 00 03"))), to_hex(L(at("3A 00 D1 00 00 00 03"))));
  keyboard->press(0x00D1);  // analytics only: acts natively too
  // Analytics events use event 2 and carry the control id and then 01 for a press or 00 for a
  // release. The list of held controls is not sent.
  EXPECT_EQ(wire.next(), to_hex(L(at("20 00 D1 01"))));
  keyboard->release(0x00D1);
  EXPECT_EQ(wire.next(), to_hex(L(at("20 00 D1 00"))));
  EXPECT_EQ(keyboard->native_inputs().size(), 2u);
}

TEST(Device, ReportingReadsCanCarryValidBits) {
  auto spec = em::presets::mouse();
  spec.reporting_valid_bits = true;
  auto mouse = em::HidppDevice::direct(spec);
  Wire wire(mouse);
  EXPECT_EQ(wire.ask(L("11 FF 06 3A 00 C3 33")), to_hex(L("11 FF 06 3A 00 C3 33")));
  // With this option, a read reports the valid bits as set, which adds AA to the flags. Divert and
  // raw XY give 11, so the byte reads BB; an untouched control reads AA. The second flag byte
  // gains 0A in the same way. Without the option, the same read gives plain 11 and 00.
  EXPECT_EQ(wire.ask(S("10 FF 06 2A 00 C3")), to_hex(L("11 FF 06 2A 00 C3 BB 00 00 0A")));
  EXPECT_EQ(wire.ask(S("10 FF 06 2A 00 53")), to_hex(L("11 FF 06 2A 00 53 AA 00 00 0A")));
}

// Replies repeat the software id of their request, so id 0 is how a host tells an unasked report
// from an answer.
TEST_F(DirectMouse, NotificationsCarrySoftwareIdZero) {
  mouse->notify_battery();
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 05 00 50 04 00")));
  // Nothing was diverted in this test, yet the event is sent. This call and move_raw_xy put
  // reports on the wire directly, without looking at the reporting state as press and move_pointer
  // do.
  mouse->press_controls({0x00C3, 0x0053});
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 06 00 00 C3 00 53")));
  mouse->move_raw_xy(-2, 5);
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 06 10 FF FE 00 05")));
  mouse->notify_wireless_status(1, 0, 7);
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 04 00 01 00 07")));
  mouse->notify(em::feature::kHiResWheel, 0, {0x13, 0xFF, 0xFE});
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 0A 00 13 FF FE")));
  // A feature the device lacks sends nothing.
  mouse->notify(em::feature::kAdcMeasurement, 0, {0x0F, 0xA0, 0x01});
  EXPECT_EQ(wire->ask(kPing), to_hex(kPong));
}

TEST_F(DirectMouse, SleepWrongIndexAndMalformedRequests) {
  mouse->sleep();
  // A sleeping device sends no notifications, and this one must not be kept for later either.
  mouse->notify_battery();
  wire->send(S("10 FF 00 1A"));
  // Waits until the sleeping device has taken the request. Waking it sooner could let the request
  // be answered.
  ASSERT_TRUE(wire->node->wait_received(1));
  mouse->wake();
  // The pong is the first report after waking, so the battery notification and the earlier request
  // were dropped, not queued.
  EXPECT_EQ(wire->ask(kPing), to_hex(kPong));

  expect_silent(S("10 01 00 1A"));              // another device index
  expect_silent(hex("10 FF 00 1A 00 00"));      // six bytes
  expect_silent(hex("20 FF 00 1A 00 00 00"));   // foreign report id
  expect_silent(hex("11 FF 00 1A 00 00 00"));   // long id, short length
  // One request while asleep, one ping after waking, and four silent requests with a ping each: 1
  // + 1 + 4 x 2 = 10.
  EXPECT_EQ(mouse->requests().size(), 10u);  // every request is logged, answered or not
}

TEST(Device, FaultsOnFeatureTableEntries) {
  auto mouse = em::HidppDevice::direct(em::presets::mouse());
  Wire wire(mouse);
  // Entry 3 is lost twice, then answered; entry 4 is untouched.
  mouse->add_fault({.kind = em::Fault::Kind::Drop, .match = mouse->match(em::feature::kFeatureSet, 1, 3), .count = 2});
  // The fault matches the first parameter as well as the function, so just requests for entry 3
  // are dropped. The request for entry 4 in between is answered and does not use up the count.
  wire.expect_silent(S("10 FF 01 1A 03"), kPing, kPong);
  EXPECT_EQ(wire.ask(S("10 FF 01 1A 04")), to_hex(L("11 FF 01 1A 1D 4B 00 00")));
  wire.expect_silent(S("10 FF 01 1A 03"), kPing, kPong);
  // The count of 2 is spent, so the third request for entry 3 gets its normal reply.
  EXPECT_EQ(wire.ask(S("10 FF 01 1A 03")), to_hex(L("11 FF 01 1A 00 05 00 01")));

  // A reply with someone else's software id, then a replaced reply.
  mouse->add_fault({.kind = em::Fault::Kind::WrongSoftwareId, .match = {.byte2 = 0x01}, .code = 0x03});
  // The last nibble of the function byte changes from A to 3 while the payload stays right, so a
  // host has to compare the software id to notice.
  EXPECT_EQ(wire.ask(S("10 FF 01 0A")), to_hex(L("11 FF 01 03 0E")));
  // The zero header bytes in the replacement are filled in from the request: 00 00 00 goes out as
  // FF 0C 2A. Just the parameters need to be given.
  mouse->add_fault({.kind = em::Fault::Kind::Replace, .match = {.byte2 = 0x0C, .function = 2},
                    .reply = L("11 00 00 00 00 2E E0")});
  EXPECT_EQ(wire.ask(S("10 FF 0C 2A")), to_hex(L("11 FF 0C 2A 00 2E E0")));
  // Short replies where long ones are expected.
  mouse->add_fault({.kind = em::Fault::Kind::ShortReply, .match = {.byte2 = 0x02}});
  // A short report is 7 bytes long, so three parameter bytes are left and the rest of the answer
  // is cut off.
  EXPECT_EQ(wire.ask(S("10 FF 02 0A")), to_hex(S("10 FF 02 0A 01 A1 B2")));
  // A late reply comes after a later request's reply.
  mouse->add_fault({.kind = em::Fault::Kind::Delay, .match = {.byte2 = 0x03}, .delay = em::Millis{500}});
  wire.send(S("10 FF 03 2A"));
  // The pong overtakes the delayed answer. This is why the request before it is sent without
  // waiting for its reply.
  EXPECT_EQ(wire.ask(kPing), to_hex(kPong));
  EXPECT_EQ(wire.next(), to_hex(L("11 FF 03 2A 03")));
}

TEST(Device, DpiWritePolicies) {
  struct Case {
    em::DpiWrite policy;
    const char* write;
    const char* reply;
    std::uint16_t stored;
  };
  // 04 D2 is 1234, which is not in the list. Nearest picks 1600, since 366 is less than the 434
  // down to 800; Store keeps 1234 as it is; Reject answers with an error and leaves the starting
  // 800. The last row shows that Reject still takes a listed value, 400.
  const Case cases[] = {
      {em::DpiWrite::Nearest, "10 FF 02 3A 00 04 D2", "11 FF 02 3A 00 06 40", 1600},  // 1234 → 1600
      {em::DpiWrite::Store, "10 FF 02 3A 00 04 D2", "11 FF 02 3A 00 04 D2", 1234},
      {em::DpiWrite::Reject, "10 FF 02 3A 00 04 D2", "11 FF FF 02 3A 02", 800},
      {em::DpiWrite::Reject, "10 FF 02 3A 00 01 90", "11 FF 02 3A 00 01 90", 400},
  };
  for (const auto& c : cases) {
    em::DeviceSpec spec;
    // Root is index 0 and FeatureSet is index 1, so the feature under test is at index 2 in the
    // requests above.
    spec.features = {{em::feature::kAdjustableDpi, 0}};
    spec.dpi_list = {400, 800, 1600};
    spec.dpi = 800;
    spec.dpi_write = c.policy;
    auto dev = em::HidppDevice::direct(spec);
    Wire wire(dev);
    EXPECT_EQ(wire.ask(hex(c.write)), to_hex(L(c.reply)));
    EXPECT_EQ(dev->dpi(), c.stored);
  }
}

TEST(Device, ExtendedDpiPagesAndSensorDpi) {
  // Wired mouse: 0 Root, 1 FeatureSet, 2 DeviceInformation,
  // 3 DeviceTypeAndName, 4 ExtendedDpi, 5 HiResWheel, 6 ReprogControls5.
  auto spec = em::presets::wired_mouse();
  // Eight values of two bytes do not fit in one page. A reply has 16 parameter bytes, and three of
  // them repeat the request, which leaves 13: six values and the first byte of 3200 (0C 80). Page
  // 1 starts with the remaining 80, so the pages have to be joined before the values are decoded.
  spec.dpi_list = {400, 800, 1200, 1600, 2000, 2400, 3200, 4000};
  auto dev = em::HidppDevice::direct(spec);
  Wire wire(dev);
  // The sensor reply holds x and its default, then y and its default, then the level. The y half
  // is zero until a write sets it. The rows share one device, so the second sensor read depends on
  // the write above it.
  const Exchange cases[] = {
      {"page 0", S("10 FF 04 2A 00 00 00"), L("11 FF 04 2A 00 00 00 01 90 03 20 04 B0 06 40 07 D0 09 60 0C")},
      {"page 1 holds the rest and the terminator", S("10 FF 04 2A 00 00 01"), L("11 FF 04 2A 00 00 01 80 0F A0")},
      {"page 16 does not exist", S("10 FF 04 2A 00 00 10"), L("11 FF FF 04 2A 02")},
      {"sensor dpi", S("10 FF 04 5A 00"), L("11 FF 04 5A 00 06 40 03 E8 00 00 00 00 00")},
      {"write x and y, level 2", L("11 FF 04 6A 00 0C 80 0C 80 02"), L("11 FF 04 6A 00 0C 80 0C 80 02")},
      {"sensor dpi after the write", S("10 FF 04 5A 00"), L("11 FF 04 5A 00 0C 80 03 E8 0C 80 03 E8 02")},
      {"level above 3", L("11 FF 04 6A 00 0C 80 00 00 04"), L("11 FF FF 04 6A 02")},
  };
  for (const auto& c : cases) EXPECT_EQ(wire.ask(c.request), to_hex(c.reply)) << c.what;
  EXPECT_EQ(dev->dpi(), 3200);
  // The refused level 4 request carried y as 0, so 3200 shows that a bad level stops the whole
  // write.
  EXPECT_EQ(dev->dpi_y(), 3200);
}

TEST(Device, BatterySources) {
  struct Case {
    std::uint16_t feature;
    em::Battery battery;
    const char* request;
    const char* reply;
  };
  // Each source has its own layout. The voltage rows send millivolts high byte first: 3900 is 0F
  // 3C and 4000 is 0F A0. The percentage rows send 55 as 37 and 40 as 28. The last two rows differ
  // in the flag byte alone, to show that it is passed through unchanged.
  const Case cases[] = {
      {em::feature::kUnifiedBattery, {.percent = 55, .level_bits = 0x04, .charging = 1}, "10 FF 01 1A",
       "11 FF 01 1A 37 04 01"},
      {em::feature::kBatteryStatus, {.percent = 40, .charging = 0}, "10 FF 01 0A", "11 FF 01 0A 28 14 00"},
      {em::feature::kBatteryVoltage, {.millivolts = 3900, .voltage_flags = 0x80}, "10 FF 01 0A",
       "11 FF 01 0A 0F 3C 80"},
      {em::feature::kAdcMeasurement, {.millivolts = 4000, .adc_flags = 0x03}, "10 FF 01 0A", "11 FF 01 0A 0F A0 03"},
      {em::feature::kAdcMeasurement, {.millivolts = 4000, .adc_flags = 0x00}, "10 FF 01 0A", "11 FF 01 0A 0F A0 00"},
  };
  for (const auto& c : cases) {
    em::DeviceSpec spec;
    // Without FeatureSet the tested feature moves up to index 1, which is why the requests above
    // use 01.
    spec.feature_set = false;
    spec.features = {{c.feature, 0}};
    spec.battery = c.battery;
    Wire wire(em::HidppDevice::direct(spec));
    EXPECT_EQ(wire.ask(S(c.request)), to_hex(L(c.reply))) << std::hex << c.feature;
  }
}

TEST(Device, FnInversion) {
  // Keyboard: ... 7 ChangeHost, 8 HostsInfo, 9 FnInversionForMultiHostDevices.
  auto kb = em::HidppDevice::direct(em::presets::keyboard());
  // Host 1 is made current first, so the replies can tell the current host from host 0.
  kb->set_current_host(1);
  Wire wire(kb);
  // FF asks for the current host, and the reply names the real one, 01. The write goes to host 1
  // alone, so host 0 still reads 0. Inversion takes 0 or 1, and 2 is refused.
  const Exchange cases[] = {
      {"read current host", S("10 FF 09 0A FF"), L("11 FF 09 0A 01 00 00")},
      {"invert on host 1", S("10 FF 09 1A 01 01"), L("11 FF 09 1A 01 01 00")},
      {"host 0 unchanged", S("10 FF 09 0A 00"), L("11 FF 09 0A 00 00 00")},
      {"bad inversion value", S("10 FF 09 1A 01 02"), L("11 FF FF 09 1A 02")},
      {"hosts info reports host 1", S("10 FF 08 0A"), L("11 FF 08 0A 01 00 03 01")},
  };
  for (const auto& c : cases) EXPECT_EQ(wire.ask(c.request), to_hex(c.reply)) << c.what;
  // Lock follows the current host: host 1 is now inverted, so it is off even though host 0 is not
  // inverted.
  EXPECT_FALSE(kb->fn_lock());
  EXPECT_EQ(kb->fn_inversion(0), 0);

  em::DeviceSpec spec;
  spec.kind = em::DeviceKind::Keyboard;
  // This feature has no host parameter. Its reply is the current inversion followed by the
  // default.
  spec.features = {{em::feature::kFnInversionDefault, 0}};
  spec.fn_default_inversion = 1;
  auto simple = em::HidppDevice::direct(spec);
  Wire wire2(simple);
  // The device starts with inversion 0 although its default is 1, so the two bytes can be told
  // apart. The write below makes both 1.
  EXPECT_EQ(wire2.ask(S("10 FF 02 0A")), to_hex(L("11 FF 02 0A 00 01")));
  EXPECT_EQ(wire2.ask(S("10 FF 02 1A 01")), to_hex(L("11 FF 02 1A 01 01")));
  EXPECT_FALSE(simple->fn_lock());
}

TEST(Device, HapticFeedback) {
  em::DeviceSpec spec;
  spec.features = {{em::feature::kHapticFeedback, 0}};
  spec.haptic_intensity = 0;
  auto dev = em::HidppDevice::direct(spec);
  Wire wire(dev);
  // The intensity is a percentage: 19 hex is 25 and is accepted, while 65 hex is 101 and is
  // refused. The refused request leaves the stored 25 alone. Playing a pattern returns no
  // parameters, so the pattern is checked through the device's own record.
  const Exchange cases[] = {
      {"state", S("10 FF 02 1A"), L("11 FF 02 1A 00 00 00")},
      {"enable at 25", S("10 FF 02 2A 01 19 00"), L("11 FF 02 2A 01 19 00")},
      {"intensity above 100", S("10 FF 02 2A 01 65 00"), L("11 FF FF 02 2A 02")},
      {"play pattern 7", S("10 FF 02 4A 07"), L("11 FF 02 4A")},
  };
  for (const auto& c : cases) EXPECT_EQ(wire.ask(c.request), to_hex(c.reply)) << c.what;
  EXPECT_TRUE(dev->haptics_enabled());
  EXPECT_EQ(dev->haptic_intensity(), 25);
  EXPECT_EQ(dev->haptic_patterns(), (std::vector<std::uint8_t>{7}));
}

TEST(Device, WheelWithoutInversionKeepsDirection) {
  em::DeviceSpec spec;
  spec.features = {{em::feature::kHiResWheel, 0}};
  // The second byte is 04, where the preset mouse reports 0C. The absent 08 bit is the one that
  // says the wheel can be inverted.
  spec.wheel_capability = {0x08, 0x04, 0x18, 0x00};
  auto dev = em::HidppDevice::direct(spec);
  Wire wire(dev);
  // The request sets 02 for high resolution and 04 for inversion. The unsupported bit is left out
  // without an error, and the reply shows the mode really in use, 02.
  EXPECT_EQ(wire.ask(S("10 FF 02 2A 06")), to_hex(L("11 FF 02 2A 02")));
  EXPECT_EQ(dev->wheel_mode(), (em::WheelMode{false, true, false}));
}

TEST(Device, ReplyForms) {
  // Short replies; a device without FeatureSet; a long-only Bluetooth device.
  em::DeviceSpec spec;
  spec.short_replies = true;
  spec.features = {{em::feature::kAdjustableDpi, 2}};
  Wire shorty(em::HidppDevice::direct(spec));
  // A long reply would end with the feature version, 02. The short form has room for three
  // parameter bytes, so the version is lost.
  EXPECT_EQ(shorty.ask(S("10 FF 01 1A 02")), to_hex(S("10 FF 01 1A 22 01 00")));
  // Errors are shortened too and keep the same layout: FF, the request's index and function byte,
  // then the code.
  EXPECT_EQ(shorty.ask(S("10 FF 07 0A")), to_hex(S("10 FF FF 07 0A 06")));

  spec.short_replies = false;
  spec.feature_set = false;
  Wire bare(em::HidppDevice::direct(spec));
  // A lookup of FeatureSet itself, 0x0001, returns index 0, the sign of an absent feature. The DPI
  // feature then moves from index 2 to 1.
  EXPECT_EQ(bare.ask(S("10 FF 00 0A 00 01 00")), to_hex(L("11 FF 00 0A 00 00 00")));
  EXPECT_EQ(bare.ask(S("10 FF 00 0A 22 01 00")), to_hex(L("11 FF 00 0A 01 00 02")));

  auto bt = em::HidppDevice::direct(em::presets::bluetooth_mouse());
  EXPECT_EQ(bt->describe().interface, em::HidppInterface::LongOnly);
  EXPECT_EQ(bt->describe().bus_type, em::kBusBluetooth);
  Wire lo(bt);
  // The ping that follows has to be a long report as well, because a short one would be ignored
  // just like the request under test.
  lo.expect_silent(S("10 FF 00 1A 00 00 5A"), L("11 FF 00 1F 00 00 77"), L("11 FF 00 1F 04 05 77"));
}

}  // namespace

TEST(Device, LightingFeatures) {
  em::DeviceSpec spec;
  spec.kind = em::DeviceKind::Keyboard;
  // Behind root and FeatureSet, these four take indexes 2 to 5 in this order, which the requests
  // below rely on.
  spec.features = {{em::feature::kColorLedEffects, 0},
                   {em::feature::kRgbEffects, 0},
                   {em::feature::kPerKeyLighting2, 0},
                   {em::feature::kPerKeyLighting, 0}};
  spec.led_zone_count = 2;
  spec.rgb_clusters = {{0x0000, 0x0001}};
  spec.rgb_control = {0x02, 0x05};
  spec.key_presence[0][0] = 0x06;  // zones 1 and 2
  auto dev = em::HidppDevice::direct(spec);
  Wire wire(dev);
  // Two zones are numbered 0 and 1, so zone 2 is refused. For clusters, FF FF asks for the cluster
  // count, 00 FF for the facts of cluster 0 and 00 01 for its effect 1. In the control request, a
  // first byte of 00 reads and 01 writes. The last row sends one colour, 01 02 03, followed by the
  // zones that take it.
  const Exchange cases[] = {
      {"zone count", S("10 FF 02 0A"), L("11 FF 02 0A 02")},
      {"zone 1 static", L("11 FF 02 3A 01 01 12 34 56"), L("11 FF 02 3A 01")},
      {"zone past the count", L("11 FF 02 3A 02 01 12 34 56"), L("11 FF FF 02 3A 02")},
      {"cluster count", S("10 FF 03 0A FF FF"), L("11 FF 03 0A FF FF 01")},
      {"cluster info", S("10 FF 03 0A 00 FF"), L("11 FF 03 0A 00 FF 00 00 02")},
      {"effect info", S("10 FF 03 0A 00 01"), L("11 FF 03 0A 00 01 00 01")},
      {"control read", S("10 FF 03 5A 00"), L("11 FF 03 5A 00 02 05")},
      {"control write echoes", S("10 FF 03 5A 01 03 05"), L("11 FF 03 5A 01 03 05")},
      {"cluster effect", L("11 FF 03 1A 00 01 AA BB CC 00 00 00 00 00 00 00 01"), L("11 FF 03 1A 00 01")},
      {"presence page 0", S("10 FF 04 0A 00 00"), L("11 FF 04 0A 00 00 06")},
      {"presence page 3", S("10 FF 04 0A 00 03"), L("11 FF FF 04 0A 02")},
      {"zones 1 and 2", L("11 FF 04 6A 01 02 03 01 02"), L("11 FF 04 6A")},
  };
  for (const auto& c : cases) EXPECT_EQ(wire.ask(c.request), to_hex(c.reply)) << c.what;
  // Zone 1 is the single entry, so the refused request for zone 2 stored no colour.
  EXPECT_EQ(dev->zone_colours(), (std::map<std::uint8_t, em::Rgb>{{1, {0x12, 0x34, 0x56}}}));
  EXPECT_EQ(dev->cluster_effects(), (std::map<std::uint8_t, em::ClusterEffect>{{0, {1, {0xAA, 0xBB, 0xCC}}}}));
  EXPECT_EQ(dev->rgb_control(), (std::array<std::uint8_t, 2>{0x03, 0x05}));
  // Per-key colours show only once the frame ends.
  EXPECT_TRUE(dev->key_colours().empty());
  // This request ends the frame. Before it, the two key colours are held back; after it, both are
  // visible.
  EXPECT_EQ(wire.ask(L("11 FF 04 7A")), to_hex(L("11 FF 04 7A")));
  EXPECT_EQ(dev->key_colours(), (std::map<std::uint8_t, em::Rgb>{{1, {1, 2, 3}}, {2, {1, 2, 3}}}));

  // A 64-byte colour report is taken without an answer; the commit shows it.
  auto raw = hex("12 FF 05 3A 00 01 00 02 05 0A 0B 0C 06 0D 0E 0F");
  // The hex helper does not pad, so the report is filled with zeros up to its full length here.
  raw.resize(em::kRawLightingLen, 0);
  // The commit doubles as the check for silence: its answer must be the first one to arrive, and
  // by then the colours have also been applied.
  wire.expect_silent(raw, L("11 FF 05 5A"), L("11 FF 05 5A"));
  const auto keys = dev->key_colours();
  // In the raw report each key id is followed by its three colour bytes: 05 is followed by 0A 0B
  // 0C.
  EXPECT_EQ(keys.at(5), (em::Rgb{0x0A, 0x0B, 0x0C}));
  EXPECT_EQ(keys.at(6), (em::Rgb{0x0D, 0x0E, 0x0F}));
  // Two per-key features are present, and each commit counts once: 04 7A for one and 05 5A for the
  // other.
  EXPECT_EQ(dev->frame_ends(), 2);
}

namespace {

TEST(Device, HostKeysSwitchNativelyUnlessDiverted) {
  struct Case {
    const char* what;
    std::uint16_t cid;
    std::uint16_t task;
    bool divert;
    std::uint8_t host_after;
  };
  // A key can switch hosts by its control id or by its task id, so each of the first two rows
  // supplies just one of them. Once diverted, the key is reported to the host and the device stays
  // where it is. The last key asks for the third host, which does not exist here.
  const Case cases[] = {
      {"by control id", 0x00D2, 0x0000, false, 1},
      {"by task id", 0x0050, 0x00AF, false, 1},
      {"diverted: the host decides", 0x00D2, 0x00AF, true, 0},
      {"an empty slot beyond the host count", 0x00D3, 0x00B0, false, 0},
  };
  for (const auto& c : cases) {
    auto spec = em::presets::keyboard();
    spec.controls = {{.cid = c.cid, .task = c.task, .flags = em::kDivertable}};
    // Leaves host indexes 0 and 1, so a key for index 2 has nowhere to go.
    spec.hosts.resize(2);
    auto keyboard = em::HidppDevice::direct(spec);
    Wire wire(keyboard);
    const auto reprog = keyboard->feature_index(em::feature::kReprogControls5).value();
    if (c.divert) {
      // The control id goes out high byte first, and 03 turns divert on with its valid bit. This
      // has to happen before the press, because the press is what triggers the switch.
      const auto write = L(fmt::format("11 FF {:02X} 3A {:02X} {:02X} 03", reprog, c.cid >> 8, c.cid & 0xFF));
      EXPECT_EQ(wire.ask(write), to_hex(write)) << c.what;
    }
    keyboard->press(c.cid);
    EXPECT_EQ(keyboard->current_host(), c.host_after) << c.what;
    // Switching to another host means leaving this one, so the device is asleep here exactly when
    // the host has changed.
    EXPECT_EQ(keyboard->asleep(), c.host_after != 0) << c.what;
  }
}

TEST_F(DirectMouse, AGestureSendsItsMotionStepsInOrderThenTheRelease) {
  // Divert and raw XY are both needed: the first puts the press and release on the wire, the
  // second the motion between them.
  EXPECT_EQ(wire->ask(L("11 FF 06 3A 00 C3 33")), to_hex(L("11 FF 06 3A 00 C3 33")));
  mouse->gesture(0x00C3, {{5, 0}, {0, -6}}, std::chrono::milliseconds(5));
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 06 00 00 C3")));
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 06 10 00 05 00 00")));
  // Each step is sent on its own and not added to the one before it: the second carries x 0 and y
  // -6, which is FF FA.
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 06 10 00 00 FF FA")));
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 06 00")));

  // Without raw XY the hand's motion stays native.
  using Native = em::HidppDevice::NativeInput;
  mouse->gesture(0x0056, {{1, 2}}, std::chrono::milliseconds(5));
  // The list holds the second gesture alone, so the diverted one left no native input. Checking
  // right after the call relies on gesture returning once its release is done.
  EXPECT_EQ(mouse->native_inputs(), (std::vector<Native>{{Native::Kind::Press, 0x0056},
                                                         {Native::Kind::Move, 1, 2},
                                                         {Native::Kind::Release, 0x0056}}));
}

}  // namespace

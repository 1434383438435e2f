// Receivers answer their HID++ 1.0 registers as the protocol lays them out.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "emulator/wire.hpp"

using namespace emu_test;

namespace {

// Talks to emulated receivers in raw reports and compares the replies and announcements byte for
// byte. The fixtures pair two devices and then attach a Wire; tests send register requests through
// it and read the resulting reports in order, so an announcement left unread would upset the next
// comparison. Silence is shown by a probe, a read of the pairing count, whose answer must be the
// next report. Tests also change the model directly, by link state, faults or settings, and check
// that the wire and the model's accessors agree.
struct ReceiverExchange {
  const char* what;
  em::Report request;
  em::Report reply;
};

// Bolt receiver: mouse in slot 1, keyboard in slot 2.
class BoltReceiver : public ::testing::Test {
 protected:
  // The two pairings fix the count of 2 that expect_silent and expect_quiet look for. A test that
  // changes the number of paired devices can't use those helpers afterwards.
  void SetUp() override {
    bolt = em::Receiver::bolt();
    mouse = bolt->pair(1, em::presets::mouse());
    keyboard = bolt->pair(2, em::presets::keyboard());
    wire = std::make_unique<Wire>(bolt);
  }
  // Read of register 0x02: a request that is always answered at once.
  void expect_silent(const em::Report& request) const {
    // The 02 in the expected answer is the number of paired devices, not a status, and an offline
    // device still counts.
    wire->expect_silent(request, S("10 FF 81 02"), S("10 FF 81 02 00 02 00"));
  }
  // Nothing is pending: a probe is answered next.
  void expect_quiet() const { EXPECT_EQ(wire->ask(S("10 FF 81 02")), to_hex(S("10 FF 81 02 00 02 00"))); }
  // The acknowledgement repeats the register but not the flags, so it doesn't show what was
  // stored; reading register 0x00 back does.
  void enable_notifications() const { EXPECT_EQ(wire->ask(S("10 FF 80 00 00 01 00")), to_hex(S("10 FF 80 00"))); }

  std::shared_ptr<em::Receiver> bolt;
  std::shared_ptr<em::HidppDevice> mouse;
  std::shared_ptr<em::HidppDevice> keyboard;
  std::unique_ptr<Wire> wire;
};

TEST_F(BoltReceiver, RegistersAnswerAsLaidOut) {
  bolt->set_online(2, false);  // notifications are off: no report
  // Bolt sub-registers add the slot to a base: 0x51 is pairing info for slot 1, 0x61 the name for
  // slot 1. The keyboard's kind byte is 0x41, link down 0x40 plus kind 1. An error reply puts 8F
  // before the two request bytes it refuses and the code after them.
  const ReceiverExchange cases[] = {
      {"pairing count", S("10 FF 81 02"), S("10 FF 81 02 00 02 00")},
      {"notification flags", S("10 FF 81 00"), S("10 FF 81 00 00 00 00")},
      {"unique id", S("10 FF 83 FB"), L("11 FF 83 FB 45 4D 55 42 4F 4C 54 30 30 30 30 30 30 30 30 31")},
      {"pairing info slot 1", S("10 FF 83 B5 51"), L("11 FF 83 B5 51 02 B0 34 A1 B2 C3 D4")},
      {"pairing info slot 2, link down", S("10 FF 83 B5 52"), L("11 FF 83 B5 52 41 B3 5B 01 02 03 04")},
      {"pairing info empty slot", S("10 FF 83 B5 53"), S("10 FF 8F 83 B5 03")},
      {"name slot 1", S("10 FF 83 B5 61 01"), L("11 FF 83 B5 61 01 08 4D 58 20 4D 6F 75 73 65")},
      {"name empty slot", S("10 FF 83 B5 66 01"), S("10 FF 8F 83 B5 03")},
      {"unifying page on bolt", S("10 FF 83 B5 03"), S("10 FF 8F 83 B5 03")},
      {"unknown short register", S("10 FF 81 07"), S("10 FF 8F 81 07 02")},
      {"unifying lock register on bolt", S("10 FF 80 B2 01 00 1E"), S("10 FF 8F 80 B2 02")},
      {"root probe of the receiver", S("10 FF 00 1A"), S("10 FF 8F 00 1A 01")},
  };
  // The label is printed on a mismatch, since every row fails at this same line.
  for (const auto& c : cases) EXPECT_EQ(wire->ask(c.request), to_hex(c.reply)) << c.what;
}

TEST_F(BoltReceiver, NotificationFlagsAreStored) {
  enable_notifications();
  EXPECT_EQ(wire->ask(S("10 FF 81 00")), to_hex(S("10 FF 81 00 00 01 00")));
  // The accessor holds the three payload bytes in wire order, so the 01 sits in the middle.
  EXPECT_EQ(bolt->notification_flags(), (std::array<std::uint8_t, 3>{0, 1, 0}));
}

TEST_F(BoltReceiver, ArrivalTriggerAnnouncesEveryPairedDevice) {
  bolt->set_online(2, false);
  // The acknowledgement comes before the announcements, which then follow in slot order.
  EXPECT_EQ(wire->ask(S("10 FF 80 02 02")), to_hex(S("10 FF 80 02")));
  // Bolt kind nibbles: mouse 2, keyboard 1; bit 5 encrypted, bit 6 link down.
  EXPECT_EQ(wire->next(), to_hex(S("10 01 41 10 22 34 B0")));
  // 0x61 is link down 0x40 + encrypted 0x20 + keyboard 1. An offline device is still announced.
  // Its product id is sent low byte first here, 5B B3, whereas pairing info gives B3 5B.
  EXPECT_EQ(wire->next(), to_hex(S("10 02 41 10 61 5B B3")));
  expect_quiet();  // nothing further; the probe is answered next
}

TEST_F(BoltReceiver, TriggerBehaviours) {
  // Silenced: acknowledged, announces nothing.
  bolt->silence_triggers(1);
  EXPECT_EQ(wire->ask(S("10 FF 80 02 02")), to_hex(S("10 FF 80 02")));
  expect_quiet();
  // The silencing covered one trigger, so this second one announces both devices.
  EXPECT_EQ(wire->ask(S("10 FF 80 02 02")), to_hex(S("10 FF 80 02")));
  EXPECT_EQ(wire->next(), to_hex(S("10 01 41 10 22 34 B0")));
  EXPECT_EQ(wire->next(), to_hex(S("10 02 41 10 21 5B B3")));

  // Announces only once notifications are on.
  bolt->configure([](em::ReceiverSpec& s) { s.arrival_requires_notifications = true; });
  EXPECT_EQ(wire->ask(S("10 FF 80 02 02")), to_hex(S("10 FF 80 02")));
  expect_quiet();
  enable_notifications();
  EXPECT_EQ(wire->ask(S("10 FF 80 02 02")), to_hex(S("10 FF 80 02")));
  EXPECT_EQ(wire->next(), to_hex(S("10 01 41 10 22 34 B0")));
  EXPECT_EQ(wire->next(), to_hex(S("10 02 41 10 21 5B B3")));
  // The count covers each trigger acknowledged so far, announced or not: one silenced, one normal,
  // one before notifications were on and one after.
  EXPECT_EQ(bolt->triggers_seen(), 4);

  // A failing trigger: the error report and no announcements.
  bolt->add_fault({.kind = em::Fault::Kind::ErrorV10,
                   .match = {.device_index = 0xFF, .byte2 = 0x80, .byte3 = 0x02},
                   .code = 0x0A});
  // The fault matches bytes 80 02, so the 81 02 probe that follows is not hit by it. Notifications
  // are on by now, so the missing announcements come from the failure and not from the setting
  // above.
  EXPECT_EQ(wire->ask(S("10 FF 80 02 02")), to_hex(S("10 FF 8F 80 02 0A")));
  expect_quiet();
}

TEST_F(BoltReceiver, NotificationsThatCannotBeEnabled) {
  bolt->configure([](em::ReceiverSpec& s) { s.refuse_notification_write = 0x03; });
  EXPECT_EQ(wire->ask(S("10 FF 80 00 00 01 00")), to_hex(S("10 FF 8F 80 00 03")));
  // The refused write must leave the stored flags at zero; the configured 0x03 comes back as the
  // error code.
  EXPECT_EQ(wire->ask(S("10 FF 81 00")), to_hex(S("10 FF 81 00 00 00 00")));
}

TEST_F(BoltReceiver, LinkChangesAreAnnouncedWhileNotificationsAreOn) {
  // With notifications off the link changes go unannounced; the device's
  // own wireless status event still passes.
  bolt->set_online(1, false);
  expect_quiet();
  bolt->set_online(1, true);
  // Byte 1 is the slot and byte 2 the feature index, so this report comes from the mouse itself
  // and not from the receiver's 0x41 announcement.
  EXPECT_EQ(wire->next(), to_hex(L("11 01 04 00 01 01 00")));
  expect_quiet();

  enable_notifications();
  bolt->set_online(1, false);
  // 0x62 is the usual 0x22 with the link-down bit 0x40 added.
  EXPECT_EQ(wire->next(), to_hex(S("10 01 41 10 62 34 B0")));
  bolt->set_online(1, true);
  // The receiver's announcement comes first and the device's own event after it; the two reads
  // depend on that order.
  EXPECT_EQ(wire->next(), to_hex(S("10 01 41 10 22 34 B0")));
  // The reconnected mouse reports through WirelessDeviceStatus (index 4).
  ASSERT_EQ(mouse->feature_index(em::feature::kWirelessDeviceStatus), 4);
  EXPECT_EQ(wire->next(), to_hex(L("11 01 04 00 01 01 00")));
}

TEST_F(BoltReceiver, RequestsReachThePairedDevices) {
  // Byte 1 selects the slot. The short request gets a long reply with protocol version 4.5 as 04
  // 05, and the last byte sent, 5A, comes back so that a reply can be matched to its request.
  EXPECT_EQ(wire->ask(S("10 01 00 1A 00 00 5A")), to_hex(L("11 01 00 1A 04 05 5A")));
  EXPECT_EQ(wire->ask(S("10 02 00 1B 00 00 5B")), to_hex(L("11 02 00 1B 04 05 5B")));
  // One request each shows that neither device saw the other's.
  EXPECT_EQ(mouse->requests().size(), 1u);
  EXPECT_EQ(keyboard->requests().size(), 1u);
}

TEST_F(BoltReceiver, EmptyAndOfflineSlots) {
  expect_silent(S("10 04 00 1A"));
  bolt->set_online(1, false);
  expect_silent(S("10 01 00 1A"));
  // The mouse is put to sleep before its link returns. An awake mouse sends its wireless status
  // event at that moment, which would arrive ahead of the probe's answer.
  mouse->sleep();
  bolt->set_online(1, true);
  expect_silent(S("10 01 00 1A"));
  mouse->wake();
  EXPECT_EQ(wire->ask(S("10 01 00 1A")), to_hex(L("11 01 00 1A 04 05")));

  // With these codes set, the same requests that met silence above get an error. It carries the
  // slot's index, 04 or 01, rather than FF.
  bolt->configure([](em::ReceiverSpec& s) {
    s.empty_slot_error = 0x08;
    s.offline_error = 0x09;
  });
  EXPECT_EQ(wire->ask(S("10 04 00 1A")), to_hex(S("10 04 8F 00 1A 08")));
  bolt->set_online(1, false);
  EXPECT_EQ(wire->ask(S("10 01 00 1A")), to_hex(S("10 01 8F 00 1A 09")));
}

TEST_F(BoltReceiver, HidppOneOnlyDeviceRefusesTheRootProbe) {
  bolt->pair(3, em::presets::hidpp10_device());
  // The device refuses with code 01, as the receiver does for a root probe sent to FF, but the
  // reply carries slot 3.
  EXPECT_EQ(wire->ask(S("10 03 00 1A")), to_hex(S("10 03 8F 00 1A 01")));
}

TEST(Receiver, SixSlotsAtMost) {
  auto bolt = em::Receiver::bolt();
  for (std::uint8_t slot = 1; slot <= 6; ++slot) ASSERT_NE(bolt->pair(slot, em::presets::mouse()), nullptr);
  // Slots run from 1 to 6; a number outside that range yields null and leaves the pairing count at
  // 6, as the reads below confirm.
  EXPECT_EQ(bolt->pair(7, em::presets::mouse()), nullptr);
  EXPECT_EQ(bolt->pair(0, em::presets::mouse()), nullptr);
  Wire wire(bolt);
  EXPECT_EQ(wire.ask(S("10 FF 81 02")), to_hex(S("10 FF 81 02 00 06 00")));
  // The last valid slot reads at 0x50 + 6 = 0x56.
  EXPECT_EQ(wire.ask(S("10 FF 83 B5 56")), to_hex(L("11 FF 83 B5 56 02 B0 34 A1 B2 C3 D4")));
  wire.expect_silent(S("10 07 00 1A"), S("10 FF 81 02"), S("10 FF 81 02 00 06 00"));
}

TEST_F(BoltReceiver, DiscoveryPairingAndUnpairing) {
  auto spec = em::presets::keyboard();
  spec.codename = "New Keys";
  bolt->add_discoverable({.address = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, .spec = spec});

  EXPECT_EQ(wire->ask(S("10 FF 80 C0 1E 01 00")), to_hex(S("10 FF 80 C0")));
  EXPECT_TRUE(bolt->discovering());
  EXPECT_EQ(wire->next(), to_hex(S("10 FF 53 00 00")));
  // The first part gives kind 01, product id 5B B3 and the address; the second, marked 01 in byte
  // 5, gives the name length 08 and the letters of "New Keys".
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 4F 00 01 00 00 01 5B B3 11 22 33 44 55 66 00 00 01")));
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 4F 00 01 01 08 4E 65 77 20 4B 65 79 73")));

  // An address that was not discovered is refused.
  EXPECT_EQ(wire->ask(L("11 FF 82 C1 01 00 99 99 99 99 99 99 01 14")), to_hex(S("10 FF 8F 82 C1 03")));

  EXPECT_EQ(wire->ask(L("11 FF 82 C1 01 00 11 22 33 44 55 66 01 14")), to_hex(S("10 FF 82 C1")));
  // The passkey is sent as ASCII digits, 31 to 36 for "123456", followed by the address being
  // paired.
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 4D 00 31 32 33 34 35 36 11 22 33 44 55 66")));
  // The closing 03 is the slot given to the device, the first free one after 1 and 2.
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 54 02 00 11 22 33 44 55 66 03")));
  // This announcement arrives although the test never turned notifications on, unlike those for
  // link changes.
  EXPECT_EQ(wire->next(), to_hex(S("10 03 41 10 21 5B B3")));
  EXPECT_EQ(bolt->paired_slots(), (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(wire->ask(S("10 FF 83 B5 63 01")), to_hex(L("11 FF 83 B5 63 01 08 4E 65 77 20 4B 65 79 73")));

  // Here 03 asks for unpairing and 01 is the slot. Repeating it below fails with code 03 because
  // the slot is now empty.
  EXPECT_EQ(wire->ask(L("11 FF 82 C1 03 01")), to_hex(S("10 FF 82 C1")));
  EXPECT_EQ(wire->next(), to_hex(S("10 01 40 02")));
  EXPECT_EQ(bolt->paired_slots(), (std::vector<std::uint8_t>{2, 3}));
  EXPECT_EQ(wire->ask(L("11 FF 82 C1 03 01")), to_hex(S("10 FF 8F 82 C1 03")));

  // The same register starts discovery with 01 and stops it with 02.
  EXPECT_EQ(wire->ask(S("10 FF 80 C0 1E 02 00")), to_hex(S("10 FF 80 C0")));
  EXPECT_EQ(wire->next(), to_hex(S("10 FF 53 01 00")));
  EXPECT_FALSE(bolt->discovering());
}

TEST_F(BoltReceiver, PairingThatWaitsAfterThePasskey) {
  bolt->add_discoverable({.spec = em::presets::mouse(), .auto_complete = false});
  // The entry sets no address, so this request relies on the default being 11 22 33 44 55 66.
  // Discovery need not run first.
  EXPECT_EQ(wire->ask(L("11 FF 82 C1 01 00 11 22 33 44 55 66 00 0A")), to_hex(S("10 FF 82 C1")));
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 4D 00 31 32 33 34 35 36 11 22 33 44 55 66")));
  // With auto_complete off, nothing follows the passkey until the test fails or finishes the
  // pairing.
  expect_quiet();
  bolt->fail_bolt_pairing(0x05);
  // A failure carries 01 and the given code 05, and no slot after the address.
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 54 01 05 11 22 33 44 55 66")));

  // The failed attempt leaves the device available, so the same request works again.
  EXPECT_EQ(wire->ask(L("11 FF 82 C1 01 00 11 22 33 44 55 66 00 0A")), to_hex(S("10 FF 82 C1")));
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 4D 00 31 32 33 34 35 36 11 22 33 44 55 66")));
  auto dev = bolt->finish_bolt_pairing();
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(dev->index(), 3);
  EXPECT_EQ(wire->next(), to_hex(L("11 FF 54 02 00 11 22 33 44 55 66 03")));
  EXPECT_EQ(wire->next(), to_hex(S("10 03 41 10 22 34 B0")));
}

// Unifying receiver: mouse in slot 1, keyboard in slot 3.
class UnifyingReceiver : public ::testing::Test {
 protected:
  void SetUp() override {
    unifying = em::Receiver::unifying(0xC52B);
    unifying->pair(1, em::presets::mouse());
    // Slot 2 stays free on purpose: the table below reads it as the empty slot, and a later join
    // fills it.
    unifying->pair(3, em::presets::keyboard());
    wire = std::make_unique<Wire>(unifying);
  }
  std::shared_ptr<em::Receiver> unifying;
  std::unique_ptr<Wire> wire;
};

TEST_F(UnifyingReceiver, RegistersAnswerAsLaidOut) {
  // Unifying sub-registers count from slot 1 at the base: 0x40 is the name for slot 1, so slot 3
  // is 0x40 + 2 = 0x42, and extended info for slot 3 is 0x32. The name length follows directly,
  // without the 01 that Bolt puts before it.
  const ReceiverExchange cases[] = {
      {"pairing count", S("10 FF 81 02"), S("10 FF 81 02 00 02 00")},
      {"receiver uid", S("10 FF 83 B5 03"), L("11 FF 83 B5 03 12 AB 34 CD")},
      {"name slot 1", S("10 FF 83 B5 40"), L("11 FF 83 B5 40 08 4D 58 20 4D 6F 75 73 65")},
      {"name slot 3", S("10 FF 83 B5 42"), L("11 FF 83 B5 42 07 4D 58 20 4B 65 79 73")},
      {"name empty slot", S("10 FF 83 B5 41"), S("10 FF 8F 83 B5 03")},
      {"pairing info slot 1", S("10 FF 83 B5 20"), L("11 FF 83 B5 20 00 08 B0 34 00 00 02")},
      {"extended pairing info slot 3", S("10 FF 83 B5 32"), L("11 FF 83 B5 32 01 02 03 04")},
      {"bolt unique id on unifying", S("10 FF 83 FB"), S("10 FF 8F 83 FB 02")},
      {"bolt discovery on unifying", S("10 FF 80 C0 1E 01 00"), S("10 FF 8F 80 C0 02")},
      {"bolt pairing on unifying", L("11 FF 82 C1 01"), S("10 FF 8F 82 C1 02")},
  };
  for (const auto& c : cases) EXPECT_EQ(wire->ask(c.request), to_hex(c.reply)) << c.what;
}

TEST_F(UnifyingReceiver, ArrivalUsesUnifyingKinds) {
  EXPECT_EQ(wire->ask(S("10 FF 80 02 02")), to_hex(S("10 FF 80 02")));
  // Mouse and keyboard have the same nibbles on both receiver types, so what differs from Bolt
  // here is byte 3, 04 instead of 10.
  EXPECT_EQ(wire->next(), to_hex(S("10 01 41 04 22 34 B0")));
  EXPECT_EQ(wire->next(), to_hex(S("10 03 41 04 21 5B B3")));
}

// A 15-byte DJ report, zero-padded.
em::Report dj(const std::string& text) {
  // The resize also cuts text longer than 15 bytes.
  auto r = hex(text);
  r.resize(em::kDjShortLen, 0);
  return r;
}

TEST_F(UnifyingReceiver, DjCommandsOfTheKernelDriver) {
  EXPECT_EQ(unifying->describe().interface, em::HidppInterface::ShortLongAndDj);
  // The switch is taken without an answer: the register read behind it is
  // answered first.
  wire->expect_silent(dj("20 FF 80 3F 00"), S("10 FF 81 02"), S("10 FF 81 02 00 02 00"));
  EXPECT_TRUE(unifying->dj_mode());
  // Mouse in slot 1 (mouse reports), keyboard in slot 3 (keyboard, consumer,
  // system and media keys); the first says more follow.
  EXPECT_EQ(wire->ask(dj("20 FF 81")), to_hex(dj("20 01 41 01 34 B0 04 00 00 00")));
  // The last four bytes are a bit mask, low byte first: 1A 01 00 00 is 0x011A, bits 1, 3, 4 and 8
  // for the four key groups. The mouse's 04 is bit 2. Byte 3 is 00 here because no further device
  // follows.
  EXPECT_EQ(wire->next(), to_hex(dj("20 03 41 00 5B B3 1A 01 00 00")));
  // With none paired, one report says the list is empty.
  unifying->unpair(1);
  unifying->unpair(3);
  // The empty list is marked by 02 in byte 3; the 01 before 41 doesn't mean that slot 1 is paired.
  EXPECT_EQ(wire->ask(dj("20 FF 81")), to_hex(dj("20 01 41 02")));
  // A DJ command to a slot gets nothing.
  wire->expect_silent(dj("20 01 81"), S("10 FF 81 02"), S("10 FF 81 02 00 00 00"));
}

TEST(Receiver, LightspeedAndBoltSpeakNoDj) {
  for (auto receiver : {em::Receiver::lightspeed(0xC539), em::Receiver::bolt()}) {
    receiver->pair(1, em::presets::mouse());
    EXPECT_EQ(receiver->describe().interface, em::HidppInterface::ShortAndLong);
    Wire wire(receiver);
    // The list request that a Unifying receiver answers gets nothing here; the probe reports the
    // one paired device.
    wire.expect_silent(dj("20 FF 81"), S("10 FF 81 02"), S("10 FF 81 02 00 01 00"));
    EXPECT_FALSE(receiver->dj_mode());
  }
}

// The kind sits in the low nibble of byte 4 of an arrival, so the same number can mean different
// devices depending on the receiver.
TEST(Receiver, UnifyingKindNibblesDifferFromBolt) {
  // Trackball: Unifying 6, Bolt 8; tablet: Unifying has none (0), Bolt 10.
  EXPECT_EQ(em::unifying_kind_nibble(em::DeviceKind::Trackball), 6);
  EXPECT_EQ(em::bolt_kind_nibble(em::DeviceKind::Trackball), 8);
  EXPECT_EQ(em::unifying_kind_nibble(em::DeviceKind::Tablet), 0);
  EXPECT_EQ(em::bolt_kind_nibble(em::DeviceKind::Tablet), 10);
  EXPECT_EQ(em::unifying_kind_nibble(em::DeviceKind::Remote), 5);
  EXPECT_EQ(em::bolt_kind_nibble(em::DeviceKind::Remote), 7);
}

TEST_F(UnifyingReceiver, PairingLockJoinAndUnpair) {
  EXPECT_EQ(unifying->join_unifying(em::presets::mouse()), nullptr);  // lock closed

  EXPECT_EQ(wire->ask(S("10 FF 80 B2 01 00 1E")), to_hex(S("10 FF 80 B2")));
  EXPECT_EQ(wire->next(), to_hex(S("10 FF 4A 01 00")));
  EXPECT_TRUE(unifying->pairing_lock_open());
  auto dev = unifying->join_unifying(em::presets::mouse());
  ASSERT_NE(dev, nullptr);
  // The join takes free slot 2, between the mouse and the keyboard, and is announced before the
  // lock is reported closed.
  EXPECT_EQ(wire->next(), to_hex(S("10 02 41 04 22 34 B0")));
  EXPECT_EQ(wire->next(), to_hex(S("10 FF 4A 00 00")));
  EXPECT_FALSE(unifying->pairing_lock_open());

  EXPECT_EQ(wire->ask(S("10 FF 80 B2 01 00 1E")), to_hex(S("10 FF 80 B2")));
  EXPECT_EQ(wire->next(), to_hex(S("10 FF 4A 01 00")));
  unifying->expire_pairing();
  // Expiry sends the same closing report as a successful join, so the missing arrival is what
  // tells them apart.
  EXPECT_EQ(wire->next(), to_hex(S("10 FF 4A 00 00")));

  EXPECT_EQ(wire->ask(S("10 FF 80 B2 03 01 00")), to_hex(S("10 FF 80 B2")));
  EXPECT_EQ(wire->next(), to_hex(S("10 01 40 02")));
  EXPECT_EQ(unifying->paired_slots(), (std::vector<std::uint8_t>{2, 3}));
  EXPECT_EQ(wire->ask(S("10 FF 80 B2 03 01 00")), to_hex(S("10 FF 8F 80 B2 03")));
  // The lock has been closed since the expiry above, yet the close command is still acknowledged
  // and reported.
  EXPECT_EQ(wire->ask(S("10 FF 80 B2 02 00 00")), to_hex(S("10 FF 80 B2")));
  EXPECT_EQ(wire->next(), to_hex(S("10 FF 4A 00 00")));
}

TEST(Receiver, DescriptionsNameTheReceiver) {
  const auto bolt = em::Receiver::bolt()->describe();
  EXPECT_EQ(bolt.hid_id(), "0003:0000046D:0000C548");
  // These are the same 16 characters that register FB returns as bytes in the Bolt table, so the
  // two must change together.
  EXPECT_EQ(bolt.unique_id, "EMUBOLT000000001");
  const auto lightspeed = em::Receiver::lightspeed(0xC539)->describe();
  EXPECT_EQ(lightspeed.product_id, 0xC539);

  auto unifying = em::Receiver::unifying(0xC52B);
  auto dev = unifying->pair(2, em::presets::mouse());
  const auto d = dev->describe();
  // A paired device names its receiver and slot, but keeps its own product id, the one arrivals
  // send as 34 B0.
  ASSERT_TRUE(d.receiver.has_value());
  EXPECT_EQ(d.receiver->product_id, 0xC52B);
  EXPECT_EQ(d.receiver->slot, 2);
  EXPECT_EQ(d.product_id, 0xB034);
}

}  // namespace

namespace {

TEST_F(BoltReceiver, ADeviceThatChangesHostDropsOffTheReceiver) {
  enable_notifications();
  // The index is looked up because it depends on the preset's feature list; value() throws if the
  // keyboard lacks the feature.
  const auto change_host = keyboard->feature_index(em::feature::kChangeHost).value();
  // Not answered; the receiver announces the link loss instead.
  wire->send(S(fmt::format("10 02 {:02X} 1A 01", change_host)));
  // Eight characters cover three bytes, so the link bit is not compared; online() below shows that
  // the link went down.
  EXPECT_EQ(wire->next().substr(0, 8), "10 02 41");
  EXPECT_FALSE(bolt->online(2));
  EXPECT_EQ(keyboard->current_host(), 1);
  expect_silent(S("10 02 00 1A"));
  // Coming back brings the link and the device's answers back.
  bolt->set_online(2, true);
  keyboard->reconnect();
  EXPECT_EQ(wire->next().substr(0, 8), "10 02 41");
}

}  // namespace

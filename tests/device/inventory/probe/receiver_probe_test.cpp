// The Bolt and Unifying-family receiver probes against emulated receivers.
#include <gtest/gtest.h>

#include "device/inventory/probe/bolt.hpp"
#include "device/inventory/probe/unifying.hpp"
#include "device/inventory/probe/support.hpp"
#include "log/capture.hpp"

namespace quillfen::device::testing {
namespace {

using core::config::DeviceKind;
using inventory::CachedEntry;
using inventory::LifecycleObserver;
using inventory::NodeProbeKind;
using inventory::ProbeCacheKey;
using inventory::ProbeCacheMap;
using inventory::ReceiverProbeResult;
using inventory::SlotRecordKind;
using inventory::probe::ReceiverProbeInput;

// Second argument of capture.count where a test ties an event to one probe. Both probes log a
// failed arrival trigger in similar words, so the text alone would not say which of them spoke.
constexpr std::string_view kBolt = "quillfen_device::inventory::probe::bolt";
constexpr std::string_view kUnifying = "quillfen_device::inventory::probe::unifying";

// One served receiver with the observer and cache a probe needs. Both probes take the same input()
// here, so a test differs only in the receiver it arranges and the probe it calls. The members are
// initialised in declaration order: bench has to stay above served, which is made by bench.serve.
struct ReceiverBench {
  ProbeBench bench;
  Served served;
  std::shared_ptr<LifecycleObserver> observer;
  ProbeCacheMap cache;

  // The receiver is served in the initialiser list because the observer's mode, chosen in the
  // body, depends on the vendor and product id found when the node was enumerated.
  explicit ReceiverBench(std::shared_ptr<emu::Receiver> receiver) : served(bench.serve(receiver)) {
    auto [tx, rx] = rt::mpsc<inventory::HidEventSource>(8);
    observer = std::make_shared<LifecycleObserver>(
        std::move(tx), inventory::observer_mode(served.info.vendor_id, served.info.product_id));
    // Keeps the receiving half as long as the observer that holds the sending half. Left as a
    // local, it would be destroyed when the constructor returns.
    rx_.emplace(std::move(rx));
  }

  // Builds a new input for each probe run. The cache goes in by pointer, so entries a test adds
  // before the call are there for the probe, and the bench has to outlive the run.
  ReceiverProbeInput input() {
    ReceiverProbeInput in;
    in.info = served.info;
    in.channel = served.channel;
    in.hub = hidpp::channel::observation::observe_receiver_notifications(served.channel);
    in.observer = observer;
    in.cache = &cache;
    // Wide enough that a slow reader on a loaded machine does not end a
    // drain between two announcements.
    in.timings.arrival_window = 1s;
    in.now = std::chrono::system_clock::now();
    return in;
  }
  ReceiverProbeResult bolt() { return bench.run(inventory::probe::bolt::probe_receiver(input())); }
  ReceiverProbeResult unifying() { return bench.run(inventory::probe::unifying::probe_receiver(input())); }

 private:
  std::optional<rt::MpscReceiver<inventory::HidEventSource>> rx_;
};

// Takes the spec by value, so a preset can be renamed in place without touching the caller's copy.
emu::DeviceSpec named_spec(emu::DeviceSpec spec, std::string codename) {
  spec.codename = std::move(codename);
  return spec;
}

// Two online devices and an offline one, with a gap at slot 3, cover both ways a Bolt slot is
// described: registers plus a walk of the device, or registers alone.
TEST(BoltProbe, ListsPairedSlotsWithRegistersAndWalks) {
  log::ScopedCapture capture;
  auto receiver = emu::Receiver::bolt();
  receiver->pair(1, named_spec(emu::presets::mouse(), "MX Master 3S"));
  receiver->pair(2, named_spec(emu::presets::keyboard(), "MX Keys"));
  // The false pairs the device without it being online, so the registers know it but the device
  // cannot be walked.
  receiver->pair(4, named_spec(emu::presets::mouse(), "Sleepy"), false);
  ReceiverBench r(receiver);
  const auto result = r.bolt();

  ASSERT_TRUE(result.receiver);
  const auto& info = *result.receiver;
  EXPECT_EQ(info.name, "Logi Bolt Receiver");
  EXPECT_TRUE(info.uid);
  EXPECT_EQ(info.product_id, 0xC548);
  // The list has no placeholder for the unpaired slot 3: index 2 holds slot 4. Code that reads it
  // must go by the slot field and not by the position.
  ASSERT_EQ(info.devices.size(), 3u);
  EXPECT_EQ(info.devices[0].slot, 1);
  EXPECT_EQ(info.devices[0].name, "MX Master 3S");
  EXPECT_EQ(info.devices[0].kind, DeviceKind::Mouse);
  EXPECT_TRUE(info.devices[0].online);
  EXPECT_TRUE(info.devices[0].wpid);
  EXPECT_TRUE(info.devices[0].capabilities);
  EXPECT_EQ(info.devices[1].kind, DeviceKind::Keyboard);
  // The offline device is not asked: its kind comes from the registers.
  EXPECT_EQ(info.devices[2].slot, 4);
  EXPECT_FALSE(info.devices[2].online);
  EXPECT_FALSE(info.devices[2].capabilities);
  EXPECT_EQ(info.devices[2].kind, DeviceKind::Mouse);
  // A sleeping device is no failure. The receiver counted three pairings and three slots were
  // read, so the result is still Complete.
  EXPECT_EQ(result.kind, NodeProbeKind::Complete);
  ASSERT_EQ(result.slots.size(), 3u);
  EXPECT_EQ(result.slots[0].kind, SlotRecordKind::Probed);
  // The offline slot was not walked, so it has no new data to store. Its record still names the
  // key, which keeps a cached entry of that device from being counted as missed.
  EXPECT_EQ(result.slots[2].kind, SlotRecordKind::Reused);
  // Notifications were off: only the wireless bit is written.
  EXPECT_EQ(receiver->notification_flags(), (std::array<std::uint8_t, 3>{0x00, 0x01, 0x00}));
  // The suppression has to be released by the time the probe returns, or later arrivals would
  // still be held back.
  EXPECT_EQ(r.observer->arrival_suppression.load(), 0u);
  // Slots 1, 2 and 4 are paired, so of six slots 3, 5 and 6 are left, giving three events.
  EXPECT_EQ(capture.count("slot empty or unreadable", kBolt), 3u);
  EXPECT_EQ(capture.count("paired-device count mismatch — some slots may be unreadable"), 0u);
}

// Each case spoils one exchange with a receiver that has two paired devices. The probe grades what
// is left: a device list can be returned with any of the three kinds, so callers have to look at
// the kind as well as the list.
TEST(BoltProbe, RegisterFailures) {
  struct Case {
    const char* name;
    emu::Fault fault;
    std::size_t devices;
    // Expected of each listed device, not just of one.
    bool wpid;
    NodeProbeKind kind;
    std::string_view event;
  };
  // A refused trigger costs the wpid but not the slots, which come from registers: two devices,
  // Complete. With slot 2 unreadable, one device stands against a count of two, so something is
  // missing: Failed. With the count replaced by 1, two devices are found, more than promised, so
  // nothing is missing: Accepted. Without a count there is nothing to compare with: Failed. The
  // low digit of p0 0x52 is the slot.
  const Case cases[] = {
      {"trigger refused",
       {.kind = emu::Fault::Kind::ErrorV10, .match = {.device_index = 0xFF, .byte2 = 0x80, .byte3 = 0x02},
        .code = emu::err10::kInvalidValue},
       2, false, NodeProbeKind::Complete, "trigger_device_arrival failed; receiver may report no devices"},
      {"slot 2 unreadable",
       {.kind = emu::Fault::Kind::ErrorV10,
        .match = {.device_index = 0xFF, .byte2 = 0x83, .byte3 = 0xB5, .p0 = 0x52},
        .code = emu::err10::kBusy},
       1, true, NodeProbeKind::Failed, "paired-device count mismatch — some slots may be unreadable"},
      {"count below the slots",
       {.kind = emu::Fault::Kind::Replace,
        .match = {.device_index = 0xFF, .byte2 = 0x81, .byte3 = 0x02},
        .reply = emu::short_report({0x10, 0xFF, 0x81, 0x02, 0x00, 1, 0x00})},
       2, true, NodeProbeKind::Accepted, "paired-device count mismatch — some slots may be unreadable"},
      {"no pairing count",
       {.kind = emu::Fault::Kind::ErrorV10, .match = {.device_index = 0xFF, .byte2 = 0x81, .byte3 = 0x02},
        .code = emu::err10::kBusy},
       2, true, NodeProbeKind::Failed, "receiver reports pairing count"},
  };
  for (const auto& c : cases) {
    // The capture and receiver are made anew for each case, so neither a fault nor an event
    // carries over into the next count of exactly one.
    log::ScopedCapture capture;
    auto receiver = emu::Receiver::bolt();
    receiver->pair(1, emu::presets::mouse());
    receiver->pair(2, emu::presets::keyboard());
    receiver->add_fault(c.fault);
    ReceiverBench r(receiver);
    const auto result = r.bolt();
    ASSERT_TRUE(result.receiver) << c.name;
    EXPECT_EQ(result.receiver->devices.size(), c.devices) << c.name;
    for (const auto& d : result.receiver->devices) EXPECT_EQ(d.wpid.has_value(), c.wpid) << c.name;
    EXPECT_EQ(result.kind, c.kind) << c.name;
    EXPECT_EQ(capture.count(c.event), 1u) << c.name;
  }
}

// The name's length byte comes from the receiver and is not taken at its word, nor are the bytes
// after it.
TEST(BoltProbe, CodenameBytes) {
  struct Case {
    emu::Report reply;
    std::optional<std::string> expected;
  };
  // A long report has 20 bytes and the text starts at the eighth, so 13 characters fit: the
  // claimed 20 are cut to A through M. The byte 0xFF is not valid UTF-8, which drops the whole
  // name and not just that character. Length 0 gives an empty name, which is different from no
  // name.
  const Case cases[] = {
      {emu::long_report({0x11, 0xFF, 0x83, 0xB5, 0x61, 0x01, 20, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J',
                         'K', 'L', 'M', 'N', 'O', 'P'}),
       "ABCDEFGHIJKLM"},
      {emu::long_report({0x11, 0xFF, 0x83, 0xB5, 0x61, 0x01, 3, 'A', 0xFF, 'C'}), std::nullopt},
      {emu::long_report({0x11, 0xFF, 0x83, 0xB5, 0x61, 0x01, 0}), ""},
  };
  for (const auto& c : cases) {
    auto receiver = emu::Receiver::bolt();
    receiver->pair(1, emu::presets::mouse());
    // Spoils the reply for slot 1's name alone; the other registers still answer as usual, so the
    // device has to stay in the list even when its name is dropped.
    receiver->add_fault({.kind = emu::Fault::Kind::Replace,
                         .match = {.device_index = 0xFF, .byte2 = 0x83, .byte3 = 0xB5, .p0 = 0x61},
                         .reply = c.reply});
    ReceiverBench r(receiver);
    const auto result = r.bolt();
    ASSERT_TRUE(result.receiver);
    ASSERT_EQ(result.receiver->devices.size(), 1u);
    EXPECT_EQ(result.receiver->devices[0].name, c.expected);
  }
}

// The cache is set to Numpad while the paired device is a keyboard, so the kind in the result
// shows which source won: the cached identity goes before the registers for an offline slot.
TEST(BoltProbe, OfflineSlotReportsItsCachedIdentity) {
  auto receiver = emu::Receiver::bolt();
  auto spec = emu::presets::keyboard();
  receiver->pair(1, spec, false);
  ReceiverBench r(receiver);
  CachedEntry cached;
  cached.probe.probe.kind = DeviceKind::Numpad;
  cached.probe.probe.capabilities = core::config::Capabilities{};
  cached.recorded = std::chrono::system_clock::now();
  // The key is derived from the same unit id the receiver was paired with. Under another unit the
  // probe would not find the entry and would fall back on the registers. It has to be in place
  // before bolt() runs.
  r.cache[ProbeCacheKey{ProbeCacheKey::BoltUnit{inventory::bolt_unit_id(spec.unit_id)}}] = cached;
  const auto result = r.bolt();
  ASSERT_TRUE(result.receiver);
  ASSERT_EQ(result.receiver->devices.size(), 1u);
  EXPECT_EQ(result.receiver->devices[0].kind, DeviceKind::Numpad);
  EXPECT_TRUE(result.receiver->devices[0].capabilities);
  EXPECT_EQ(result.slots[0].kind, SlotRecordKind::Reused);
}

// Slot 3 is paired before slot 1, so a list in pairing order would fail here: the result has to be
// sorted by slot.
TEST(UnifyingProbe, AnnouncedSlotsInOrder) {
  log::ScopedCapture capture;
  auto receiver = emu::Receiver::unifying();
  receiver->pair(3, named_spec(emu::presets::keyboard(), "K800"));
  receiver->pair(1, named_spec(emu::presets::mouse(), "M705"));
  ReceiverBench r(receiver);
  const auto result = r.unifying();
  ASSERT_TRUE(result.receiver);
  EXPECT_EQ(result.receiver->name, "Unifying Receiver");
  EXPECT_EQ(result.receiver->uid, "12AB34CD");
  ASSERT_EQ(result.receiver->devices.size(), 2u);
  EXPECT_EQ(result.receiver->devices[0].slot, 1);
  EXPECT_EQ(result.receiver->devices[0].name, "M705");
  EXPECT_EQ(result.receiver->devices[0].kind, DeviceKind::Mouse);
  EXPECT_EQ(result.receiver->devices[1].slot, 3);
  EXPECT_EQ(result.receiver->devices[1].name, "K800");
  EXPECT_EQ(result.kind, NodeProbeKind::Complete);
  ASSERT_EQ(result.slots.size(), 2u);
  // The key joins the receiver's UID and the slot number. It names a place and not a device,
  // unlike the Bolt key, which is made from the device's own unit id.
  EXPECT_EQ(result.slots[0].key, (ProbeCacheKey{ProbeCacheKey::ReceiverSlot{"12AB34CD", 1}}));
  EXPECT_EQ(r.observer->arrival_suppression.load(), 0u);
  // Both paired devices were announced after the first trigger, so no second round was needed.
  EXPECT_EQ(receiver->triggers_seen(), 1);
}

// The number of triggers shows how far the probe went: none when the pairing count is lost,
// because that is read first; two when a second round was tried. Devices are known here by their
// announcements, so a failed trigger leaves the list empty, where the Bolt probe still has its
// slots.
TEST(UnifyingProbe, FailuresAndSecondRound) {
  struct Case {
    const char* name;
    // Runs after both devices are paired and before the channel is opened, so the fault is there
    // for the first request.
    std::function<void(emu::Receiver&)> arrange;
    NodeProbeKind kind;
    std::size_t devices;
    int triggers;  // arrival triggers the receiver saw, answered or not
    std::string_view event;
  };
  // Two pairings and no announcement give ArrivalFailed, while a second round that brings both
  // devices gives Complete. When announcements need notifications, the first trigger brings
  // nothing, notifications are switched on and the second trigger brings both: two triggers, two
  // devices.
  const Case cases[] = {
      {"pairing count lost",
       [](emu::Receiver& rx) {
         rx.add_fault({.kind = emu::Fault::Kind::Drop, .match = {.device_index = 0xFF, .byte2 = 0x81, .byte3 = 0x02}});
       },
       NodeProbeKind::Failed, 0, 0, "receiver pairing-count read timed out"},
      {"both triggers refused",
       [](emu::Receiver& rx) {
         // The count of -1 keeps the fault in force for the retry as well. The next case leaves
         // the count at its default, and there the retry gets through.
         rx.add_fault({.kind = emu::Fault::Kind::ErrorV10,
                       .match = {.device_index = 0xFF, .byte2 = 0x80, .byte3 = 0x02},
                       .code = emu::err10::kBusy,
                       .count = -1});
       },
       NodeProbeKind::ArrivalFailed, 0, 2, "trigger_device_arrival retry failed; receiver may report no devices"},
      {"first trigger lost",
       [](emu::Receiver& rx) {
         rx.add_fault({.kind = emu::Fault::Kind::Drop, .match = {.device_index = 0xFF, .byte2 = 0x80, .byte3 = 0x02}});
       },
       NodeProbeKind::Complete, 2, 2, "trigger_device_arrival timed out; retrying once"},
      {"announcements need notifications",
       [](emu::Receiver& rx) { rx.configure([](emu::ReceiverSpec& s) { s.arrival_requires_notifications = true; }); },
       NodeProbeKind::Complete, 2, 2, "drained device-arrival events"},
      {"notifications refused, nothing announced",
       [](emu::Receiver& rx) {
         // Refusing the write blocks the way the case above recovers. A second trigger could bring
         // nothing more, so the receiver sees one and not two.
         rx.configure([](emu::ReceiverSpec& s) {
           s.arrival_requires_notifications = true;
           s.refuse_notification_write = emu::err10::kBusy;
         });
       },
       NodeProbeKind::ArrivalFailed, 0, 1, "enable wireless notifications failed"},
  };
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    auto receiver = emu::Receiver::unifying();
    receiver->pair(1, emu::presets::mouse());
    receiver->pair(2, emu::presets::keyboard());
    c.arrange(*receiver);
    ReceiverBench r(receiver);
    const auto result = r.unifying();
    EXPECT_EQ(result.kind, c.kind) << c.name;
    // A result without a receiver counts as zero devices, so these cases do not tell a missing
    // receiver from an empty one.
    EXPECT_EQ(result.receiver ? result.receiver->devices.size() : 0u, c.devices) << c.name;
    EXPECT_EQ(receiver->triggers_seen(), c.triggers) << c.name;
    EXPECT_EQ(capture.count(c.event, kUnifying), 1u) << c.name;
    // Checked for the failing cases too: an early return must release the suppression just as a
    // full run does.
    EXPECT_EQ(r.observer->arrival_suppression.load(), 0u) << c.name;
  }
}

// A Lightspeed receiver goes through the same probe but keeps its own name in the result.
TEST(UnifyingProbe, NamesAndFallbackKey) {
  log::ScopedCapture capture;
  auto receiver = emu::Receiver::lightspeed(0xC53F);
  receiver->pair(1, emu::presets::mouse());
  // Refuses the read that yields the receiver's UID, which leaves the probe without a unique name
  // for its cache keys.
  receiver->add_fault({.kind = emu::Fault::Kind::ErrorV10,
                       .match = {.device_index = 0xFF, .byte2 = 0x83, .byte3 = 0xB5, .p0 = 0x03},
                       .code = emu::err10::kInvalidValue});
  ReceiverBench r(receiver);
  const auto result = r.unifying();
  ASSERT_TRUE(result.receiver);
  EXPECT_EQ(result.receiver->name, "Lightspeed Receiver");
  EXPECT_FALSE(result.receiver->uid);
  ASSERT_EQ(result.slots.size(), 1u);
  // The fallback is the product id in lower-case hex: 0xC53F becomes "pid:c53f". Two receivers of
  // the same product would share such keys, hence the warning about isolation below.
  EXPECT_EQ(result.slots[0].key, (ProbeCacheKey{ProbeCacheKey::ReceiverSlot{"pid:c53f", 1}}));
  EXPECT_EQ(capture.count("Unifying receiver UID unavailable; cache isolation may be degraded"), 1u);
}

}  // namespace
}  // namespace quillfen::device::testing

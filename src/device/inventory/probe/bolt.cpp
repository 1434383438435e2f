/*
 * Lists the devices paired with a Bolt receiver by merging three sources: the announcements it
 * sends when triggered, its pairing registers, and a feature probe of each paired device. The
 * register steps run one after another while the lock is held; the lock is then dropped and the
 * device probes run together. Announcements are drained before the slots are read, because they
 * override what the registers say about a slot. Failures along the way are logged and leave gaps,
 * and the pairing count decides at the end how far the list can be relied on.
 */
#include "device/inventory/probe/bolt.hpp"

#include <map>

#include "core/text.hpp"
#include "hidpp/receiver/bolt.hpp"
#include "hidpp/receiver/device_kind.hpp"
#include "log/log.hpp"
#include "rt/timeout.hpp"

namespace quillfen::device::inventory::probe::bolt {

namespace {

using core::config::DeviceKind;

namespace v10 = hidpp::protocol::v10;
using hidpp::channel::observation::ReceiverNotification;
using hidpp::receiver::bolt::BoltReceiver;

constexpr std::uint8_t kSlotCount = 6;

// One connection announcement, cut down to what the slot merge needs. The map that holds these
// supplies the slot number as its key.
struct Arrival {
  std::uint16_t wpid = 0;
  std::uint8_t kind = 0;
  bool online = false;
};

// A slot's register data with its announcement merged in. wpid stays empty when no announcement
// came, and a unit_id of zero means there is nothing to key the cache with.
struct PairedSlot {
  std::optional<std::string> codename;
  std::uint32_t unit_id = 0;
  std::optional<std::uint16_t> wpid;
  bool online = false;
  std::uint8_t bolt_kind = 0;
  std::uint8_t slot = 0;
};

std::string decimal(unsigned value) { return fmt::format("{}", value); }

}  // namespace

asio::awaitable<ReceiverProbeResult> probe_receiver(ReceiverProbeInput input) {
  // Named, not a temporary in the co_await: g++ 12 destroys those twice.
  const BoltReceiver receiver(input.channel);

  std::optional<std::string> uid;
  {
    // A failed read is tolerated: uid stays empty, and the mismatch message further down is then
    // gated by the node id instead.
    auto read = co_await receiver.read_unique_id();
    if (read) uid = std::move(*read);
  }

  std::optional<std::uint8_t> pairing_count;
  {
    // Without a count the devices are still listed, but the result ends up as Failed.
    auto read = co_await receiver.read_pairing_count();
    if (read) pairing_count = *read;
  }
  QF_DEBUG(kTarget, "receiver reports pairing count",
           {{"pairing_count", core::text::debug_option(pairing_count, decimal)}});

  std::map<std::uint8_t, Arrival> arrivals;
  std::size_t events = 0;
  {
    // Subscribed ahead of the trigger so that the announcements it provokes are not missed. The
    // enclosing block ends both the subscription and the suppression before the pairing registers
    // are read.
    std::optional<hidpp::channel::observation::Subscription<ReceiverNotification>> subscription;
    if (input.hub && input.hub->bolt()) subscription.emplace(input.hub->bolt()->subscribe());
    ArrivalSuppression suppression(input.observer);

    // Neither a failed read nor a failed write stops the probe; the trigger is sent regardless.
    // The write happens when the wireless bit is off, and it sends a fixed value instead of
    // merging with the flags just read.
    auto flags = co_await receiver.read_notification_flags();
    if (!flags) {
      QF_DEBUG(kTarget, "read Bolt notification state failed", {{"error", flags.error().debug()}});
    } else if (!hidpp::receiver::wireless_notifications(*flags)) {
      auto written = co_await receiver.write_notification_flags(hidpp::receiver::bolt::kWirelessNotificationsOnly);
      if (!written)
        QF_DEBUG(kTarget, "enable Bolt wireless notifications failed", {{"error", written.error().debug()}});
    }

    auto trigger = co_await receiver.trigger_device_arrival();
    if (!trigger) {
      QF_DEBUG(kTarget, "trigger_device_arrival failed; receiver may report no devices",
               {{"error", trigger.error().debug()}});
    } else if (subscription) {
      // Each notification starts a new window, so the loop ends after one quiet window or when the
      // subscription yields nothing, not after a fixed total. With a 100 ms window and events at
      // 40 and 120 ms it stops at 220 ms.
      for (;;) {
        auto next = co_await rt::with_timeout(input.timings.arrival_window, subscription->recv());
        if (!next || !*next) break;
        if (const auto* c = std::get_if<ReceiverNotification::DeviceConnection>(&(**next).value)) {
          // Repeats are counted here, while the map keeps the last announcement per slot: two
          // events for slot 3 add 2 to the count but leave one entry.
          ++events;
          arrivals[c->device_index] = Arrival{c->wireless_product_id, c->device_kind, c->link_established};
        }
      }
    }
  }
  QF_DEBUG(kTarget, "drained device-arrival events", {{"events", events}});
  if (input.observer) {
    std::vector<LifecycleObserver::ListedLink> listed;
    for (const auto& [slot, a] : arrivals) listed.push_back({slot, {a.online, a.wpid}});
    record_links(*input.observer, listed);
  }

  std::vector<PairedSlot> paired;
  for (std::uint8_t slot = 1; slot <= kSlotCount; ++slot) {
    // Slots are numbered from 1. One that cannot be read is left out of the list, which then shows
    // as a shortfall against the pairing count if a device was in it.
    auto info = co_await receiver.read_pairing_info(slot);
    if (!info) {
      QF_DEBUG(kTarget, "slot empty or unreadable", {{"slot", slot}, {"error", info.error().debug()}});
      continue;
    }
    PairedSlot p;
    p.slot = slot;
    p.bolt_kind = info->kind;
    p.online = info->link_established;
    p.unit_id = bolt_unit_id(info->unit_id);
    auto name = co_await receiver.read_device_name(slot);
    if (name) p.codename = std::move(*name);
    const auto arrival = arrivals.find(slot);
    // The announcement wins over the pairing register for link state and kind, and it is the one
    // source of wpid. A slot that did not announce itself keeps its register values.
    if (arrival != arrivals.end()) {
      p.online = arrival->second.online;
      p.bolt_kind = arrival->second.kind;
      p.wpid = arrival->second.wpid;
    }
    QF_DEBUG(kTarget, "paired slot",
             {{"slot", slot},
              {"online", p.online},
              {"wpid", core::text::debug_option(p.wpid, decimal)},
              {"bolt_kind", p.bolt_kind},
              {"has_event", arrival != arrivals.end()},
              {"codename", core::text::debug_quote_option(p.codename)}});
    paired.push_back(std::move(p));
  }
  // The register phase is over: the devices are asked without the lock.
  input.lock.reset();

  // One job per paired slot in the same order, so index i means the same device in paired, jobs
  // and outcomes. probe_slots gets a copy of jobs, since the keys are needed again for the slot
  // records.
  std::vector<SlotJob> jobs;
  for (const auto& p : paired) {
    std::optional<ProbeCacheKey> key;
    // Devices reporting a unit id of zero would otherwise share one cache entry.
    if (p.unit_id != 0) key = ProbeCacheKey{ProbeCacheKey::BoltUnit{p.unit_id}};
    jobs.push_back(SlotJob{p.slot, key, p.online, input.timings.bolt_slot_budget});
  }
  auto outcomes = co_await probe_slots(input, jobs);

  ReceiverProbeResult result;
  ReceiverInfo info;
  info.name = std::string(kReceiverName);
  info.uid = uid;
  info.vendor_id = input.info.vendor_id;
  info.product_id = input.info.product_id;
  for (std::size_t i = 0; i < paired.size(); ++i) {
    const PairedSlot& p = paired[i];
    SlotOutcome& o = outcomes[i];
    if (o.timed_out)
      QF_DEBUG(kTarget, "Bolt slot probe timed out; using cached data if available",
               {{"slot", p.slot}, {"budget", duration_text(input.timings.bolt_slot_budget)}});
    const DeviceKind register_kind = hidpp::receiver::device_kind::from_bolt(p.bolt_kind);
    const bool probed_known = o.probe.kind && *o.probe.kind != DeviceKind::Unknown;
    // Limited to outcomes marked Store, so a timed-out slot that fell back to its cached kind does
    // not log a disagreement.
    if (o.update.kind == CacheUpdate::Kind::Store && probed_known && register_kind != DeviceKind::Unknown &&
        *o.probe.kind != register_kind)
      QF_DEBUG(kTarget, "device-kind sources disagree — trusting 0x0005",
               {{"slot", p.slot},
                {"register_kind", std::string(core::config::name(register_kind))},
                {"probed", std::string(core::config::name(*o.probe.kind))}});

    PairedDevice device;
    device.slot = p.slot;
    device.name = p.codename;
    device.wpid = p.wpid;
    device.online = p.online;
    // A known probed kind wins; otherwise the receiver's own code fills in, so a slot that timed
    // out with nothing cached can still show a kind.
    device.kind = probed_known ? *o.probe.kind : register_kind;
    device.model_info = o.probe.model_info;
    device.capabilities = o.probe.capabilities;
    device.battery = o.probe.battery;
    info.devices.push_back(std::move(device));
    // Moves the update out of the outcome, so the Store check above has to run first.
    result.slots.push_back(slot_record_for(jobs[i].key, std::move(o.update)));
  }

  // With a count of 3, three devices give Complete and two give Failed; a count of 2 with three
  // devices gives Accepted. An absent count does not match, even when the list is empty.
  const bool count_matches = pairing_count && *pairing_count == info.devices.size();
  if (pairing_count && !count_matches) {
    // Some firmware keeps this up on every pass: told once per pair.
    const auto level = log::repeat_level(input.repeats.get(), uid ? *uid : input.info.id,
                                         fmt::format("{}/{}", *pairing_count, info.devices.size()), log::Level::Warn);
    QF_LOG(level, kTarget, "paired-device count mismatch — some slots may be unreadable",
           {{"expected", *pairing_count}, {"found", info.devices.size()}});
  }
  // More slots answered with a pairing record than the receiver counts: its
  // firmware leaves a device out, and none is missing from the list. Fewer,
  // or no count at all: a slot may have gone unread this time.
  if (count_matches) {
    result.kind = NodeProbeKind::Complete;
  } else if (pairing_count && *pairing_count < info.devices.size()) {
    result.kind = NodeProbeKind::Accepted;
  } else {
    result.kind = NodeProbeKind::Failed;
  }
  result.receiver = std::move(info);
  co_return result;
}

}  // namespace quillfen::device::inventory::probe::bolt

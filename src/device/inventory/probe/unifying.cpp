/*
 * Lists the devices behind a Unifying-family receiver from connection announcements, since it does
 * not walk pairing registers slot by slot. The pairing count is read first and is required; then
 * the announcements come either from a remembered listing or from a fresh trigger and drain, and
 * each announced slot is probed. The observer carries the listing and link states from one pass to
 * the next. The lock is held until the device names have been read, so slot probes here run under
 * it.
 */
#include "device/inventory/probe/unifying.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <map>

#include "core/hid/route.hpp"
#include "core/text.hpp"
#include "hidpp/receiver/device_kind.hpp"
#include "hidpp/receiver/unifying.hpp"
#include "log/log.hpp"
#include "rt/sleep.hpp"
#include "rt/timeout.hpp"

namespace quillfen::device::inventory::probe::unifying {

namespace {

using core::config::DeviceKind;

namespace v10 = hidpp::protocol::v10;
using hidpp::channel::observation::ConnectionEvent;
using hidpp::channel::observation::Subscription;
using hidpp::receiver::unifying::UnifyingReceiver;
namespace device_kind = hidpp::receiver::device_kind;

// A Unifying kind code as the slot line names it: "Keyboard", "Unknown".
std::string kind_label(std::uint8_t code) {
  std::string label(core::config::name(device_kind::from_unifying(code)));
  label[0] = core::text::ascii_upper(label[0]);
  return label;
}

using rt::sleep_for;

// The arrival trigger with its one retry; false when both attempts failed.
asio::awaitable<bool> trigger_arrivals(const UnifyingReceiver& receiver, const RegisterTimings& t) {
  // Two attempts at most. With the default timings, a receiver that does not answer costs 750 +
  // 300 + 750 = 1800 ms before this gives up.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto outcome = co_await rt::with_timeout(t.trigger_attempt, receiver.trigger_device_arrival());
    // Two layers of failure: the outer optional is empty on a timeout, and the inner result has no
    // value when the request itself failed. Either one uses up an attempt.
    if (outcome && outcome->has_value()) co_return true;
    const bool retry = attempt == 0;
    if (!outcome) {
      QF_DEBUG(kTarget,
               retry ? "trigger_device_arrival timed out; retrying once"
                     : "trigger_device_arrival retry timed out; receiver may report no devices",
               {{"attempt_timeout", duration_text(t.trigger_attempt)}});
    } else {
      QF_DEBUG(kTarget,
               retry ? "trigger_device_arrival failed; retrying once"
                     : "trigger_device_arrival retry failed; receiver may report no devices",
               {{"error", outcome->error().debug()}});
    }
    if (retry) co_await sleep_for(t.trigger_retry_delay);
  }
  co_return false;
}

// Appends events until one whole window passes in silence or the subscription yields nothing; each
// event starts the window afresh. A null subscription returns at once and adds no records.
asio::awaitable<void> drain(Subscription<ConnectionEvent>* subscription, std::chrono::steady_clock::duration window,
                            std::vector<ConnectionEvent>& records) {
  if (!subscription) co_return;
  for (;;) {
    auto next = co_await rt::with_timeout(window, subscription->recv());
    if (!next || !*next) co_return;
    records.push_back(**next);
  }
}

// Sets the wireless-notification bit, keeping the other flags; writes only
// on change. False on any failure.
asio::awaitable<bool> enable_notifications(const UnifyingReceiver& receiver) {
  auto flags = co_await receiver.read_notification_flags();
  if (!flags) co_return false;
  const auto wanted = hidpp::receiver::with_wireless_notifications(*flags);
  // The flags already hold the bit, so success is reported without a write.
  if (wanted == *flags) co_return true;
  auto written = co_await receiver.write_notification_flags(wanted);
  co_return written.has_value();
}

// ok separates a collection that ran to its end from one cut short by a failed step. It can be set
// with records empty, so test ok and not the record count.
struct Collection {
  bool ok = false;
  std::vector<ConnectionEvent> records;
};

// Triggers and drains once, and repeats that only when devices are expected but none announced
// themselves. Failing to trigger, or to enable notifications when a second round is needed, leaves
// ok false.
asio::awaitable<Collection> collect_arrivals(const ReceiverProbeInput& input, const UnifyingReceiver& receiver,
                                             std::uint8_t pairing_count) {
  const RegisterTimings& t = input.registers;
  // Subscribed before the first trigger and kept through both rounds, so announcements that arrive
  // between the two drains are still picked up by the second.
  std::optional<Subscription<ConnectionEvent>> subscription;
  if (input.hub && input.hub->unifying()) subscription.emplace(input.hub->unifying()->subscribe());
  // Lowered on every path out, a dropped probe included.
  ArrivalSuppression suppression(input.observer);
  Subscription<ConnectionEvent>* sub = subscription ? &*subscription : nullptr;

  Collection c;
  const bool triggered = co_await trigger_arrivals(receiver, t);
  if (!triggered) co_return c;
  co_await drain(sub, input.timings.arrival_window, c.records);

  // Runs even when the first drain brought records. The budget covers the flag read and the write
  // together.
  auto enabled = co_await rt::with_timeout(t.notifications, enable_notifications(receiver));
  const bool enable_ok = enabled && *enabled;
  // Announcements in hand, or no pairings to wait for, settle the matter: a failed enable is
  // logged but does not spoil the collection.
  if (!c.records.empty() || pairing_count == 0) {
    if (!enable_ok) QF_DEBUG(kTarget, "enable persistent wireless notifications failed");
    c.ok = true;
    co_return c;
  }
  // Reaching this point means a nonzero pairing count and no announcement. Without notifications
  // switched on, a second trigger could not be expected to do better.
  if (!enable_ok) {
    QF_DEBUG(kTarget, "enable wireless notifications failed");
    co_return c;
  }
  const bool again = co_await trigger_arrivals(receiver, t);
  if (!again) co_return c;
  co_await drain(sub, input.timings.arrival_window, c.records);
  // Set even if the second round was silent too. The probe then goes on with no slots and reports
  // Accepted, because zero devices found differs from the nonzero count.
  c.ok = true;
  co_return c;
}

}  // namespace

// A product id that is unknown, or known as another kind of receiver, gets the generic name.
std::string_view receiver_name(std::uint16_t product_id) noexcept {
  const auto* row = core::hid::route::known_receiver(core::hid::route::kLogitechVendorId, product_id);
  return row && row->kind() == core::hid::route::ReceiverKind::Unifying ? row->name() : "Unifying Receiver";
}

// Identifies the receiver within slot cache keys. Without a uid the key is per product, not per
// unit: product id 0x0a1b gives "pid:0a1b", with the hex padded to four digits.
std::string receiver_key(const std::optional<std::string>& uid, std::uint16_t product_id) {
  if (uid) return *uid;
  return fmt::format("pid:{:04x}", product_id);
}

asio::awaitable<ReceiverProbeResult> probe_receiver(ReceiverProbeInput input) {
  // Named, not a temporary in the co_await: g++ 12 destroys those twice.
  const UnifyingReceiver receiver(input.channel);
  const RegisterTimings& t = input.registers;
  ReceiverProbeResult result;

  // The count is needed by both ways of listing below, so a timeout or an error ends the probe
  // here, with no slots and no receiver in the result.
  auto count = co_await rt::with_timeout(t.pairing_count, receiver.read_pairing_count());
  if (!count) {
    QF_DEBUG(kTarget, "receiver pairing-count read timed out", {{"budget", duration_text(t.pairing_count)}});
    co_return result;
  }
  if (!count->has_value()) {
    QF_DEBUG(kTarget, "receiver pairing-count read failed", {{"error", count->error().debug()}});
    co_return result;
  }
  const std::uint8_t pairing_count = **count;
  QF_DEBUG(kTarget, "receiver reports pairing count", {{"pairing_count", pairing_count}});

  // Beside the kernel's receiver driver, what this channel listed before is
  // not asked again: hid-logitech-dj takes a long 0xB5 reply for a device
  // asking its name and re-enumerates when the page names no paired slot
  // (the unique id's page 0x03 names slot 4), and every announcement, the
  // ones our arrival trigger provokes included, makes hid-logitech-hidpp
  // probe the device again and reset its wheel. The connection reports the
  // listener has read since tell what arrived and left.
  std::optional<LifecycleObserver::Listing> listing;
  if (input.pass.kernel_driver && input.observer) listing = last_listing(*input.observer);

  // A uid remembered with the listing saves the register read. If the listing has none, the read
  // is tried again, and a failure leaves uid empty without ending the probe.
  std::optional<std::string> uid = listing ? listing->uid : std::nullopt;
  if (!uid) {
    auto read = co_await rt::with_timeout(t.receiver_uid, receiver.read_receiver_uid());
    if (read && read->has_value()) uid = std::move(**read);
  }

  std::map<std::uint8_t, ConnectionEvent> announced;
  // Reuse needs a timer pass and an unchanged pairing count. If the listing was made with 2
  // pairings and the receiver now reports 3, the arrivals are collected anew.
  if (listing && input.pass.timer_pass && listing->pairing_count == pairing_count) {
    const auto records = listed_since(*input.observer, *listing);
    QF_DEBUG(kTarget, "receiver not asked again; devices as listed and announced since",
             {{"devices", records.size()}});
    for (const auto& r : records) announced[r.device_index] = r;
    // Differs only when the listing had no uid and this pass managed to read one; storing it
    // spares later passes the read.
    if (uid != listing->uid) {
      listing->uid = uid;
      remember_listing(*input.observer, std::move(*listing));
    }
  } else {
    auto collection = co_await collect_arrivals(input, receiver, pairing_count);
    if (!collection.ok) {
      // Returns before the listing is replaced, so the observer keeps the one it had.
      result.kind = NodeProbeKind::ArrivalFailed;
      co_return result;
    }
    QF_DEBUG(kTarget, "drained device-arrival events", {{"events", collection.records.size()}});
    // Keyed by device index, so a slot that announced itself twice keeps its last record and the
    // slots come out in ascending order.
    for (const auto& r : collection.records) announced[r.device_index] = r;
    if (input.observer) {
      std::vector<LifecycleObserver::ListedLink> listed;
      std::vector<ConnectionEvent> arrivals;
      for (const auto& [slot, r] : announced) {
        listed.push_back({slot, {r.link_established, r.wireless_product_id}});
        arrivals.push_back(r);
      }
      // The link states and the listing are stored together from the same deduplicated records.
      // The listing also keeps the pairing count, which the next pass compares before it reuses
      // anything.
      record_links(*input.observer, listed);
      remember_listing(*input.observer, LifecycleObserver::Listing{uid, pairing_count, std::move(arrivals)});
    }
  }

  if (!uid) {
    const auto level = log::repeat_level(input.repeats.get(), input.info.id, "no uid", log::Level::Warn);
    QF_LOG(level, kTarget, "Unifying receiver UID unavailable; cache isolation may be degraded");
  }
  const std::string key_text = receiver_key(uid, input.info.product_id);

  std::vector<SlotJob> jobs;
  // Filled in step with jobs, so that one index leads to a slot's record, job and outcome after
  // the probes return.
  std::vector<ConnectionEvent> records;
  for (const auto& [slot, record] : announced) {
    ProbeCacheKey key{ProbeCacheKey::ReceiverSlot{key_text, slot}};
    const CachedEntry* cached = input.cache ? lookup_entry(*input.cache, key) : nullptr;
    // Freshness picks the budget. A slot with no cached entry counts as not fresh and gets
    // unifying_slot_budget.
    const bool fresh = cached && cache::is_fresh(cached->recorded, input.now, input.walk.freshness);
    const auto budget = fresh ? input.timings.unifying_fresh_slot_budget : input.timings.unifying_slot_budget;
    jobs.push_back(SlotJob{slot, key, record.link_established, budget});
    records.push_back(record);
  }
  auto outcomes = co_await probe_slots(input, jobs);

  ReceiverInfo info;
  info.name = std::string(receiver_name(input.info.product_id));
  info.uid = uid;
  info.vendor_id = input.info.vendor_id;
  info.product_id = input.info.product_id;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const ConnectionEvent& r = records[i];
    SlotOutcome& o = outcomes[i];
    if (o.timed_out)
      QF_DEBUG(kTarget, "Unifying slot probe timed out; using cached data if available",
               {{"slot", r.device_index}, {"budget", duration_text(jobs[i].budget)}});
    std::optional<std::string> codename;
    // The name is requested one slot at a time, after the probes have finished, and only for
    // devices whose capabilities are known from this probe or the cache. For others the name stays
    // empty.
    if (o.probe.capabilities) {
      auto name = co_await receiver.read_device_name(r.device_index);
      if (name) codename = std::move(*name);
    }
    QF_DEBUG(kTarget, "unifying paired slot",
             {{"slot", r.device_index},
              {"online", r.link_established},
              {"wpid", fmt::format("{:04x}", r.wireless_product_id)},
              {"kind", kind_label(r.device_kind)},
              {"codename", core::text::debug_quote_option(codename)}});
    PairedDevice device;
    device.slot = r.device_index;
    device.name = codename;
    device.wpid = r.wireless_product_id;
    device.online = r.link_established;
    // The probed kind wins unless it is absent or Unknown; then the kind code from the
    // announcement is translated instead.
    device.kind = o.probe.kind && *o.probe.kind != DeviceKind::Unknown ? *o.probe.kind : device_kind::from_unifying(r.device_kind);
    device.model_info = o.probe.model_info;
    device.capabilities = o.probe.capabilities;
    device.battery = o.probe.battery;
    info.devices.push_back(std::move(device));
    result.slots.push_back(slot_record_for(jobs[i].key, std::move(o.update)));
  }
  // The whole probe, slot probes included, ran inside the register phase.
  input.lock.reset();

  const std::size_t found = info.devices.size();
  if (found < pairing_count)
    QF_DEBUG(kTarget, "arrival drain reported fewer slots than the pairing count",
             {{"expected", pairing_count}, {"found", found}});
  // Any difference gives Accepted, in either direction: a count of 3 with two devices found ends
  // the same way as a count of 2 with three.
  result.kind = found == pairing_count ? NodeProbeKind::Complete : NodeProbeKind::Accepted;
  result.receiver = std::move(info);
  co_return result;
}

}  // namespace quillfen::device::inventory::probe::unifying

/*
 * Probes the hardware behind one node and turns whatever comes back into a NodeProbeOutcome. A
 * channel that yields a receiver observation takes the receiver path: get the lock, pick the Bolt
 * or the other receiver probe, and hand it the lock guard. Other channels get one slot probe at
 * kDirectSlot, whose result becomes a receiver entry with a single device. Both kinds of probe run
 * under a budget, while the wait for the lock is not charged to it.
 */
#include "device/inventory/node_probe.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/text.hpp"
#include "log/log.hpp"
#include "rt/timeout.hpp"

namespace quillfen::device::inventory {

namespace {

using core::config::DeviceKind;

// Whole seconds print as seconds, anything else as milliseconds: 2000 ms gives "2s", 1500 ms gives
// "1500ms" and zero gives "0s".
std::string duration_text(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

// Carries no slot records and no receiver, so the outcome claims nothing about which devices are
// present.
NodeProbeOutcome timed_out(WorkItem& item, std::chrono::steady_clock::duration budget, bool receiver) {
  QF_WARN(kProbeTarget, "device probe timed out — treating as a failed probe",
          {{"budget", duration_text(budget)}, {"receiver", receiver}});
  return NodeProbeOutcome{item.info.id, item.channel, {}, std::nullopt, NodeProbeKind::Failed};
}

NodeProbeOutcome direct_outcome(const WorkItem& item, ProbedSlot slot, const ProbeCacheKey& key) {
  const auto& info = item.info;
  // Has to come before capabilities is dereferenced below. The Reused record passes on the slot's
  // probe data under the same key, and Failed keeps this case apart from a node that turned out to
  // hold no device.
  if (!slot.capabilities) {
    QF_DEBUG(kDirectTarget, "feature walk did not complete — transient probe failure, keeping last-known identity",
             {{"vid", info.vendor_id}, {"pid", info.product_id}});
    return NodeProbeOutcome{info.id, item.channel, {SlotRecord{SlotRecordKind::Reused, key, slot.record.probe}},
                            std::nullopt, NodeProbeKind::Failed};
  }
  const auto& caps = *slot.capabilities;
  // An entry with a nonzero offline value passes this test and is listed as not online. One that
  // is online but offers nothing usable is dropped: Complete, with a NoKey record and no receiver.
  if (!slot.battery && !caps.buttons && !caps.pointer && !caps.lighting && slot.offline == 0) {
    QF_DEBUG(kDirectTarget,
             "slot 0xff exposes no battery or config feature — likely a receiver secondary interface; skipping",
             {{"vid", info.vendor_id}, {"pid", info.product_id}, {"has_model", slot.model_info.has_value()}});
    return NodeProbeOutcome{info.id, item.channel, {SlotRecord{SlotRecordKind::NoKey, key, {}}}, std::nullopt,
                            NodeProbeKind::Complete};
  }
  std::string name = info.name;
  // The marketing name is raw device bytes, so it replaces the OS name only when it is valid
  // UTF-8.
  if (slot.marketing_name && core::text::is_utf8(*slot.marketing_name)) name = *slot.marketing_name;
  QF_DEBUG(kDirectTarget, "BT-direct / wired device recognised", {{"os_name", info.name}, {"name", name}});
  PairedDevice dev;
  dev.slot = kDirectSlot;
  dev.name = name;
  dev.kind = slot.kind.value_or(DeviceKind::Unknown);
  dev.online = slot.offline == 0;
  dev.battery = slot.battery;
  dev.model_info = slot.model_info;
  dev.capabilities = slot.capabilities;
  ReceiverInfo rx;
  rx.name = info.name;
  rx.vendor_id = info.vendor_id;
  rx.product_id = info.product_id;
  rx.devices.push_back(std::move(dev));
  return NodeProbeOutcome{info.id, item.channel, {std::move(slot.record)}, std::move(rx), NodeProbeKind::Complete};
}

}  // namespace

// cache, timings and parts are held by reference across suspensions, so the caller must keep them
// alive until the awaitable finishes.
asio::awaitable<NodeProbeOutcome> probe_node(WorkItem item, WallTime build_started, const ProbeCacheMap& cache,
                                             const InventoryTimings& timings, const InventoryParts& parts) {
  const bool receiver = is_known_receiver_product(item.info.vendor_id, item.info.product_id);
  const auto budget = receiver ? timings.receiver_probe_budget : timings.node_probe_budget;

  // The observation picks the path; the product id sets the budget. A known receiver product
  // without an observation therefore gets the slot probe under the receiver budget.
  auto observation = hidpp::channel::observation::observe_receiver_notifications(item.channel);
  if (observation) {
    auto lock = co_await parts.lock(item.info, timings);
    if (std::holds_alternative<host_lock::Busy>(lock)) {
      // Skipped, not Failed: the receiver was not asked anything, so this pass has learned nothing
      // about it.
      co_return NodeProbeOutcome{item.info.id, item.channel, {}, std::nullopt, NodeProbeKind::Skipped};
    }
    const auto& run = observation->kind() == hidpp::channel::observation::ReceiverKind::Bolt ? parts.bolt
                                                                                                : parts.unifying;
    // Built outside the co_await expression: g++ 12 destroys temporaries of
    // such expressions twice.
    auto probe = run(*observation, item.channel, item.info, item.lifecycle, cache, timings, build_started,
                     host_lock::take_guard(std::move(lock)), item.pass);
    auto bounded = rt::with_timeout(budget, std::move(probe));
    auto result = co_await std::move(bounded);
    if (!result) co_return timed_out(item, budget, receiver);
    co_return NodeProbeOutcome{item.info.id, item.channel, std::move(result->slots), std::move(result->receiver),
                               result->kind};
  }

  ProbeCacheKey key{ProbeCacheKey::Node{item.info.id}};
  auto probe = parts.slot(item.channel, kDirectSlot, key, item.lifecycle, cache, build_started);
  auto bounded = rt::with_timeout(budget, std::move(probe));
  auto slot = co_await std::move(bounded);
  if (!slot) co_return timed_out(item, budget, receiver);
  co_return direct_outcome(item, std::move(*slot), key);
}

}  // namespace quillfen::device::inventory

/*
 * Builds the set of callbacks through which an inventory pass reaches the receiver probes, the
 * direct slot probe, the host lock, the failure ledger and the lifecycle listeners. Each callback
 * adapts its arguments to the function behind it and carries only the walk timings and, for
 * receivers, a shared repeat gate. The probe cache and the inventory state stay with the caller
 * and are passed in on each call.
 */
#include "device/inventory/cache.hpp"
#include "device/inventory/ledger.hpp"
#include "device/inventory/lifecycle.hpp"
#include "device/inventory/parts.hpp"
#include "device/inventory/probe/bolt.hpp"
#include "device/inventory/probe/lock.hpp"
#include "device/inventory/probe/receiver_common.hpp"
#include "device/inventory/probe/unifying.hpp"

namespace quillfen::device::inventory {

namespace {

using hid::HidDeviceInfo;
using hidpp::channel::observation::ReceiverObservation;
using ledger::FailureKind;
using ReceiverRun = asio::awaitable<ReceiverProbeResult> (*)(probe::ReceiverProbeInput);

// Wraps a plain probe function as a callback, so that both receiver families share one way of
// filling the input and differ only in `run`.
InventoryParts::ReceiverProbe receiver_probe(ReceiverRun run, features::WalkTimings walk,
                                            std::shared_ptr<log::RepeatGate> repeats) {
  return [run, walk, repeats](ReceiverObservation hub, ChannelPtr channel, HidDeviceInfo info,
                     std::shared_ptr<LifecycleObserver> observer, const ProbeCacheMap& cache,
                     const InventoryTimings& timings, WallTime now, std::optional<host_lock::HostLockGuard> lock,
                     ReceiverPass pass) {
    probe::ReceiverProbeInput input;
    input.info = std::move(info);
    input.channel = std::move(channel);
    input.hub = std::move(hub);
    input.observer = std::move(observer);
    // Only the address is kept, so the caller's map must outlive the returned awaitable, not just
    // this call.
    input.cache = &cache;
    input.timings = timings;
    input.now = now;
    // The guard moves into the input, so ownership of the host lock goes with the probe and not
    // with the caller.
    input.lock = std::move(lock);
    input.walk = walk;
    input.pass = pass;
    input.repeats = repeats;
    // The lambda is not itself a coroutine: it returns the awaitable of `run`, so no coroutine
    // frame depends on the lambda's captures.
    return run(std::move(input));
  };
}

// The slot probe of a directly attached device: always live.
asio::awaitable<ProbedSlot> direct_slot(ChannelPtr channel, std::uint8_t index, ProbeCacheKey key,
                                        std::shared_ptr<LifecycleObserver> observer, const ProbeCacheMap& cache,
                                        WallTime now, features::WalkTimings walk) {
  // Points into the caller's map. probe_slot copies the entry when it starts running, before its
  // first wait, so the map must stay valid until then.
  const CachedEntry* cached = lookup_entry(cache, key);
  // The key is copied here because the slot record below still needs it.
  auto op = cache::probe_slot(key, now, std::move(channel), index, cached, std::move(observer), true, walk);
  auto probed = co_await std::move(op);
  ProbedSlot out;
  out.model_info = probed.probe.model_info;
  out.marketing_name = probed.probe.marketing_name;
  out.capabilities = probed.probe.capabilities;
  out.battery = probed.probe.battery;
  out.kind = probed.probe.kind;
  out.record = slot_record_for(key, std::move(probed.update));
  co_return out;
}

}  // namespace

InventoryParts default_parts(features::WalkTimings walk) {
  InventoryParts p;
  // One per inventory: its receivers' findings are told once.
  auto repeats = std::make_shared<log::RepeatGate>();
  // The first probe gets a copy of the pointer and the second takes it over, so both use the same
  // gate.
  p.bolt = receiver_probe(&probe::bolt::probe_receiver, walk, repeats);
  p.unifying = receiver_probe(&probe::unifying::probe_receiver, walk, std::move(repeats));
  p.slot = [walk](ChannelPtr channel, std::uint8_t index, ProbeCacheKey key, std::shared_ptr<LifecycleObserver> observer,
                  const ProbeCacheMap& cache, WallTime now) {
    return direct_slot(std::move(channel), index, std::move(key), std::move(observer), cache, now, walk);
  };
  p.lock = [](const HidDeviceInfo& info, const InventoryTimings& timings) {
    return probe::acquire_probe_lock(info.id, timings.host_lock_budget);
  };
  p.ledger = [](InventoryState& state, const std::string& node, std::optional<ReceiverInfo> live,
                std::uint8_t threshold, FailureKind kind) {
    // The ledger object lives for this one call only. Whatever must last from one pass to the next
    // therefore has to be in the two members of `state` it is built on.
    auto r = ledger::NodeLedger(state.node_failures, state.last_good).record(node, std::move(live), threshold, kind);
    return LedgerVerdict{std::move(r.publish), r.retire};
  };
  p.lifecycle = [](const ChannelPtr& channel,
                   const rt::MpscSender<HidEventSource>& sender) -> std::optional<LifecycleRegistration> {
    // The observer must exist before its listener can be made. It is returned together with the
    // registration, so the caller receives both ends; this implementation does not return an empty
    // optional.
    auto observer =
        std::make_shared<LifecycleObserver>(sender, observer_mode(channel->vendor_id(), channel->product_id()));
    auto registration = channel->add_listener(lifecycle_listener(observer));
    return LifecycleRegistration{std::move(observer), std::move(registration)};
  };
  return p;
}

}  // namespace quillfen::device::inventory

/*
 * Runs one inventory pass: it enumerates nodes, gives each a channel, probes them side by side and
 * turns the outcomes into the published receiver list. The state carries channels, failure counts
 * and last good results from pass to pass, so a node that fails for a while can still be published
 * from what was known. A channel that must go is first marked as retiring and leaves the registry
 * only when its other users have dropped it. Pruning comes before the probes, and the cache
 * refresh after assembly, because it needs the keys gathered there.
 */
#include "device/inventory/build.hpp"

#include <unordered_set>

#include "device/inventory/cache.hpp"
#include "device/inventory/node_probe.hpp"
#include "device/inventory/upkeep.hpp"
#include "log/exception.hpp"
#include "log/log.hpp"
#include "rt/join.hpp"

namespace quillfen::device::inventory {

namespace {

using core::hid::route::DeviceRoute;
using ledger::FailureKind;

// One reference is the registry's own; more means that a session or cached user still has the
// channel.
bool only_registry_holds(const NodeChannel& nc) { return nc.channel.use_count() == 1; }

std::vector<DeviceRoute> routes_of(const ReceiverInfo& rx) {
  core::hid::route::ProbedNode node{rx.uid, rx.vendor_id, rx.product_id};
  std::vector<DeviceRoute> out;
  for (const auto& d : rx.devices) {
    // A device for which no route can be formed is left out, so the result may be shorter than the
    // device list or empty.
    if (auto r = DeviceRoute::from_hid_device(node, d.slot)) out.push_back(std::move(*r));
  }
  return out;
}

// Stops new users from finding the channel but leaves it in the registry. A later pass erases the
// entry once nobody else holds it, and the pass after that can open the node again.
void retire(InventoryState& state, const std::string& node) {
  state.channel_cache.remove_node(node);
  auto it = state.node_channels.find(node);
  if (it == state.node_channels.end()) return;
  // Only a live entry changes state, so a repeated call does not warn again.
  if (it->second.state == NodeChannel::State::Live) {
    it->second.state = NodeChannel::State::Retiring;
    QF_WARN(kTarget, "node probe keeps failing — retiring its channel before reopen");
  }
}

void tell_none_found(InventoryState& state, bool none) {
  if (none && !state.told_none_found) {
    QF_INFO(kTarget, "no Logitech HID++ device or receiver found — waiting for one to be plugged in");
  }
  // Stored in both directions, so the message comes again after a device was found and then lost.
  state.told_none_found = none;
}

// Once per node while it stays refused; the README's udev rule grants the
// access the agent needs.
void tell_denied(InventoryState& state, const hid::transport::Error& error) {
  const std::string& node = error.denied_file();
  // The insert fails when this node was already reported, which lowers the repeat to a debug line.
  if (!state.told_denied.insert(node).second) {
    QF_DEBUG(kTarget, "failed to open HID++ channel — requesting repair", {{"error", error.to_string()}});
    return;
  }
  QF_WARN(kTarget,
          "may not open a Logitech HID++ node — this user needs read and write access to it (the udev rule in "
          "the README grants it)",
          {{"node", node}, {"error", error.to_string()}});
}

}  // namespace

asio::awaitable<std::expected<std::vector<ReceiverInfo>, hid::transport::Error>> build_inventory(
    InventoryState& state, const InventoryParts& parts) {
  // Taken before any await, so that the probes and the final eviction measure age from the same
  // moment.
  const WallTime started = std::chrono::system_clock::now();

  // 1. Enumerate.
  auto enumerated = co_await state.transport->enumerate_hidpp_nodes();
  // Leaves before any state is changed, so a failed enumeration does not make known nodes look
  // unplugged.
  if (!enumerated) co_return std::unexpected(enumerated.error());
  QF_DEBUG(kTarget, "HID++ candidate interfaces", {{"count", enumerated->size()}});

  const auto pass_of = [&state](const hid::HidDeviceInfo& info) {
    return ReceiverPass{state.transport->kernel_drives_hidpp(info.id), state.timer_pass};
  };

  // 2. One channel per node.
  std::unordered_set<std::string> seen;
  std::vector<WorkItem> work;
  std::vector<std::string> retiring;
  std::vector<std::string> failed;
  std::unordered_set<std::string> denied;
  for (const auto& info : *enumerated) {
    // Nodes that later fail to open are recorded too, which protects their last good result from
    // the pruning below.
    seen.insert(info.id);
    auto it = state.node_channels.find(info.id);
    if (it != state.node_channels.end() && it->second.state == NodeChannel::State::Retiring) {
      // Erasing the entry only clears the way: the node still counts as retiring in this pass and
      // is opened afresh in a later one.
      if (only_registry_holds(it->second)) state.node_channels.erase(it);
      QF_DEBUG(kTarget, "node still retiring — waiting for its channel's remaining users to drop");
      retiring.push_back(info.id);
      continue;
    }
    // A live channel is reused, with the node info stored when it was opened.
    if (it != state.node_channels.end()) {
      const auto& nc = it->second;
      work.push_back(WorkItem{nc.info, nc.channel, nc.lifecycle ? nc.lifecycle->observer : nullptr, pass_of(nc.info)});
      continue;
    }
    auto opened = co_await state.transport->open_hidpp_channel(info);
    if (!opened) {
      if (opened.error().is_access_denied()) {
        tell_denied(state, opened.error());
        denied.insert(opened.error().denied_file());
      } else {
        // The repair and recovery passes meet the same failure: told once
        // per node and error while it lasts.
        const std::string error = opened.error().to_string();
        const auto level = state.told->level(info.id, error, log::Level::Warn);
        QF_LOG(level, kTarget, "failed to open HID++ channel — requesting repair", {{"error", error}});
      }
      failed.push_back(info.id);
      continue;
    }
    // A node that is not HID++ after all is passed over.
    if (!*opened) continue;
    ChannelPtr channel = std::move(*opened);
    // The open worked, so a later failure with the same text is news again and is told at full
    // level.
    state.told->forget(info.id);
    if (auto f = state.node_failures.find(info.id); f != state.node_failures.end()) {
      // These counts belonged to the earlier channel; the new one starts from zero.
      f->second.probe_failures = 0;
      f->second.arrival_failures = 0;
    }
    std::optional<LifecycleRegistration> lifecycle;
    if (state.lifecycle_events && parts.lifecycle) {
      lifecycle = parts.lifecycle(channel, *state.lifecycle_events);
    }
    // Copied out before the registration moves into the registry, since the work item needs the
    // observer as well.
    auto observer = lifecycle ? lifecycle->observer : nullptr;
    // Looked up again because the open was awaited and the earlier iterator may no longer describe
    // the registry.
    auto existing = state.node_channels.find(info.id);
    if (existing != state.node_channels.end() && existing->second.state == NodeChannel::State::Retiring) {
      QF_WARN(channel_cache::kTarget, "refusing to replace a retiring channel — dropping the fresh open");
    } else {
      state.node_channels.insert_or_assign(
          info.id, NodeChannel{NodeChannel::State::Live, info, channel, std::move(lifecycle)});
    }
    work.push_back(WorkItem{info, std::move(channel), std::move(observer), pass_of(info)});
  }

  // 3. Coverage: live channels whose device is still connected count too.
  std::unordered_set<std::string> covered = seen;
  for (const auto& [node, nc] : state.node_channels) {
    if (nc.state != NodeChannel::State::Live || !nc.channel || !nc.channel->device() ||
        !nc.channel->device()->connected()) {
      continue;
    }
    covered.insert(node);
    // Enumerated nodes were dealt with above; adding them again would probe them twice.
    if (seen.contains(node)) continue;
    QF_DEBUG(kTarget, "OS enumeration omitted a live HID node; probing cached channel",
             {{"node", node}, {"name", nc.info.name}});
    work.push_back(WorkItem{nc.info, nc.channel, nc.lifecycle ? nc.lifecycle->observer : nullptr, pass_of(nc.info)});
  }

  // A node that was seen but refused still counts as found, as coverage starts from the
  // enumeration.
  tell_none_found(state, covered.empty());

  // 4. Pruning, before any probe runs.
  state.channel_cache.prune(covered);
  for (auto it = state.node_channels.begin(); it != state.node_channels.end();) {
    if (covered.contains(it->first)) {
      ++it;
      continue;
    }
    // An unplugged node takes two passes to go: the first marks it as retiring, and a later one
    // erases it when no other user is left.
    if (it->second.state == NodeChannel::State::Live) {
      it->second.state = NodeChannel::State::Retiring;
      ++it;
    } else if (only_registry_holds(it->second)) {
      it = state.node_channels.erase(it);
    } else {
      ++it;
    }
  }
  std::erase_if(state.last_good, [&](const auto& kv) { return !covered.contains(kv.first); });
  std::erase_if(state.node_failures, [&](const auto& kv) { return !covered.contains(kv.first); });
  std::erase_if(state.node_cache_keys, [&](const auto& kv) { return !covered.contains(kv.first); });
  // Set from this pass alone, so it clears as soon as no open fails.
  state.open_failed = !failed.empty();
  // A node that opened, or went, is said again if it is refused again.
  std::erase_if(state.told_denied, [&](const std::string& node) { return !denied.contains(node); });

  // A pass no event started leaves a device that stayed quiet on its channel
  // with a battery read: each request wakes a wireless device's radio.
  for (auto& [key, entry] : state.probe_cache) entry.quiet = state.timer_pass && cache::stayed_quiet(entry);

  // 5. Probe every node side by side.
  std::vector<asio::awaitable<NodeProbeOutcome>> probes;
  // The work list must stay unchanged until the join is done, as the handler below finds the
  // failing node by its index in it.
  probes.reserve(work.size());
  for (const auto& w : work) probes.push_back(probe_node(w, started, state.probe_cache, state.timings, parts));
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // temporaries twice.
  std::function<NodeProbeOutcome(std::size_t, std::exception_ptr)> on_throw =
      [&work](std::size_t i, std::exception_ptr e) {
        QF_WARN(kProbeTarget, "node probe failed unexpectedly — treating as a failed probe",
                {{"node", work[i].info.id}, {"error", log::exception_text(e)}});
        // A throwing probe becomes a failure without a receiver, so it counts toward retiring this
        // channel and leaves the other nodes' outcomes alone.
        return NodeProbeOutcome{work[i].info.id, work[i].channel, {}, std::nullopt, NodeProbeKind::Failed};
      };
  auto outcomes = co_await rt::join_all<NodeProbeOutcome>(std::move(probes), std::move(on_throw));

  // 6. Assembly, in work-list order.
  bool settled = true;
  PassCacheKeys pass;
  std::vector<ReceiverInfo> receivers;
  for (auto& o : outcomes) {
    // One outcome of another kind, a skipped probe included, is enough to ask for a repair pass.
    settled = settled && (o.kind == NodeProbeKind::Accepted || o.kind == NodeProbeKind::Complete);
    register_outcome_keys(state, o.node, o.kind, o.slots, pass);
    std::optional<ReceiverInfo> publish;
    bool retire_now = false;
    switch (o.kind) {
      case NodeProbeKind::Accepted:
      case NodeProbeKind::Complete:
      case NodeProbeKind::Unsettled:
        // The probe got through, so earlier failures no longer count toward retiring the channel.
        state.node_failures.erase(o.node);
        if (o.receiver) {
          state.last_good.insert_or_assign(o.node, *o.receiver);
          publish = std::move(o.receiver);
        } else {
          // The node answered without a receiver, so the old result must not be replayed by a
          // later failure.
          state.last_good.erase(o.node);
        }
        break;
      case NodeProbeKind::Failed: {
        // A receiver that still listed devices answered on this channel:
        // replayed like any incomplete check, but only a probe that brought
        // nothing counts toward reopening the channel.
        const bool answered = o.receiver && !o.receiver->devices.empty();
        // `answered` is worked out first because the receiver is moved into the ledger, which then
        // decides what to publish and whether to retire.
        auto v = answered ? parts.ledger(state, o.node, std::move(o.receiver), 0, FailureKind::Partial)
                          : parts.ledger(state, o.node, std::move(o.receiver), 2, FailureKind::Probe);
        publish = std::move(v.publish);
        retire_now = v.retire;
        break;
      }
      case NodeProbeKind::ArrivalFailed: {
        auto v = parts.ledger(state, o.node, std::nullopt, 4, FailureKind::ArrivalReplay);
        publish = std::move(v.publish);
        retire_now = v.retire;
        break;
      }
      case NodeProbeKind::Skipped:
        // Nothing new was learned, so the last good result is shown again and the failure counts
        // stay as they are.
        if (auto lg = state.last_good.find(o.node); lg != state.last_good.end()) publish = lg->second;
        break;
    }
    // Retiring wins over caching routes, or new users would be handed a channel on its way out. A
    // receiver the ledger still publishes goes out below all the same.
    if (retire_now) {
      retire(state, o.node);
    } else if (!publish) {
      state.channel_cache.remove_node(o.node);
    } else {
      // Routes come from what is published, replayed results included, so a device shown during a
      // brief failure can still be reached.
      auto routes = routes_of(*publish);
      if (routes.empty()) {
        state.channel_cache.remove_node(o.node);
      } else {
        state.channel_cache.upsert(o.node, std::move(routes), o.channel);
      }
    }
    if (publish) receivers.push_back(std::move(*publish));
  }

  // 7. Nodes left unprobed.
  for (const auto* list : {&retiring, &failed}) {
    for (const auto& node : *list) {
      // Only the published receiver is used, since these nodes brought no live channel into this
      // pass that could be retired.
      auto v = parts.ledger(state, node, std::nullopt, 2, FailureKind::Probe);
      if (v.publish) receivers.push_back(std::move(*v.publish));
    }
  }
  // Without this, a pass whose probes all went well would hide the nodes that were never probed.
  if (!retiring.empty() || !failed.empty()) settled = false;

  // 8. Probe-cache refresh and eviction.
  refresh_and_evict(state, pass, started);

  // 9. Flags and save.
  state.repair_wanted = !settled || !state.probe_cache_misses.empty();
  // Saved last, so that what is written reflects the refresh and eviction above.
  save_probe_cache(state);
  co_return receivers;
}

}  // namespace quillfen::device::inventory

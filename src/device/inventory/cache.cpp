/*
 * Settles how one device's probe is obtained: reused from its cache entry, reused with a fresh
 * battery reading, or walked in full and merged with the old entry. The probe cache is not written
 * here; the result pairs the features to show with a CacheUpdate describing the change. Along the
 * way probe_slot gives the observer the entry's event indices and keeps the channel's memo of
 * walked tables in step with the device at that index.
 */
#include "device/inventory/cache.hpp"

#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "device/inventory/mappings.hpp"

namespace quillfen::device::inventory::cache {

using hid::probe_cache::ProbedFeatures;

bool is_fresh(std::chrono::system_clock::time_point recorded, std::chrono::system_clock::time_point now,
              std::chrono::system_clock::duration window) noexcept {
  // A clock that went back leaves entries from the future: fresh.
  return recorded > now || now - recorded < window;
}

// The mark holds its observer weakly, so lock() gives null once that observer is gone and the
// entry no longer counts as quiet. A mark taken at 3 events matches while the count is still 3; a
// fourth event ends it.
bool stayed_quiet(const CachedEntry& entry) noexcept {
  if (!entry.mark) return false;
  const auto observer = entry.mark->observer.lock();
  return observer && observer->events_of(entry.mark->device_index) == entry.mark->events;
}

namespace {

// The quiet mark holds for this probe: same channel opening, same slot.
bool walked_here(const CachedEntry& entry, const std::shared_ptr<LifecycleObserver>& observer,
                 std::uint8_t device_index) noexcept {
  if (!entry.quiet || !entry.mark || !observer || entry.mark->device_index != device_index) return false;
  // owner_before in both directions compares control blocks, not addresses. It works on an expired
  // pointer too, and an observer later created at a reused address is not mistaken for the old
  // one.
  const std::weak_ptr<const LifecycleObserver> here = observer;
  return !entry.mark->observer.owner_before(here) && !here.owner_before(entry.mark->observer);
}

// The device a walked table belongs to, as the channel's memo keeps it.
std::string memo_owner(const std::optional<ProbeCacheKey>& key) {
  if (!key) return {};
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, ProbeCacheKey::BoltUnit>) {
          // Unit id 0x1a2b gives "bolt:00001a2b". The prefixes keep the three kinds of key apart
          // when their values happen to look alike.
          return fmt::format("bolt:{:08x}", k.unit_id);
        } else if constexpr (std::is_same_v<K, ProbeCacheKey::ReceiverSlot>) {
          return fmt::format("slot:{}:{}", k.receiver, k.slot);
        } else {
          return "node:" + k.path;
        }
      },
      key->value);
}

}  // namespace

asio::awaitable<SlotProbe> probe_slot(std::optional<ProbeCacheKey> key, std::chrono::system_clock::time_point now,
                                      std::shared_ptr<hidpp::channel::HidppChannel> channel,
                                      std::uint8_t device_index, const CachedEntry* cached,
                                      std::shared_ptr<LifecycleObserver> observer, bool live,
                                      features::WalkTimings timings) {
  // Copied first: the entry belongs to the caller's map.
  const std::optional<CachedEntry> entry = cached ? std::optional(*cached) : std::nullopt;
  // Done before the live check, so the observer gets the cached event indices even when the device
  // may not be asked now.
  if (entry && observer) record_event_indices(*observer, device_index, entry->probe.events);

  if (!live) co_return SlotProbe{entry ? entry->probe.probe : ProbedFeatures{}, CacheUpdate{}};

  if (entry && (is_fresh(entry->recorded, now, timings.freshness) || walked_here(*entry, observer, device_index))) {
    // Not walked now: what was walked here stands only for the same device.
    channel->walked_features().keep_only_for(device_index, memo_owner(key));
    // The battery kind and index come from the cached walk, so no feature lookup is needed.
    // Without a key there is no entry to refresh, and the cached probe goes out as it is. The
    // channel may be moved here because the memo was updated first.
    if (entry->probe.battery && key) {
      auto reading = co_await mappings::read_battery(&entry->probe, std::move(channel), device_index,
                                                     entry->probe.battery->kind, entry->probe.battery->index);
      CachedProbe refreshed = entry->probe;
      refreshed.probe.battery = reading.battery;
      refreshed.probe.battery_pending = reading.battery_pending;
      co_return SlotProbe{refreshed.probe, CacheUpdate{CacheUpdate::Kind::Refresh, refreshed}};
    }
    co_return SlotProbe{entry->probe.probe, CacheUpdate{}};
  }

  // Counted before the walk: an event during it leaves the mark behind.
  std::optional<QuietMark> mark;
  if (observer) mark = QuietMark{observer, device_index, observer->events_of(device_index)};
  auto walk = co_await features::walk_features(observer, channel, device_index, timings);
  // No ids means the walk ended without a usable table. The memo is then cleared, so that an
  // earlier table is not taken for the current one.
  if (walk.table_ids) {
    channel->walked_features().remember(device_index, memo_owner(key), std::move(*walk.table_ids));
  } else {
    channel->walked_features().forget(device_index);
  }
  if (walk.battery) {
    auto reading = co_await mappings::read_battery(entry ? &entry->probe : nullptr, channel, device_index,
                                                   walk.battery->kind, walk.battery->index);
    walk.probe.battery = reading.battery;
    walk.probe.battery_pending = reading.battery_pending;
  }

  ProbedFeatures& probe = walk.probe;
  // Capabilities are set whenever the walk got a table, so their absence means it did not. The old
  // probe then stands in whole and nothing is stored.
  if (!probe.capabilities) co_return SlotProbe{entry ? entry->probe.probe : std::move(probe), CacheUpdate{}};

  if (entry) {
    const ProbedFeatures& old = entry->probe.probe;
    if (!probe.kind) probe.kind = old.kind;
    if (!probe.marketing_name) probe.marketing_name = old.marketing_name;
    // Two gaps can be closed from the old entry: a model read without its serial borrows the old
    // serial, and a missing model borrows the old model whole. If the old entry lacks the needed
    // part, the identity stays incomplete.
    if (probe.identity_incomplete) {
      if (probe.model_info && !probe.model_info->serial_number && old.model_info &&
          old.model_info->serial_number) {
        probe.model_info->serial_number = old.model_info->serial_number;
        probe.identity_incomplete = false;
      } else if (!probe.model_info && old.model_info) {
        probe.model_info = old.model_info;
        probe.identity_incomplete = false;
      }
    }
    // The flag stays set on purpose of the check below: the old capabilities are shown, but this
    // probe is not stored.
    if (probe.capabilities_incomplete && old.capabilities) probe.capabilities = old.capabilities;
  }

  // An incomplete capability set is never cached.
  const bool store = !probe.capabilities_incomplete && !(!entry && probe.identity_incomplete) && key.has_value();
  // An incomplete identity blocks storing only when there was no entry before; an existing entry
  // is still replaced by the merged probe.
  if (!store) co_return SlotProbe{std::move(probe), CacheUpdate{}};
  CachedProbe stored{probe, walk.battery, walk.events};
  co_return SlotProbe{std::move(probe), CacheUpdate{CacheUpdate::Kind::Store, std::move(stored), std::move(mark)}};
}

}  // namespace quillfen::device::inventory::cache

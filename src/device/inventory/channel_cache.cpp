/*
 * Holds the writing side of the shared channel list. Each change is made under the exclusive lock
 * and announced by raising a version counter after the lock is released, so a woken reader does
 * not run into the writer's lock. Calls that change nothing announce nothing.
 */
#include "device/inventory/channel_cache.hpp"

#include <algorithm>

namespace quillfen::device::inventory::channel_cache {

namespace {

using core::hid::route::DeviceRoute;

bool contains_all(const std::vector<DeviceRoute>& of, const std::vector<DeviceRoute>& in) {
  return std::all_of(of.begin(), of.end(),
                     [&](const DeviceRoute& r) { return std::find(in.begin(), in.end(), r) != in.end(); });
}

}  // namespace

// Both directions are needed: [A] is contained in [A, B], but not the other way round. Order and
// repeats do not matter.
bool same_route_set(const std::vector<DeviceRoute>& a, const std::vector<DeviceRoute>& b) {
  return contains_all(a, b) && contains_all(b, a);
}

ChannelCache::ChannelCache()
    : state_(std::make_shared<State>()), changed_(rt::watch<std::uint64_t>(std::uint64_t{0}).first) {}

void ChannelCache::announce() {
  changed_.send_modify([](std::uint64_t& v) { ++v; });
}

void ChannelCache::prune(const std::unordered_set<std::string>& covered) {
  bool dropped = false;
  {
    std::unique_lock lock(state_->lock);
    auto& e = state_->entries;
    // remove_if keeps the order of the remaining entries. Its result equals end() only when
    // nothing matched, and it must be compared before erase invalidates it.
    auto it = std::remove_if(e.begin(), e.end(), [&](const ChannelCacheEntry& x) { return !covered.contains(x.node); });
    dropped = it != e.end();
    e.erase(it, e.end());
  }
  if (dropped) announce();
}

bool ChannelCache::upsert(const std::string& node, std::vector<DeviceRoute> routes, ChannelPtr channel) {
  // A route listed twice is kept once.
  std::vector<DeviceRoute> unique;
  // The first occurrence keeps its place: [A, B, A] becomes [A, B].
  for (auto& r : routes) {
    if (std::find(unique.begin(), unique.end(), r) == unique.end()) unique.push_back(std::move(r));
  }
  {
    std::unique_lock lock(state_->lock);
    auto& e = state_->entries;
    auto it = std::find_if(e.begin(), e.end(), [&](const ChannelCacheEntry& x) { return x.node == node; });
    if (it != e.end()) {
      // Channels are compared by object, so a node reopened on a new channel counts as a change
      // even with the same routes.
      if (same_channel(it->channel, channel) && same_route_set(it->routes, unique)) return false;
      it->routes = std::move(unique);
      it->channel = std::move(channel);
    } else {
      // Order numbers are handed out under the lock and not reused. A node added as 0, removed and
      // added again after node 1 gets 2, and so ranks behind it.
      e.push_back(ChannelCacheEntry{node, std::move(unique), std::move(channel), state_->next_order++});
    }
  }
  announce();
  return true;
}

void ChannelCache::remove_node(std::string_view node) {
  bool removed = false;
  {
    std::unique_lock lock(state_->lock);
    auto& e = state_->entries;
    auto it = std::remove_if(e.begin(), e.end(), [&](const ChannelCacheEntry& x) { return x.node == node; });
    removed = it != e.end();
    e.erase(it, e.end());
  }
  if (removed) announce();
}

std::vector<ChannelCacheEntry> ChannelCache::entries() const {
  std::shared_lock lock(state_->lock);
  // The copy shares ownership of the channels, so they stay alive for the reader even if their
  // entries are dropped meanwhile.
  return state_->entries;
}

}  // namespace quillfen::device::inventory::channel_cache

// The channel's notification listeners: the map that holds them, the
// registrations that remove them, and their calls on the reader thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "hidpp/channel.hpp"
#include "hidpp/message.hpp"

namespace quillfen::hidpp::channel {

// The channel's listener map; its iteration order is unspecified. Once the
// node is gone (`node_gone`) the map holds no listener: the reader released
// them all, which is the channel's signal of the disconnection.
struct ListenerMap {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, NotificationListener> listeners;
  // The same listeners as a list, made anew on each change: a report takes
  // this one pointer rather than a copy of each listener.
  std::shared_ptr<const std::vector<NotificationListener>> calls;
  bool node_gone = false;
};

// Inserts under `id`; returns the listener previously held under it (the
// caller releases it, outside the lock). On a map whose node is gone nothing
// is inserted and `listener` itself comes back.
NotificationListener insert_listener(ListenerMap& map, std::uint32_t id, NotificationListener listener);
// Removes the listener under `id` if the map still exists.
void unsubscribe(const std::weak_ptr<ListenerMap>& map, std::uint32_t id);

// Calls every listener with `message`, outside the map's lock; a listener
// that throws is logged and the others still run.
void notify_listeners(ListenerMap& map, const HidppMessage& message, bool answered);

// The node is gone for good: every listener is released, which is how its
// holders learn of it (a listener that feeds a queue closes it), and a
// listener registered later is released at once.
void release_listeners(ListenerMap& map) noexcept;

}  // namespace quillfen::hidpp::channel

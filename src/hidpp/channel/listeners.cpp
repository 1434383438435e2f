/*
 * Adds, removes and calls the channel's notification listeners. Adding or removing one under the
 * mutex also builds a new call list, and a notification takes a pointer to the current list and
 * runs it with no lock held. Once the listeners are released for a lost node, the map accepts no
 * more.
 */
#include "hidpp/channel/listeners.hpp"

#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"

namespace quillfen::hidpp::channel {

NotificationListener make_listener(std::function<void(const HidppMessage&, bool)> fn) {
  return std::make_shared<const std::function<void(const HidppMessage&, bool)>>(std::move(fn));
}

namespace {

using Calls = std::shared_ptr<const std::vector<NotificationListener>>;

// Under the map's lock; gives back the list it replaces.
Calls remake_calls(ListenerMap& map) {
  // Built anew rather than edited, because a notification may still be iterating the old list.
  auto list = std::make_shared<std::vector<NotificationListener>>();
  list->reserve(map.listeners.size());
  for (const auto& [id, listener] : map.listeners) list->push_back(listener);
  return std::exchange(map.calls, std::move(list));
}

}  // namespace

NotificationListener insert_listener(ListenerMap& map, std::uint32_t id, NotificationListener listener) {
  // The replaced list is released after the lock, like a replaced listener.
  Calls replaced;
  std::lock_guard lock(map.mutex);
  // `release_listeners` sets this flag under the same lock, so no listener can slip in after the
  // release.
  if (map.node_gone) return listener;
  // `listener` is passed as an lvalue, so it is still intact for the exchange when the id is
  // taken.
  auto [it, inserted] = map.listeners.try_emplace(id, listener);
  NotificationListener previous;
  if (!inserted) previous = std::exchange(it->second, std::move(listener));
  replaced = remake_calls(map);
  return previous;
}

// The weak pointer lets a registration outlive the map. A notification that already took its list
// may still call the removed listener.
void unsubscribe(const std::weak_ptr<ListenerMap>& weak, std::uint32_t id) {
  auto map = weak.lock();
  if (!map) return;
  NotificationListener removed;
  Calls replaced;
  {
    std::lock_guard lock(map->mutex);
    auto it = map->listeners.find(id);
    if (it == map->listeners.end()) return;
    removed = std::move(it->second);
    map->listeners.erase(it);
    replaced = remake_calls(*map);
  }
  // Released outside the lock: a listener may hold the channel's last
  // reference, whose teardown waits for a reader that may want this lock.
}

void notify_listeners(ListenerMap& map, const HidppMessage& message, bool answered) {
  // Holding the list keeps its listeners alive, so one may unsubscribe itself during its own call.
  Calls calls;
  {
    std::lock_guard lock(map.mutex);
    calls = map.calls;
  }
  // Null before the first insertion and after the release.
  if (!calls) return;
  for (const auto& listener : *calls) {
    try {
      (*listener)(message, answered);
    } catch (const std::exception& e) {
      log::report_panic(fmt::format("HID++ notification listener failed: {}", e.what()));
    } catch (...) {
      log::report_panic("HID++ notification listener failed");
    }
  }
}

void release_listeners(ListenerMap& map) noexcept {
  // Declared outside the locked block so that the listeners are destroyed after the unlock.
  std::unordered_map<std::uint32_t, NotificationListener> released;
  Calls released_calls;
  {
    std::lock_guard lock(map.mutex);
    map.node_gone = true;
    released.swap(map.listeners);
    released_calls = std::exchange(map.calls, nullptr);
  }
}

ListenerRegistration& ListenerRegistration::operator=(ListenerRegistration&& o) noexcept {
  if (this != &o) {
    // The current listener goes first, or nothing would be left to remove it. The self-assignment
    // check keeps it from removing itself.
    unsubscribe(map_, id_);
    map_ = std::move(o.map_);
    o.map_.reset();
    id_ = o.id_;
  }
  return *this;
}

ListenerRegistration::~ListenerRegistration() { unsubscribe(map_, id_); }

}  // namespace quillfen::hidpp::channel

#include "hidpp/channel/listeners.hpp"

#include <exception>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"

namespace quillfen::hidpp::channel {

NotificationListener make_listener(std::function<void(const HidppMessage&, bool)> fn) {
  return std::make_shared<const std::function<void(const HidppMessage&, bool)>>(std::move(fn));
}

NotificationListener insert_listener(ListenerMap& map, std::uint32_t id, NotificationListener listener) {
  std::lock_guard lock(map.mutex);
  if (map.node_gone) return listener;
  auto [it, inserted] = map.listeners.try_emplace(id, listener);
  if (inserted) return nullptr;
  NotificationListener previous = std::move(it->second);
  it->second = std::move(listener);
  return previous;
}

void unsubscribe(const std::weak_ptr<ListenerMap>& weak, std::uint32_t id) {
  auto map = weak.lock();
  if (!map) return;
  NotificationListener removed;
  {
    std::lock_guard lock(map->mutex);
    auto it = map->listeners.find(id);
    if (it == map->listeners.end()) return;
    removed = std::move(it->second);
    map->listeners.erase(it);
  }
  // Released outside the lock: a listener may hold the channel's last
  // reference, whose teardown waits for a reader that may want this lock.
}

void notify_listeners(ListenerMap& map, const HidppMessage& message, bool answered) {
  std::vector<NotificationListener> copies;
  {
    std::lock_guard lock(map.mutex);
    copies.reserve(map.listeners.size());
    for (const auto& [id, listener] : map.listeners) copies.push_back(listener);
  }
  for (const auto& listener : copies) {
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
  std::unordered_map<std::uint32_t, NotificationListener> released;
  {
    std::lock_guard lock(map.mutex);
    map.node_gone = true;
    released.swap(map.listeners);
  }
}

ListenerRegistration& ListenerRegistration::operator=(ListenerRegistration&& o) noexcept {
  if (this != &o) {
    unsubscribe(map_, id_);
    map_ = std::move(o.map_);
    o.map_.reset();
    id_ = o.id_;
  }
  return *this;
}

ListenerRegistration::~ListenerRegistration() { unsubscribe(map_, id_); }

}  // namespace quillfen::hidpp::channel

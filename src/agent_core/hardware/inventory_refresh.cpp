/*
 * Keeps the two senders that lead to the inventory watcher in one slot shared by its copies,
 * filled as a pair under an exclusive lock and read under a shared one.
 */
#include "agent_core/hardware/inventory_refresh.hpp"

#include <mutex>
#include <utility>

namespace quillfen::agent_core::hardware {

void InventoryRefreshSlot::fill(WakeSender confirmations, WakeSender rescans) {
  std::optional<Senders> next(Senders{std::move(confirmations), std::move(rescans)});
  std::unique_lock lock(state_->lock);
  std::swap(state_->senders, next);
  lock.unlock();  // replaced senders close outside the lock
}

std::optional<WakeSender> InventoryRefreshSlot::confirmations() const {
  std::shared_lock lock(state_->lock);
  // Callers get their own copy of the sender and use it without holding the slot's lock.
  if (!state_->senders) return std::nullopt;
  return state_->senders->confirmations;
}

void InventoryRefreshSlot::request_inventory_refresh() const {
  std::shared_lock lock(state_->lock);
  if (!state_->senders) return;
  (void)state_->senders->rescans.try_send(std::monostate{});
}

}  // namespace quillfen::agent_core::hardware

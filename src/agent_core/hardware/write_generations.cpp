/*
 * Numbers the writes asked for on each route, so that a write can find out whether a newer one
 * replaces it. A slot hands out rising numbers: one from begin counts at once, while one from
 * claim waits in the open set until it is kept or withdrawn. Slots are found through a map under
 * the registry's lock, which is released before a slot's own lock is taken. A change to a slot's
 * numbers wakes the waiters only after the slot's lock is released, because a waiter's condition
 * may read slots while holding the lock that notify needs.
 */
#include "agent_core/hardware/write_generations.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace quillfen::agent_core::hardware {

void GenerationChanges::notify() {
  // Taking the lock orders this after a waiter's last check of its condition.
  { std::lock_guard lock(lock_); }
  changed_.notify_all();
}

bool GenerationChanges::wait_until(const std::function<bool()>& condition,
                                   std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(lock_);
  // The condition runs with lock_ held, so it may read the registry but must not draw, keep or
  // withdraw there: that would call notify and lock the same mutex again.
  return changed_.wait_until(lock, deadline, condition);
}

std::uint64_t WriteGenerationSlot::draw(bool counted) {
  std::uint64_t number = 0;
  {
    std::lock_guard lock(lock_);
    number = ++drawn_;
    if (counted) {
      // Plain assignment is enough: drawn_ only rises under this lock, so the new number is above
      // whatever was kept before.
      kept_ = number;
    } else {
      open_.insert(number);
    }
  }
  changed();
  return number;
}

void WriteGenerationSlot::keep(std::uint64_t number) {
  {
    std::lock_guard lock(lock_);
    // A claim may be kept after a later number already counts. With 1 claimed and 2 begun, keeping
    // 1 leaves kept_ at 2.
    if (open_.erase(number) != 0) kept_ = std::max(kept_, number);
  }
  changed();
}

void WriteGenerationSlot::withdraw(std::uint64_t number) {
  {
    std::lock_guard lock(lock_);
    open_.erase(number);
  }
  changed();
}

bool WriteGenerationSlot::is_newest(std::uint64_t number) const {
  std::lock_guard lock(lock_);
  // The set is ordered, so its last element is the newest open claim. With kept_ 3 and 5 open,
  // number 4 is not the newest until 5 is withdrawn.
  return number >= kept_ && (open_.empty() || *open_.rbegin() <= number);
}

std::uint64_t WriteGenerationSlot::drawn() const {
  std::lock_guard lock(lock_);
  return drawn_;
}

std::size_t WriteGenerationSlot::open() const {
  std::lock_guard lock(lock_);
  return open_.size();
}

std::shared_ptr<WriteGenerationSlot> WriteGenerations::slot_for(const core::hid::route::DeviceRoute& route,
                                                                bool keep_slot) const {
  std::string key = route.to_string();
  std::lock_guard lock(state_->lock);
  // Slots nobody holds any more go first, so the map never outgrows the
  // routes in use.
  std::erase_if(state_->slots, [](const auto& e) { return !e.second.kept && e.second.slot.expired(); });
  auto& entry = state_->slots[std::move(key)];
  // A route new to the map gets an empty entry here, whose weak pointer locks to null and leads to
  // a fresh slot numbered from 1.
  auto slot = entry.slot.lock();
  if (!slot) {
    slot = std::make_shared<WriteGenerationSlot>(state_->changes);
    entry.slot = slot;
  }
  if (keep_slot) entry.kept = slot;
  return slot;
}

WriteGeneration WriteGenerations::begin(const core::hid::route::DeviceRoute& route) const {
  auto slot = slot_for(route, true);
  const std::uint64_t number = slot->draw(true);
  return WriteGeneration{std::move(slot), number};
}

WriteClaim WriteGenerations::claim(const core::hid::route::DeviceRoute& route) const {
  auto slot = slot_for(route, false);
  const std::uint64_t number = slot->draw(false);
  return WriteClaim(WriteGeneration{std::move(slot), number});
}

std::shared_ptr<WriteGenerationSlot> WriteGenerations::live_slot(const core::hid::route::DeviceRoute& route) const {
  std::lock_guard lock(state_->lock);
  // Uses find, so asking about an unknown route adds no entry.
  auto it = state_->slots.find(route.to_string());
  return it == state_->slots.end() ? nullptr : it->second.slot.lock();
}

std::uint64_t WriteGenerations::drawn(const core::hid::route::DeviceRoute& route) const {
  auto slot = live_slot(route);
  return slot ? slot->drawn() : 0;
}

std::size_t WriteGenerations::open_claims(const core::hid::route::DeviceRoute& route) const {
  auto slot = live_slot(route);
  return slot ? slot->open() : 0;
}

std::size_t WriteGenerations::size() const {
  std::lock_guard lock(state_->lock);
  return static_cast<std::size_t>(std::count_if(state_->slots.begin(), state_->slots.end(), [](const auto& e) {
    // Expired entries stay in the map until the next slot_for, so they are left out of the count.
    return e.second.kept || !e.second.slot.expired();
  }));
}

}  // namespace quillfen::agent_core::hardware

// The way into the inventory watcher for a receiver rescan. The run loop
// fills the slot when it starts the watcher; until then a request is a no-op.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <variant>

#include "rt/mpsc.hpp"

namespace quillfen::agent_core::hardware {

using WakeSender = rt::MpscSender<std::monostate>;

// Clones share one slot.
class InventoryRefreshSlot {
 public:
  InventoryRefreshSlot() : state_(std::make_shared<State>()) {}

  // `confirmations` carries the run loop's settings-confirmation wake-ups,
  // `rescans` the refresh requests.
  void fill(WakeSender confirmations, WakeSender rescans);
  std::optional<WakeSender> confirmations() const;

  // Asks for a rescan without waiting: a full or closed channel, or an
  // empty slot, drops the request.
  void request_inventory_refresh() const;

 private:
  struct Senders {
    WakeSender confirmations;
    WakeSender rescans;
  };
  struct State {
    mutable std::shared_mutex lock;
    std::optional<Senders> senders;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillfen::agent_core::hardware

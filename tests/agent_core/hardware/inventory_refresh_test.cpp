#include "agent_core/hardware/inventory_refresh.hpp"

#include <gtest/gtest.h>

namespace quillfen::agent_core::hardware {
namespace {

TEST(InventoryRefresh, RequestsReachTheWatcherWithoutWaiting) {
  InventoryRefreshSlot slot;
  slot.request_inventory_refresh();  // nothing to wake yet: a no-op

  auto [confirm_tx, confirm_rx] = rt::mpsc<std::monostate>(1);
  auto [rescan_tx, rescan_rx] = rt::mpsc<std::monostate>(1);
  InventoryRefreshSlot(slot).fill(confirm_tx, rescan_tx);

  slot.request_inventory_refresh();
  slot.request_inventory_refresh();  // the channel is full: dropped, no wait
  EXPECT_TRUE(rescan_rx.try_recv().has_value());
  EXPECT_FALSE(rescan_rx.try_recv().has_value());
  EXPECT_FALSE(confirm_rx.try_recv().has_value());  // only the rescan side is used

  // A watcher that is gone leaves requests dropped silently.
  { auto gone = std::move(rescan_rx); }
  slot.request_inventory_refresh();
  ASSERT_TRUE(slot.confirmations().has_value());
}

}  // namespace
}  // namespace quillfen::agent_core::hardware

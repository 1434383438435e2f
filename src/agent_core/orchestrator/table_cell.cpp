#include "agent_core/orchestrator/table_cell.hpp"

#include <algorithm>
#include <limits>

namespace quillfen::agent_core::orchestrator::table_detail {

// Starts at 1 so that 0 can mean "not reading".
alignas(64) constinit std::atomic<std::uint64_t> read_epoch{1};

namespace {

// Every slot ever made; slots are only added, never unlinked or freed.
alignas(64) constinit std::atomic<ReaderSlot*> slots{nullptr};

constinit thread_local bool tls_exited = false;

struct SlotRelease {
  ReaderSlot* slot = nullptr;
  ~SlotRelease() {
    tls_exited = true;
    tls_slot = nullptr;
    if (slot != nullptr) slot->taken.store(false, std::memory_order_release);
  }
};

}  // namespace

ReaderSlot* claim_slot() {
  ReaderSlot* slot = nullptr;
  for (ReaderSlot* s = slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
    bool free = false;
    if (!s->taken.load(std::memory_order_relaxed) &&
        s->taken.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
      slot = s;
      break;
    }
  }
  if (slot == nullptr) {
    slot = new ReaderSlot;
    slot->taken.store(true, std::memory_order_relaxed);
    ReaderSlot* head = slots.load(std::memory_order_relaxed);
    do {
      slot->next = head;
      // Sequentially consistent: a writer whose walk missed this slot
      // replaced its value before this thread's first read can load it.
    } while (!slots.compare_exchange_weak(head, slot, std::memory_order_seq_cst, std::memory_order_relaxed));
  }
  // A read from another thread-local's destructor, after this thread gave
  // its slot back, keeps the new one for good: it stays idle at epoch 0.
  if (!tls_exited) {
    thread_local SlotRelease release;
    release.slot = slot;
  }
  tls_slot = slot;
  return slot;
}

std::uint64_t retire() noexcept {
  // A read that began at the returned epoch or earlier may have taken the
  // value just replaced; a later one loaded the epoch after the replacement
  // and so loads a newer value.
  return read_epoch.fetch_add(1, std::memory_order_seq_cst);
}

std::uint64_t oldest_read() noexcept {
  std::uint64_t oldest = std::numeric_limits<std::uint64_t>::max();
  // Sequentially consistent: a slot linked after this walk belongs to a
  // thread whose first read comes after it, and so loads a newer value.
  for (ReaderSlot* s = slots.load(std::memory_order_seq_cst); s != nullptr; s = s->next) {
    const std::uint64_t epoch = s->epoch.load(std::memory_order_seq_cst);
    if (epoch != 0) oldest = std::min(oldest, epoch);
  }
  return oldest;
}

}  // namespace quillfen::agent_core::orchestrator::table_detail

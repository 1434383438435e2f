#include "agent_core/orchestrator/table_cell.hpp"

#include <thread>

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

void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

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
      // Sequentially consistent: a writer whose walk missed this slot put
      // its value in place before this thread's first read can load it.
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

void wait_for_readers() noexcept {
  // A read that began at `began` or earlier may have taken the value just
  // replaced; a later one loaded the epoch after the replacement and so
  // loads the new value.
  const std::uint64_t began = read_epoch.fetch_add(1, std::memory_order_seq_cst);
  const ReaderSlot* own = tls_depth > 0 ? tls_slot : nullptr;
  for (ReaderSlot* s = slots.load(std::memory_order_seq_cst); s != nullptr; s = s->next) {
    if (s == own) continue;
    for (unsigned spins = 0;; ++spins) {
      const std::uint64_t epoch = s->epoch.load(std::memory_order_seq_cst);
      if (epoch == 0 || epoch > began) break;
      // A reader is one lookup from done; on a shared CPU it may first need
      // the CPU back.
      if (spins < 128) {
        cpu_relax();
      } else {
        std::this_thread::yield();
      }
    }
  }
}

}  // namespace quillfen::agent_core::orchestrator::table_detail

// A value shared between the orchestrator and the input threads, replaced
// whole. A reader takes the value in place at that moment and keeps it for
// one lookup; the only shared memory it writes is its own thread's slot, so
// readers on many threads never fight over a cache line with each other or
// with a writer, and neither side ever waits for the other. A replaced value
// is destroyed by a later writer, once no read that may hold it is left,
// never on a reader's thread; the cell destroys what is left with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace quillfen::agent_core::orchestrator {

namespace table_detail {

// What a reading thread announces: the epoch its read began in, 0 when it is
// not reading. One per thread that ever read; a slot outlives its thread and
// goes to the next thread that needs one, so the pool only holds as many as
// there were readers at once.
struct alignas(64) ReaderSlot {
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<bool> taken{false};
  ReaderSlot* next = nullptr;  // set once, before the slot is linked
};

// Raised by every writer after it has put a new value in place.
extern std::atomic<std::uint64_t> read_epoch;

inline constinit thread_local ReaderSlot* tls_slot = nullptr;
inline constinit thread_local unsigned tls_depth = 0;

// The calling thread's slot, taken from the pool or added to it; given back
// when the thread ends.
ReaderSlot* claim_slot();

// Raises the epoch after a value was taken out of place and returns the
// epoch it was taken out in: reads that began later never see that value.
std::uint64_t retire() noexcept;

// The epoch the oldest read still going began in; values taken out of place
// before it are no longer held. Max when nobody reads.
std::uint64_t oldest_read() noexcept;

// One read: until it ends, no value this thread may have taken is
// destroyed. Nested reads count as the outer one.
class ReadSection {
 public:
  ReadSection() {
    if (tls_depth == 0) {
      ReaderSlot* slot = tls_slot != nullptr ? tls_slot : claim_slot();
      // Sequentially consistent, so that the load of the value that follows
      // cannot move ahead of the announcement.
      slot->epoch.store(read_epoch.load(std::memory_order_acquire), std::memory_order_seq_cst);
    }
    ++tls_depth;
  }
  ~ReadSection() {
    if (--tls_depth == 0) tls_slot->epoch.store(0, std::memory_order_release);
  }
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;
};

}  // namespace table_detail

template <class T>
class TableCell {
 public:
  TableCell() : TableCell(T{}) {}
  explicit TableCell(T value) : current_(address(new T(std::move(value)))) {}
  ~TableCell() {
    delete value_at(current_.load(std::memory_order_relaxed));
    destroy(retired_);
  }
  TableCell(const TableCell&) = delete;
  TableCell& operator=(const TableCell&) = delete;

  // Puts `value` in place. Installs are applied in call order.
  void replace(T value) {
    auto fresh = std::make_unique<T>(std::move(value));
    Retired* done = nullptr;
    {
      std::lock_guard lock(writer_);
      done = swap_in(fresh, value_at(current_.load(std::memory_order_relaxed)));
    }
    destroy(done);
  }

  // `f(const T&)` on the value in place when the read began.
  template <class F>
  decltype(auto) read(F&& f) const {
    table_detail::ReadSection section;
    return std::forward<F>(f)(std::as_const(*value_at(current_.load(std::memory_order_seq_cst))));
  }

  // As `read`, for the input path, which never waits; false (f not called)
  // while a `write` is editing the value.
  template <class F>
  bool try_read(F&& f) const {
    table_detail::ReadSection section;
    const std::uintptr_t at = current_.load(std::memory_order_seq_cst);
    if ((at & kEditing) != 0) return false;
    std::forward<F>(f)(std::as_const(*value_at(at)));
    return true;
  }

  // `f(T&)` on a copy of the value, which then replaces it; nothing changes
  // when `f` throws. Writers are applied one at a time.
  template <class F>
  decltype(auto) write(F&& f) {
    using R = std::invoke_result_t<F&, T&>;
    static_assert(!std::is_reference_v<R>, "the edited copy is in place, for readers only, once f returns");
    Retired* done = nullptr;
    struct Destroy {
      Retired*& done;
      ~Destroy() { destroy(done); }
    } destroy_after{done};  // declared before the lock: runs after it is released
    std::unique_lock lock(writer_);
    const std::uintptr_t at = current_.load(std::memory_order_relaxed);
    auto fresh = std::make_unique<T>(*value_at(at));
    current_.store(at | kEditing, std::memory_order_seq_cst);
    struct Unmark {
      std::atomic<std::uintptr_t>& cell;
      std::uintptr_t at;
      ~Unmark() {
        if (at != 0) cell.store(at, std::memory_order_seq_cst);
      }
    } unmark{current_, at};
    if constexpr (std::is_void_v<R>) {
      f(*fresh);
      done = swap_in(fresh, value_at(at));
      unmark.at = 0;
    } else {
      R result = f(*fresh);
      done = swap_in(fresh, value_at(at));
      unmark.at = 0;
      return result;
    }
  }

  T copy() const {
    return read([](const T& value) { return value; });
  }

 private:
  struct Retired {
    std::unique_ptr<T> value;
    std::uint64_t epoch = 0;  // the epoch it was taken out of place in
    Retired* next = nullptr;
  };

  // Under `writer_`: puts `fresh` in place of `old`, and unlinks the
  // replaced values that no read holds any more, for the caller to destroy
  // once the lock is released. They are the oldest: the queue is in epoch
  // order, so only they are visited.
  Retired* swap_in(std::unique_ptr<T>& fresh, T* old) {
    auto entry = std::make_unique<Retired>();  // the one step that may fail: before any change
    current_.store(address(fresh.release()), std::memory_order_seq_cst);
    entry->value.reset(old);
    entry->epoch = table_detail::retire();
    Retired* const added = entry.release();
    (retired_ == nullptr ? retired_ : newest_->next) = added;
    newest_ = added;
    const std::uint64_t oldest = table_detail::oldest_read();
    Retired* done = retired_;
    Retired* last_done = nullptr;
    for (Retired* r = retired_; r != nullptr && r->epoch < oldest; r = r->next) last_done = r;
    if (last_done == nullptr) return nullptr;
    retired_ = last_done->next;
    if (retired_ == nullptr) newest_ = nullptr;
    last_done->next = nullptr;
    return done;
  }

  static void destroy(Retired* list) noexcept {
    while (list != nullptr) delete std::exchange(list, list->next);
  }

  // The low bit of the value's address: a `write` is editing its copy.
  static constexpr std::uintptr_t kEditing = 1;
  static std::uintptr_t address(T* value) noexcept { return reinterpret_cast<std::uintptr_t>(value); }
  static T* value_at(std::uintptr_t at) noexcept { return reinterpret_cast<T*>(at & ~kEditing); }

  // Read by every lookup, written only by a writer: alone on its line.
  alignas(64) std::atomic<std::uintptr_t> current_;
  alignas(64) std::mutex writer_;
  Retired* retired_ = nullptr;  // under `writer_`: replaced values still held, oldest first
  Retired* newest_ = nullptr;
};

// The reference-counted handle that the orchestrator and each reader hold.
template <class T>
using SharedTable = std::shared_ptr<TableCell<T>>;

template <class T, class... A>
SharedTable<T> make_shared_table(A&&... initial) {
  return std::make_shared<TableCell<T>>(T(std::forward<A>(initial)...));
}

}  // namespace quillfen::agent_core::orchestrator

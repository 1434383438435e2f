// A value shared between the orchestrator and the input threads, replaced
// whole. A reader takes the value in place at that moment and keeps it for
// one lookup; the only shared memory it writes is its own thread's slot, so
// readers on many threads never fight over a cache line with each other or
// with a writer, and never wait. A writer puts the new value in place, then
// waits until every reader that may still hold the old one is done (one
// lookup each) before it gives the old value back; it is destroyed by the
// caller, never on a reader's thread.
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

// Returns once every read that began before the call has ended, bar the
// calling thread's own (a write from inside a read of another cell).
void wait_for_readers() noexcept;

// One read: from here on a writer waits for this thread before it destroys
// a value this thread may have taken. Nested reads count as the outer one.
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
  ~TableCell() { delete value_at(current_.load(std::memory_order_relaxed)); }
  TableCell(const TableCell&) = delete;
  TableCell& operator=(const TableCell&) = delete;

  // Puts `value` in place and gives back the value it replaced, once no
  // reader holds that any more. Installs are applied in call order.
  T replace(T value) {
    auto fresh = std::make_unique<T>(std::move(value));
    std::unique_ptr<T> old;
    {
      std::lock_guard lock(writer_);
      old.reset(value_at(current_.exchange(address(fresh.release()), std::memory_order_seq_cst)));
      table_detail::wait_for_readers();
    }
    return std::move(*old);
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
    static_assert(!std::is_reference_v<R>, "the edited value is gone once it is replaced");
    std::unique_ptr<T> old;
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
    auto publish = [&] {
      unmark.at = 0;
      current_.store(address(fresh.release()), std::memory_order_seq_cst);
      table_detail::wait_for_readers();
      old.reset(value_at(at));
      lock.unlock();  // `old` is destroyed after it
    };
    if constexpr (std::is_void_v<R>) {
      f(*fresh);
      publish();
    } else {
      R result = f(*fresh);
      publish();
      return result;
    }
  }

  T copy() const {
    return read([](const T& value) { return value; });
  }

 private:
  // The low bit of the value's address: a `write` is editing its copy.
  static constexpr std::uintptr_t kEditing = 1;
  static std::uintptr_t address(T* value) noexcept { return reinterpret_cast<std::uintptr_t>(value); }
  static T* value_at(std::uintptr_t at) noexcept { return reinterpret_cast<T*>(at & ~kEditing); }

  // Read by every lookup, written only by a writer: alone on its line.
  alignas(64) std::atomic<std::uintptr_t> current_;
  alignas(64) std::mutex writer_;
};

// The reference-counted handle that the orchestrator and each reader hold.
template <class T>
using SharedTable = std::shared_ptr<TableCell<T>>;

template <class T, class... A>
SharedTable<T> make_shared_table(A&&... initial) {
  return std::make_shared<TableCell<T>>(T(std::forward<A>(initial)...));
}

}  // namespace quillfen::agent_core::orchestrator

// A value shared between the orchestrator and the input threads behind a
// blocking read-write lock. Readers hold it for one lookup, the writer only
// for the swap; a replaced value is destroyed after the lock is released, so
// no reader ever waits on a destructor.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quillfen::agent_core::orchestrator {

template <class T>
class TableCell {
 public:
  TableCell() = default;
  explicit TableCell(T value) : value_(std::move(value)) {}

  // Puts `value` in place and gives back the value it replaced.
  T replace(T value) {
    {
      std::unique_lock lock(mutex_);
      std::swap(value_, value);
    }
    return value;
  }

  // `f(const T&)` under the shared lock.
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lock(mutex_);
    return std::forward<F>(f)(std::as_const(value_));
  }

  // `f(const T&)` under the shared lock if it can be had at once, for the
  // input path, which never waits; false (f not called) otherwise.
  template <class F>
  bool try_read(F&& f) const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    std::forward<F>(f)(std::as_const(value_));
    return true;
  }

  // `f(T&)` under the exclusive lock.
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  T copy() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

// The reference-counted handle that the orchestrator and each reader hold.
template <class T>
using SharedTable = std::shared_ptr<TableCell<T>>;

template <class T, class... A>
SharedTable<T> make_shared_table(A&&... initial) {
  return std::make_shared<TableCell<T>>(T(std::forward<A>(initial)...));
}

}  // namespace quillfen::agent_core::orchestrator

// A value shared between the orchestrator and the input paths behind a
// blocking read-write lock. Readers hold the lock only while they look;
// a writer swaps the whole value under the lock and the old one is
// destroyed after it is released, so no reader waits on a destructor.
#pragma once

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace quillfen::agent_core {

// Clones share one value.
template <class T>
class SharedCell {
 public:
  SharedCell() : state_(std::make_shared<State>()) {}
  explicit SharedCell(T value) : state_(std::make_shared<State>(std::move(value))) {}

  // Runs `look(const T&)` under the shared lock and gives its result.
  template <class F>
  decltype(auto) read(F&& look) const {
    std::shared_lock lock(state_->lock);
    return std::forward<F>(look)(std::as_const(state_->value));
  }

  // A copy of the value.
  T get() const {
    std::shared_lock lock(state_->lock);
    return state_->value;
  }

  // Runs `change(T&)` under the exclusive lock and gives its result.
  template <class F>
  decltype(auto) write(F&& change) {
    std::unique_lock lock(state_->lock);
    return std::forward<F>(change)(state_->value);
  }

  // Installs `value` and gives back the one it replaced, for the caller to
  // drop outside the lock.
  T replace(T value) {
    {
      std::unique_lock lock(state_->lock);
      std::swap(state_->value, value);
    }
    return value;
  }

  bool same_cell(const SharedCell& other) const noexcept { return state_ == other.state_; }

 private:
  struct State {
    State() = default;
    explicit State(T v) : value(std::move(v)) {}
    mutable std::shared_mutex lock;
    T value{};
  };
  std::shared_ptr<State> state_;
};

}  // namespace quillfen::agent_core

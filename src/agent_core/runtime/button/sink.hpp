// The context passes' view of the button lifecycle worker: a new pointer
// target is offered without waiting; a profile change waits for room.
#pragma once

#include "agent_core/orchestrator/passes.hpp"
#include "agent_core/runtime/button.hpp"

namespace quillfen::agent_core::runtime::button {

class LifecycleEventSink final : public orchestrator::ButtonEventSink {
 public:
  explicit LifecycleEventSink(ButtonLifecycleProducer producer) : producer_(std::move(producer)) {}
  void submit_target_changed(const quillfen::hook::linux::pointer::PointerTarget& target) override {
    producer_.submit(TargetChanged{target});
  }
  // A full queue makes the caller wait for room.
  asio::awaitable<void> profile_changed() override {
    const bool queued = co_await producer_.profile_changed();
    (void)queued;  // a worker that has ended was warned about
  }

 private:
  ButtonLifecycleProducer producer_;
};

}  // namespace quillfen::agent_core::runtime::button

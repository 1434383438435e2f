// The context passes' view of the button lifecycle worker: a new pointer
// target and a profile change reach it without waiting.
#pragma once

#include "agent_core/orchestrator/context_passes.hpp"
#include "agent_core/runtime/button.hpp"

namespace quillfen::agent_core::runtime::button {

class LifecycleEventSink final : public orchestrator::ButtonEventSink {
 public:
  explicit LifecycleEventSink(ButtonLifecycleProducer producer) : producer_(std::move(producer)) {}
  void submit_target_changed(const hook::linux::pointer::PointerTarget& target) override {
    producer_.submit(TargetChanged{target});
  }
  // Every press begun under the old profile ends at the worker's next check.
  void raise_invalidation_epoch() override { producer_.invalidate_presses(); }

 private:
  ButtonLifecycleProducer producer_;
};

}  // namespace quillfen::agent_core::runtime::button

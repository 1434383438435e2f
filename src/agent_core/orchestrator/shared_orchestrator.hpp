// The orchestrator behind its async mutex, as start-up shares it; clones
// share one orchestrator. Holders of a clone run the orchestrator's passes
// (`passes.hpp`) and never need the orchestrator's own header.
#pragma once

#include <memory>
#include <utility>

#include <asio/awaitable.hpp>

#include "rt/mutex.hpp"

namespace quillfen::agent_core::orchestrator {

class Orchestrator;

class SharedOrchestrator {
  struct State;

 public:
  explicit SharedOrchestrator(Orchestrator orchestrator);

  // Holds the mutex while it lives.
  class Guard {
   public:
    Orchestrator& operator*() const noexcept;
    Orchestrator* operator->() const noexcept;

   private:
    friend class SharedOrchestrator;
    Guard(std::shared_ptr<State> state, rt::AsyncMutex::Guard lock) : state_(std::move(state)), lock_(std::move(lock)) {}
    std::shared_ptr<State> state_;  // outlives the lock
    rt::AsyncMutex::Guard lock_;
  };

  // Waits in request order.
  asio::awaitable<Guard> lock() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quillfen::agent_core::orchestrator

// Per-route write generations: each write of a kind draws the next number
// for its route, so a write can tell whether a newer one was asked for after
// it and step aside. Keyed by the route's display text.
//
// A background write's generation counts from the moment it is drawn. A
// client's request draws a claim instead: it counts once the request reaches
// its turn (or is answered without one), and a claim given up before that is
// withdrawn, so a request stopped while it waits never supersedes anything.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "core/hid/route.hpp"
#include "rt/mutex.hpp"

namespace quillfen::agent_core::hardware {

// Wakes whoever waits for a registry's numbers to change.
class GenerationChanges {
 public:
  // Called with no slot or registry lock held.
  void notify();
  // Until `condition` holds or `deadline` passes; true when it holds.
  bool wait_until(const std::function<bool()>& condition, std::chrono::steady_clock::time_point deadline);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
};

class WriteGenerationSlot {
 public:
  explicit WriteGenerationSlot(std::shared_ptr<GenerationChanges> changes = nullptr) : changes_(std::move(changes)) {}

  // A route's writes of this kind reach the device one at a time.
  rt::AsyncMutex turn;

  // The next number; `counted` false leaves it open until kept or withdrawn.
  std::uint64_t draw(bool counted);
  // An open number now counts; nothing for one that already does.
  void keep(std::uint64_t number);
  // An open number no longer counts; nothing for one already kept.
  void withdraw(std::uint64_t number);
  // No number newer than `number` counts or is still open.
  bool is_newest(std::uint64_t number) const;
  std::uint64_t drawn() const;
  // Claims neither kept nor withdrawn yet.
  std::size_t open() const;

 private:
  void changed() const {
    if (changes_) changes_->notify();
  }

  std::shared_ptr<GenerationChanges> changes_;
  mutable std::mutex lock_;
  std::uint64_t drawn_ = 0;
  std::uint64_t kept_ = 0;
  std::set<std::uint64_t> open_;
};

// One drawn generation and the slot it belongs to.
struct WriteGeneration {
  std::shared_ptr<WriteGenerationSlot> slot;
  std::uint64_t number = 0;

  // No newer generation has been drawn for the route (withdrawn claims aside).
  bool is_current() const { return slot->is_newest(number); }
  // The write reached its turn: from now on it supersedes older ones.
  void keep() const { slot->keep(number); }
};

// A client request's generation: withdrawn when dropped unless it was kept.
class WriteClaim {
 public:
  explicit WriteClaim(WriteGeneration generation) : generation_(std::move(generation)) {}
  WriteClaim(WriteClaim&& other) noexcept : generation_(std::move(other.generation_)) { other.generation_.slot.reset(); }
  WriteClaim& operator=(WriteClaim&&) = delete;
  WriteClaim(const WriteClaim&) = delete;
  WriteClaim& operator=(const WriteClaim&) = delete;
  ~WriteClaim() {
    if (generation_.slot) generation_.slot->withdraw(generation_.number);
  }

  const WriteGeneration& generation() const noexcept { return generation_; }
  void keep() const { generation_.keep(); }

 private:
  WriteGeneration generation_;
};

// Clones share one registry.
class WriteGenerations {
 public:
  WriteGenerations() : state_(std::make_shared<State>()) {}

  // A generation that counts at once. The agent's own routes: their slots
  // stay for the life of the registry.
  WriteGeneration begin(const core::hid::route::DeviceRoute& route) const;
  // A withdrawable claim. A slot that only claims have used goes when no
  // claim holds it any more, so routes a client names cannot grow the
  // registry.
  WriteClaim claim(const core::hid::route::DeviceRoute& route) const;

  // The newest number drawn for `route`; 0 when it has no slot.
  std::uint64_t drawn(const core::hid::route::DeviceRoute& route) const;
  // Claims for `route` neither kept nor withdrawn yet.
  std::size_t open_claims(const core::hid::route::DeviceRoute& route) const;
  // How many routes have a slot.
  std::size_t size() const;
  // Until `condition` over this registry holds, rechecked on every draw,
  // keep and withdrawal; false when `deadline` passes first.
  bool wait_until(const std::function<bool()>& condition, std::chrono::steady_clock::time_point deadline) const {
    return state_->changes->wait_until(condition, deadline);
  }

 private:
  struct Entry {
    std::weak_ptr<WriteGenerationSlot> slot;
    std::shared_ptr<WriteGenerationSlot> kept;  // set once `begin` used it
  };
  struct State {
    mutable std::mutex lock;
    std::unordered_map<std::string, Entry> slots;
    std::shared_ptr<GenerationChanges> changes = std::make_shared<GenerationChanges>();
  };
  std::shared_ptr<WriteGenerationSlot> live_slot(const core::hid::route::DeviceRoute& route) const;
  std::shared_ptr<WriteGenerationSlot> slot_for(const core::hid::route::DeviceRoute& route, bool keep_slot) const;

  std::shared_ptr<State> state_;
};

}  // namespace quillfen::agent_core::hardware

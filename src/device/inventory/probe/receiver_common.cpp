/*
 * Runs the slot probes of one receiver concurrently and makes sure each job yields an outcome. A
 * probe that finishes in time supplies its own result, one that runs out of time falls back to the
 * cache, and one that throws is replaced by an empty outcome, so callers can match outcomes to
 * jobs by index.
 */
#include "device/inventory/probe/receiver_common.hpp"

#include "log/log.hpp"
#include "rt/join.hpp"
#include "rt/timeout.hpp"

namespace quillfen::device::inventory::probe {

using hid::probe_cache::ProbedFeatures;

// Stays in milliseconds and drops any fraction: two seconds give "2000ms".
std::string duration_text(std::chrono::steady_clock::duration d) {
  return fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

namespace {

asio::awaitable<SlotOutcome> one_slot(const ReceiverProbeInput& input, SlotJob job) {
  // A job without a key, or an input without a cache, is probed with no cached entry to fall back
  // on.
  const CachedEntry* cached = job.key && input.cache ? lookup_entry(*input.cache, *job.key) : nullptr;
  auto outcome = co_await rt::with_timeout(
      job.budget, cache::probe_slot(job.key, input.now, input.channel, job.slot, cached, input.observer, job.live,
                                    input.walk));
  if (outcome) co_return SlotOutcome{std::move(outcome->probe), std::move(outcome->update), false};
  // The default CacheUpdate carries nothing from the abandoned probe; the cached identity is
  // copied out so the device can still be described.
  co_return SlotOutcome{cached ? cached->probe.probe : ProbedFeatures{}, CacheUpdate{}, true};
}

}  // namespace

asio::awaitable<std::vector<SlotOutcome>> probe_slots(const ReceiverProbeInput& input, std::vector<SlotJob> jobs) {
  std::vector<asio::awaitable<SlotOutcome>> children;
  children.reserve(jobs.size());
  std::vector<std::uint8_t> slots;
  for (auto& job : jobs) {
    slots.push_back(job.slot);
    children.push_back(one_slot(input, job));
  }
  // Named, not a temporary of the co_await expression: g++ 12 destroys such
  // temporaries twice.
  std::function<SlotOutcome(std::size_t, std::exception_ptr)> on_throw = [slots](std::size_t i, std::exception_ptr) {
    // The slot is still reported, without identity.
    QF_WARN(kProbeTarget, "slot probe failed unexpectedly", {{"slot", slots[i]}});
    // Marked as timed out as well, so callers treat a throw like an expired budget, but the cached
    // identity is not used.
    return SlotOutcome{ProbedFeatures{}, CacheUpdate{}, true};
  };
  auto outcomes = co_await rt::join_all<SlotOutcome>(std::move(children), std::move(on_throw));
  co_return outcomes;
}

}  // namespace quillfen::device::inventory::probe

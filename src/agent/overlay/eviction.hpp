// Asking an overlay to leave the role: SIGTERM, SIGKILL after a while,
// giving up after a deadline. Only processes of our own uid are touched, and
// only through a pidfd opened after the identity check, so a reused pid is
// never hit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "agent/overlay/supervisor.hpp"

namespace quillfen::agent::overlay {

struct EvictionPolicy {
  std::chrono::milliseconds deadline = std::chrono::seconds(5);
  std::chrono::milliseconds poll = std::chrono::milliseconds(100);
  std::chrono::milliseconds kill_after = std::chrono::seconds(2);
};

// A process id and what should be known of the process at it.
struct EvictionTarget {
  pid_t pid = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::filesystem::path> exe;
};

enum class Eviction { Left, Stubborn };
std::string_view to_string(Eviction e) noexcept;

enum class Sameness { Same, Different, Inconclusive };
std::string_view to_string(Sameness s) noexcept;

Eviction evict_process(const EvictionTarget& target, const EvictionPolicy& policy = {});

// Logs each event and evicts superseded and (once per series) unidentified
// holders.
class SupervisorObserver {
 public:
  explicit SupervisorObserver(EvictionPolicy policy = {},
                              std::function<std::vector<std::filesystem::path>()> candidates = [] {
                                return overlay_candidates();
                              })
      : policy_(policy), candidates_(std::move(candidates)) {}

  void on_event(const SupervisorEvent& event);

 private:
  void evict_superseded(const RoleClaim& claim);
  void evict_unidentified();

  EvictionPolicy policy_;
  std::function<std::vector<std::filesystem::path>()> candidates_;
  bool warned_ = false;
};

// The process-wide observer, for the supervisor of the agent.
void on_supervisor_event(const SupervisorEvent& event);

}  // namespace quillfen::agent::overlay

/*
 * Makes an overlay process that holds the role leave: SIGTERM first, SIGKILL if it lingers, and a
 * deadline after which it counts as stubborn. The observer turns supervisor events into log lines
 * and, for two of them, into evictions. A claim left by a finished run names its process, which is
 * signalled only if it still matches; a holder that was never identified is looked for by its
 * image path. Both ways end in the same eviction routine, which checks owner and identity again
 * before it sends a signal.
 */
#include "agent/overlay/eviction.hpp"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/process/table.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"
#include "log/log.hpp"

namespace quillfen::agent::overlay {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// A process whose uid could not be read counts as not ours, so it is not signalled.
bool ours(const process::ProcessInfo& p) { return p.uid && *p.uid == ::getuid(); }

// The process at the target's id is no longer the target.
bool replaced(const EvictionTarget& target, const process::ProcessInfo& p) {
  // Only facts known on both sides can prove a change; a missing start time or path proves
  // nothing. With the same pid but start times 100 and 250, the id has been reused.
  if (target.started_at && p.started_at && *target.started_at != *p.started_at) return true;
  if (target.exe && p.exe && !process::same_path(*target.exe, *p.exe)) return true;
  return false;
}

// The target as it is now: none when it is gone or became another process.
std::optional<process::ProcessInfo> still_target(const EvictionTarget& target) {
  auto p = process::read_process(target.pid);
  if (!p || replaced(target, *p)) return std::nullopt;
  return p;
}

std::string path_text(const fs::path& p) { return core::text::lossy_utf8(p.native()); }

}  // namespace

std::string_view to_string(Eviction e) noexcept { return e == Eviction::Left ? "Left" : "Stubborn"; }

std::string_view to_string(Sameness s) noexcept {
  switch (s) {
    case Sameness::Same:
      return "Same";
    case Sameness::Different:
      return "Different";
    case Sameness::Inconclusive:
      break;
  }
  return "Inconclusive";
}

Eviction evict_process(const EvictionTarget& target, const EvictionPolicy& policy) {
  // Checked first, then pinned with a pidfd and checked again: from then on
  // the signals cannot reach a process that took over the id.
  auto now_info = still_target(target);
  if (!now_info || !ours(*now_info)) return Eviction::Left;
  const core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, target.pid, 0)));
  if (!pidfd) return Eviction::Left;  // ESRCH: gone
  now_info = still_target(target);
  if (!now_info || !ours(*now_info)) return Eviction::Left;
  // Signals go through the pidfd, not the pid, so they stay bound to the process that was checked.
  auto send = [fd = pidfd.get()](int sig) { ::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0); };
  send(SIGTERM);
  const auto start = Clock::now();
  bool killed = false;
  Eviction result = Eviction::Stubborn;
  for (;;) {
    // Readable once the process has ended (a zombie child of ours too).
    pollfd p{pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) {
      result = Eviction::Left;
      break;
    }
    auto elapsed = Clock::now() - start;
    // Tested before the kill step, so with a deadline no later than `kill_after` SIGKILL is never
    // sent.
    if (elapsed >= policy.deadline) break;
    if (elapsed >= policy.kill_after && !killed) {
      send(SIGKILL);
      killed = true;
    }
    // Sleeps until the next limit or for one poll interval, whichever is shorter. Both limits
    // still lie ahead here, so the difference is positive. With `kill_after` at 3000 ms, 2990 ms
    // elapsed and a poll of 50 ms, the wait is 10 + 1 = 11 ms; the extra one makes up for the
    // truncation to whole milliseconds, which could otherwise give waits of zero.
    auto next = killed ? policy.deadline : policy.kill_after;
    auto wait = std::min<Clock::duration>(policy.poll, next - elapsed);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
    ::poll(&p, 1, static_cast<int>(ms));
  }
  if (result == Eviction::Left) {
    // An overlay left from before a self-replacement is our child: reap it.
    siginfo_t info{};
    ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED | WNOHANG);
  }
  return result;
}

void SupervisorObserver::on_event(const SupervisorEvent& event) {
  const std::string text = to_string(event);
  if (std::holds_alternative<event::NeverIdentified>(event)) {
    // Only the first event of an unbroken run of these warns and evicts. Repeats are logged at
    // debug level until a different event clears the flag.
    if (warned_) {
      QF_DEBUG(kTarget, text);
      return;
    }
    warned_ = true;
    QF_WARN(kTarget, text);
    evict_unidentified();
    return;
  }
  warned_ = false;
  if (std::holds_alternative<event::Role>(event)) {
    QF_DEBUG(kTarget, text);
    return;
  }
  QF_INFO(kTarget, text);
  if (auto* finished = std::get_if<event::HeldByFinishedRun>(&event)) evict_superseded(finished->claim);
}

void SupervisorObserver::evict_superseded(const RoleClaim& claim) {
  auto live = process::read_process(static_cast<pid_t>(claim.pid));
  if (!live) {
    QF_INFO(kTarget, "asked the superseded overlay to leave", {{"outcome", "AlreadyGone"}});
    return;
  }
  // True only when both start times are known and unequal; an unknown time is no evidence of a
  // difference.
  const bool times_differ = claim.started_at && live->started_at && *claim.started_at != *live->started_at;
  Sameness same;
  if (!ours(*live)) {
    same = Sameness::Different;  // another user's process is never ours to signal
  } else if (claim.image && live->exe) {
    // With both paths known, the path decides unless the start times contradict it: the same image
    // started at another time is a different process.
    same = times_differ || !process::same_path(*claim.image, *live->exe) ? Sameness::Different : Sameness::Same;
  } else if (times_differ) {
    same = Sameness::Different;
  } else if (claim.started_at && live->started_at) {
    same = Sameness::Same;
  } else {
    // No pair of facts could be compared, and that is not enough to signal a process.
    same = Sameness::Inconclusive;
  }
  if (same != Sameness::Same) {
    QF_WARN(kTarget, "left the overlay alone — its pid no longer matches", {{"sameness", std::string(to_string(same))}});
    return;
  }
  // Carries the claim's own facts rather than those just read, so the checks before the signal
  // compare against the claim again.
  EvictionTarget target{static_cast<pid_t>(claim.pid), claim.started_at,
                        claim.image ? std::optional<fs::path>(*claim.image) : std::nullopt};
  auto outcome = evict_process(target, policy_);
  QF_INFO(kTarget, "asked the superseded overlay to leave", {{"outcome", std::string(to_string(outcome))}});
}

void SupervisorObserver::evict_unidentified() {
  const pid_t self = ::getpid();
  // Candidates are tried in order, and the first one with a running process settles the matter,
  // whether that process is evicted or several are left alone.
  for (const auto& candidate : candidates_()) {
    std::vector<process::ProcessInfo> running;
    for (auto& p : process::snapshot()) {
      // The agent's own process is skipped, so it cannot evict itself if it runs from a candidate
      // image.
      if (p.pid != self && ours(p) && p.exe && process::same_path(*p.exe, candidate)) running.push_back(std::move(p));
    }
    if (running.empty()) continue;
    if (running.size() == 1) {
      auto outcome = evict_process({running[0].pid, running[0].started_at, running[0].exe}, policy_);
      QF_INFO(kTarget, "asked the unidentified overlay to leave",
              {{"outcome", std::string(to_string(outcome))}, {"image", path_text(candidate)}});
      return;
    }
    QF_WARN(kTarget,
            "several processes share this overlay image — left them alone rather than guess which one holds the role",
            {{"running", static_cast<std::uint64_t>(running.size())}, {"image", path_text(candidate)}});
    return;
  }
  QF_WARN(kTarget, "no process is running any overlay image of ours — the role is held by something else");
}

void on_supervisor_event(const SupervisorEvent& event) {
  // One observer serves all events, since the warned flag has to last from one call to the next.
  // It is never destroyed, so it stays usable while the process exits.
  static auto* observer = new SupervisorObserver();
  observer->on_event(event);
}

}  // namespace quillfen::agent::overlay

/*
 * Replaces a lock holder that speaks an older protocol. take_over asks the holder for its version
 * and peer pid, sends SIGTERM if the process checks out, then polls for the lock. Everything runs
 * synchronously on the calling thread, and an empty result means the lock was not obtained. The
 * signal goes out only after the version check, so a holder of the same or a newer version is left
 * running.
 */
#include "agent/takeover.hpp"

#include <cerrno>
#include <csignal>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "agent/process/table.hpp"
#include "core/unique_fd.hpp"
#include "ipc/protocol_skew.hpp"
#include "ipc/records.hpp"
#include "log/log.hpp"

namespace quillfen::agent::takeover {

namespace {

constexpr auto kTarget = "quillfen_agent::takeover";
constexpr auto kAgentName = "quillfen-agent";

using ProbeResult = std::expected<ipc::client::VersionWithPeer, ipc::client::ClientError>;

// Runs the query to completion on a private io_context, so the reference to `result` stays valid
// throughout. Empty means an exception; a failed query comes back as the error inside the result.
std::optional<ProbeResult> probe(const Timings& timings) {
  try {
    asio::io_context io(1);
    std::optional<ProbeResult> result;
    asio::co_spawn(
        io, ipc::client::query_protocol_version_with_peer(timings.probe),
        [&result](std::exception_ptr e, ProbeResult r) {
          if (!e) result = std::move(r);
        });
    io.run();
    return result;
  } catch (...) {
    return std::nullopt;
  }
}

enum class Signalled : std::uint8_t { Sent, Gone, Refused };

// The pidfd pins the process: once it is open, the checks of /proc and the
// signal reach the same process even if the pid is reused meanwhile.
Signalled signal_holder(pid_t pid) {
  const core::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // ESRCH means the process has exited. Other failures, such as a kernel without pidfd_open, count
  // as a refusal.
  if (!fd) return errno == ESRCH ? Signalled::Gone : Signalled::Refused;
  auto info = process::read_process(pid);
  if (!info) return Signalled::Gone;
  if (info->name != kAgentName || info->uid != ::getuid()) return Signalled::Refused;
  if (::syscall(SYS_pidfd_send_signal, fd.get(), SIGTERM, nullptr, 0) != 0) {
    return errno == ESRCH ? Signalled::Gone : Signalled::Refused;
  }
  return Signalled::Sent;
}

// Sleeps after each failed attempt, the last included: the defaults wait up to 20 x 200 ms, about
// 4 s, plus the time of the attempts.
std::optional<core::single_instance::SingleInstanceLock> retry_lock(const Timings& timings) {
  for (int attempt = 0; attempt < timings.lock_attempts; ++attempt) {
    auto lock = core::single_instance::acquire();
    if (lock) return std::move(*lock);
    // Only a held lock is worth waiting for; any other error ends the retries at once.
    if (lock.error().kind != core::single_instance::SingleInstanceError::Kind::AlreadyHeld) {
      QF_WARN(kTarget, "single-instance retry failed during takeover", {{"error", lock.error().to_string()}});
      return std::nullopt;
    }
    std::this_thread::sleep_for(timings.retry_pause);
  }
  QF_WARN(kTarget, "stale agent did not release the lock — giving up the takeover");
  return std::nullopt;
}

}  // namespace

std::optional<core::single_instance::SingleInstanceLock> take_over(const Timings& timings) {
  auto answer = probe(timings);
  // A holder that does not answer, or is not ours, is left alone.
  if (!answer || !*answer) return std::nullopt;
  const auto [version, peer] = **answer;
  if (version >= ipc::PROTOCOL_VERSION) return std::nullopt;

  const ipc::ProtocolSkew skew{ipc::ProtocolSkew::Kind::AgentOlder, version};
  QF_INFO(kTarget, "lock holder speaks an older protocol — taking over", {{"skew", skew.to_string()}});

  switch (signal_holder(peer.pid)) {
    case Signalled::Sent:
      QF_INFO(kTarget, "sent SIGTERM to the stale agent", {{"pid", static_cast<std::int64_t>(peer.pid)}});
      break;
    // The pid has exited, so its lock may be free already; the retries still run.
    case Signalled::Gone:
      QF_INFO(kTarget, "stale agent already gone — trying for its lock");
      break;
    case Signalled::Refused:
      QF_WARN(kTarget, "could not signal the stale agent", {{"pid", static_cast<std::int64_t>(peer.pid)}});
      return std::nullopt;
  }
  return retry_lock(timings);
}

}  // namespace quillfen::agent::takeover

/*
 * Polls the stamp of the agent's executable on a detached thread and turns changes into messages
 * for the run loop. spawn fixes the path and the baseline; watch_loop then sleeps, takes a poll
 * through read_stamp and lets observe update the WatchState and pick the next step. That state is
 * moved into the thread, so it needs no lock.
 */
#include "agent/binary_watch.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <thread>

#include "log/log.hpp"
#include "rt/thread.hpp"

namespace quillfen::agent::binary_watch {

namespace {

constexpr auto kTarget = "quillfen_agent::binary_watch";

}  // namespace

// A new stamp counts only when a later poll finds it unchanged, which holds back a file still
// being written: with baseline A, the polls B, C, C give Continue, Continue, ReportUpdate. Going
// back to A drops the candidate.
Step observe(WatchState& state, const Poll& poll, const Timings& timings) {
  if (std::holds_alternative<Missing>(poll)) {
    state.candidate.reset();
    ++state.misses;
    // With the default of 3, the third miss in a row reports; a failed read in between starts the
    // count again, since it does not show that the file is gone.
    if (state.misses >= timings.removal_misses && state.removal_reporting) return Step::ReportRemoval;
    return Step::Continue;
  }
  state.misses = 0;
  const auto* stamp = std::get_if<ExecutableStamp>(&poll);
  if (!stamp) return Step::Continue;  // a failed read keeps the candidate
  if (*stamp == state.baseline) {
    state.candidate.reset();
    return Step::Continue;
  }
  if (state.candidate == *stamp) return Step::ReportUpdate;
  state.candidate = *stamp;
  return Step::Continue;
}

void acknowledged(WatchState& state) {
  state.candidate.reset();
  state.misses = 0;
}

Poll read_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Only ENOENT counts towards removal; other errors, such as a denied directory, say nothing
    // about the file itself.
    if (errno == ENOENT) return Missing{};
    return ReadFailed{};
  }
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return ReadFailed{};
  return ExecutableStamp{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                         static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

bool reports_removal(const std::filesystem::path& path) {
  for (const auto& part : path) {
    if (part == "AppTranslocation") return false;
  }
  return true;
}

void watch_loop(WatchState state, Sender sender, Timings timings) {
  for (;;) {
    std::this_thread::sleep_for(timings.period);  // resumes after a signal
    switch (observe(state, read_stamp(state.path), timings)) {
      case Step::Continue:
        break;
      case Step::ReportRemoval:
        QF_INFO(kTarget, "own executable is gone — the app was removed; shutting down",
                {{"path", state.path.string()}});
        sender.send(ExecutableRemoved{});
        return;
      case Step::ReportUpdate: {
        auto [reply, answer] = rt::oneshot<std::monostate>();
        if (!sender.send(BinaryUpdate{state.path, std::move(reply)})) return;
        // Blocks without polling until the run loop answers, so one update is never reported twice
        // at the same time.
        if (!answer.blocking_recv()) return;  // the run loop dropped it unanswered
        acknowledged(state);
        break;
      }
    }
  }
}

void spawn(Sender sender, Timings timings, const std::filesystem::path& exe_link) {
  std::error_code ec;
  // Resolved once, up front: on Linux the link follows the running image, not the path, so later
  // reads would not lead to a replacement file.
  auto path = std::filesystem::read_symlink(exe_link, ec);
  if (ec || path.empty()) {
    QF_WARN(kTarget, "could not resolve own executable — binary-update watch disabled");
    return;
  }
  auto baseline = read_stamp(path);
  const auto* stamp = std::get_if<ExecutableStamp>(&baseline);
  if (!stamp) {
    QF_WARN(kTarget, "could not stat own executable — binary-update watch disabled", {{"path", path.string()}});
    return;
  }
  WatchState state{path, *stamp, std::nullopt, 0, reports_removal(path)};
  auto thread = rt::spawn_thread("quillfen-binary-watch",
                                 [state = std::move(state), sender = std::move(sender), timings]() mutable {
                                   watch_loop(std::move(state), std::move(sender), timings);
                                 });
  if (!thread) {
    QF_WARN(kTarget, "could not spawn the binary-update watch thread", {{"error", thread.error().message()}});
    return;
  }
  thread->detach();
}

}  // namespace quillfen::agent::binary_watch

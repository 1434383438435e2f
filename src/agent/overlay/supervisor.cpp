/*
 * Runs a loop on one thread that probes the role and acts on the answer. While somebody holds the
 * role it only reports and polls; once the role is free it starts the overlay, blocks until that
 * child ends, then waits out a back-off before probing again. The run token ties the two halves
 * together: it is handed to the child as QUILLFEN_RUN and compared with the run in the claim to
 * tell this run's overlay from an older one. The observer runs inside the loop, so a slow observer
 * delays the next probe.
 */
#include "agent/overlay/supervisor.hpp"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "agent/process/spawn.hpp"
#include "agent/process/status.hpp"
#include "core/io_error.hpp"
#include "core/overloaded.hpp"
#include "core/unique_fd.hpp"
#include "log/log.hpp"
#include "rt/sleep.hpp"
#include "rt/thread.hpp"

namespace quillfen::agent::overlay {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using rt::sleep_for;

// stat follows symbolic links, so a link to a regular file counts, while a directory or a dangling
// link does not.
bool regular_file_at(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Waits for the overlay to end (or stop): its status, or the wait's error.
std::expected<int, core::IoError> wait_child(pid_t pid, std::stop_token stop) {
  core::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  core::UniqueFd stop_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  {
    // Poll cannot watch a stop_token, so the callback turns the request into a readable eventfd.
    // The inner scope matters: destroying the callback waits for one still running on another
    // thread, so it cannot write to stop_fd after the descriptor is closed below.
    std::stop_callback wake(stop, [fd = stop_fd.get()] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    });
    while (pidfd && !stop.stop_requested()) {
      pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {stop_fd.get(), POLLIN, 0}};
      // An interrupted poll leaves revents at zero, so the loop tests the stop request and polls
      // again.
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
    }
  }
  // The child has not been waited for yet, so its pid still belongs to it. The waitpid below then
  // collects the killed child too, leaving no zombie.
  if (stop.stop_requested()) ::kill(pid, SIGKILL);
  pidfd.reset();
  stop_fd.reset();
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(core::IoError::from_errno(errno));
  return status;
}

}  // namespace

// The visitor needs a lambda for each alternative, so a new event type does not compile until it
// gets its text here.
std::string to_string(const SupervisorEvent& event) {
  return std::visit(
      core::Overloaded{
          [](const event::Role& e) { return "role " + to_string(e.state); },
          [](const event::HeldByFinishedRun& e) { return "role held by a finished run: " + to_string(e.claim); },
          [](const event::NeverIdentified&) { return std::string("role held by a tenant that never identified itself"); },
          [](const event::Started& e) { return fmt::format("helper started, pid {}", e.pid); },
          [](const event::Exited& e) {
            return fmt::format("helper exited {} after {}", process::wait_status_text(e.status),
                               process::duration_text(e.run_time));
          },
          [](const event::StartFailed& e) { return fmt::format("helper could not be started: {}", e.error); },
          [](const event::Waiting& e) {
            return fmt::format("waiting {} before the next attempt", process::duration_text(e.delay));
          },
      },
      event);
}

std::vector<fs::path> overlay_candidates(const std::optional<fs::path>& own_exe, const char* path_variable) {
  std::vector<fs::path> out;
  if (!own_exe) return out;
  // The sibling path is added without checking that it exists, whereas a PATH entry must hold a
  // regular file. The list therefore has at most two entries, the sibling first.
  if (own_exe->has_parent_path()) out.push_back(own_exe->parent_path() / kOverlayName);
  if (path_variable) {
    std::string_view list = path_variable;
    for (;;) {
      auto colon = list.find(':');
      std::string_view dir = list.substr(0, colon);
      // With PATH "/a::/b" the loop tries "/a", then "." for the empty middle entry, then "/b",
      // and stops at the first hit.
      fs::path candidate = (dir.empty() ? fs::path(".") : fs::path(dir)) / kOverlayName;
      if (regular_file_at(candidate)) {
        out.push_back(std::move(candidate));
        break;
      }
      if (colon == std::string_view::npos) break;
      list.remove_prefix(colon + 1);
    }
  }
  return out;
}

std::vector<fs::path> overlay_candidates() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return overlay_candidates(ec ? std::nullopt : std::optional<fs::path>(exe), std::getenv("PATH"));
}

void supervise(SupervisorSettings settings, std::stop_token stop) {
  auto& t = settings.timings;
  auto report = [&](const SupervisorEvent& e) {
    if (settings.observer) settings.observer(e);
  };
  // When the current unbroken hold was first noted. Only a free role clears it, so time spent
  // under this run's own claim also counts towards the grace period if the claim later becomes
  // unreadable.
  std::optional<Clock::time_point> held_since;
  auto backoff = t.backoff;
  auto probe_pause = t.probe_error_pause;
  const std::string run_text = fmt::format("{}", settings.run_token);

  while (!stop.stop_requested()) {
    auto probe = probe_role(settings.lock_path, settings.claim_path);
    if (!probe) {
      QF_WARN(kTarget, "could not read the Actions Ring overlay role", {{"error", probe.error().to_string()}});
      sleep_for(probe_pause, stop);
      // With the default timings the pauses run 2, 4, 8, 16, 32 and then 60 seconds; one
      // successful probe starts the series again.
      probe_pause = std::min(probe_pause * 2, t.probe_error_max);
      continue;
    }
    probe_pause = t.probe_error_pause;
    const RoleState& state = *probe;
    // Reading claim without a check relies on probe_role setting it whenever the kind is HeldBy.
    if (state.kind == RoleState::Kind::HeldBy && state.claim->run == settings.run_token) {
      if (!held_since) held_since = Clock::now();
      report(event::Role{state});
      sleep_for(t.poll_interval, stop);
      continue;
    }
    if (state.kind == RoleState::Kind::HeldBy) {
      report(event::HeldByFinishedRun{*state.claim});
      sleep_for(t.poll_interval, stop);
      continue;
    }
    if (state.kind == RoleState::Kind::HeldUnidentified) {
      auto now = Clock::now();
      auto held_for = held_since ? now - *held_since : Clock::duration::zero();
      if (!held_since) held_since = now;
      // The first sighting has held_for zero and is reported as a plain role state. With the
      // defaults, NeverIdentified starts after 15 seconds, about 30 polls, and then repeats on
      // every poll, so the observer has to cope with repeats.
      if (held_for < t.unidentified_grace) {
        report(event::Role{state});
      } else {
        report(event::NeverIdentified{});
      }
      sleep_for(t.poll_interval, stop);
      continue;
    }

    // Free: start the overlay.
    held_since.reset();
    const auto t0 = Clock::now();
    auto pid = process::spawn_inheriting(settings.executable.string(), {settings.executable.string()},
                                         {{"QUILLFEN_RUN", run_text}});
    if (!pid) {
      report(event::StartFailed{core::IoError::from_errno(pid.error().value()).to_string()});
    } else {
      report(event::Started{*pid});
      auto status = wait_child(*pid, stop);
      // Checked before reporting, so an overlay killed because of the stop request is not
      // announced as an exit.
      if (stop.stop_requested()) break;
      if (status) {
        report(event::Exited{*status, Clock::now() - t0});
      } else {
        report(event::StartFailed{status.error().to_string()});
      }
    }
    // A run of at least stable_after resets the delay; a shorter one, or a failed start, doubles
    // it before it is used. With the defaults, quick failures wait 4, 8, 16, 32 and then 60
    // seconds, and a 30 second run brings the wait back to 2.
    if (Clock::now() - t0 >= t.stable_after) {
      backoff = t.reset_backoff;
    } else {
      backoff = std::min(backoff * 2, t.max_backoff);
    }
    report(event::Waiting{backoff});
    sleep_for(backoff, stop);
  }
}

std::expected<void, std::error_code> spawn_supervisor(SupervisorSettings settings) {
  // The settings move into the thread because it is detached and outlives this call. No stop token
  // is passed, and a default one never reports a stop, so the loop lasts as long as the process.
  auto thread = rt::spawn_thread("quillfen-overlay-supervisor",
                                 [settings = std::move(settings)]() mutable { supervise(std::move(settings)); });
  if (!thread) return std::unexpected(thread.error());
  thread->detach();
  return {};
}

}  // namespace quillfen::agent::overlay

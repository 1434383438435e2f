// Watches the agent's own executable. An update (a new stamp, stable for a
// whole period) is reported to the run loop so it can replace itself; a file
// missing for three polls in a row is reported as the app's removal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <variant>

#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"

namespace quillfen::agent::binary_watch {

// What is compared between polls: size and modification time only, so a
// replacement by rename and an in-place rewrite look the same.
struct ExecutableStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::uint32_t mtime_nsec = 0;
  bool operator==(const ExecutableStamp&) const = default;
};

// The run loop answers `reply` when the agent goes on with the current image.
struct BinaryUpdate {
  std::filesystem::path path;
  rt::OneshotSender<std::monostate> reply;
};
struct ExecutableRemoved {};

using Message = std::variant<BinaryUpdate, ExecutableRemoved>;
using Sender = rt::UnboundedSender<Message>;

struct Timings {
  std::chrono::milliseconds period = std::chrono::seconds(10);
  std::uint32_t removal_misses = 3;
};

// The result of one status read.
struct Missing {};
struct ReadFailed {};
using Poll = std::variant<ExecutableStamp, Missing, ReadFailed>;

struct WatchState {
  std::filesystem::path path;
  ExecutableStamp baseline;
  std::optional<ExecutableStamp> candidate;
  std::uint32_t misses = 0;
  bool removal_reporting = true;
};

enum class Step : std::uint8_t { Continue, ReportUpdate, ReportRemoval };

// One poll's bookkeeping, without the clock or the channel.
Step observe(WatchState& state, const Poll& poll, const Timings& timings = {});

// After an acknowledged update the candidate is forgotten; the baseline stays,
// so a file still differing from it is reported again.
void acknowledged(WatchState& state);

// Reads the status at `path`, following symbolic links.
Poll read_stamp(const std::filesystem::path& path);

// False when a component of the path is exactly "AppTranslocation".
bool reports_removal(const std::filesystem::path& path);

// The thread's body; returns when the watch ends.
void watch_loop(WatchState state, Sender sender, Timings timings = {});

// Resolves `exe_link` (the process's own executable link), takes the
// baseline and starts the detached thread "quillfen-binary-watch". Every
// failure is a WARN and leaves the agent running without the watch.
void spawn(Sender sender, Timings timings = {}, const std::filesystem::path& exe_link = "/proc/self/exe");

}  // namespace quillfen::agent::binary_watch

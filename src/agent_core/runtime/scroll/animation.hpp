// The smooth-scroll worker's state as pure logic: one eased animation per
// input source, merged when inputs overlap, stepped in frames. Time comes
// in as `now`; output comes back as line deltas for the caller to emit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent_core/runtime/scroll.hpp"

namespace quillfen::agent_core::runtime::scroll {

struct Vec2 {
  double x = 0;
  double y = 0;
  friend bool operator==(const Vec2&, const Vec2&) = default;
};

struct ScrollAnimation {
  Vec2 position;       // emitted so far
  Vec2 segment_start;  // where the current easing segment begins
  Vec2 target;         // where it ends
  Clock::time_point started_at;
  Clock::time_point next_frame;
};

struct StepResult {
  Vec2 delta;
  bool finished = false;
};

// The smoothstep point of the segment at `now`.
Vec2 eased_point(const ScrollAnimation& a, Clock::time_point now, const ScrollTimings& timings);
// Moves the animation to `now` and schedules its next frame.
StepResult step(ScrollAnimation& a, Clock::time_point now, const ScrollTimings& timings);

struct SourceHash {
  std::size_t operator()(const button::PressSource& s) const noexcept { return s.hash(); }
};

class ScrollState {
 public:
  ScrollState(std::uint64_t epoch, bool smooth, ScrollTimings timings = {})
      : epoch_(epoch), smooth_(smooth), timings_(timings) {}

  // The epoch and smooth bit read after a wait: a new epoch resets and
  // forgets the forgotten sessions; a flipped smooth bit resets.
  void observe(std::uint64_t epoch, bool smooth);
  // A control-channel forget: counts only for the epoch it was sent at.
  void forget_session(const ForgetSessionControl& forget);
  void forget_source(const button::PressSource& source) { animations_.erase(source); }
  void reset() { animations_.clear(); }

  void input(const ScrollInput& in, std::vector<Vec2>& out);
  // Steps every animation due at `now`.
  void tick(Clock::time_point now, std::vector<Vec2>& out);

  // The earliest frame due; none while nothing animates.
  std::optional<Clock::time_point> next_frame() const;
  std::size_t animations() const noexcept { return animations_.size(); }
  std::uint64_t epoch() const noexcept { return epoch_; }

 private:
  void merge(const button::PressSource& source, Clock::time_point t, Vec2 d, std::vector<Vec2>& out);

  std::uint64_t epoch_;
  bool smooth_;
  ScrollTimings timings_;
  std::unordered_map<button::PressSource, ScrollAnimation, SourceHash> animations_;
  std::unordered_map<std::string, std::uint64_t> forgotten_;
};

}  // namespace quillfen::agent_core::runtime::scroll

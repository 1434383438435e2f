/*
 * Eases wheel input into a run of small deltas, with one animation per source. An input that
 * passes the epoch and forgotten-session checks is either put out at once or merged into its
 * source's animation, which ticks then advance. Each animation tracks what it has emitted, so late
 * frames and new targets lose no distance.
 */
#include "agent_core/runtime/scroll/animation.hpp"

#include <algorithm>
#include <chrono>

namespace quillfen::agent_core::runtime::scroll {

using button::PressSource;

// Before the start the point stays at segment_start. With a 100 ms segment from 0 to 4, 25 ms
// gives e = 0.15625 and the point 0.625; 50 ms gives 2.
Vec2 eased_point(const ScrollAnimation& a, Clock::time_point now, const ScrollTimings& timings) {
  double u = 0;
  if (now > a.started_at) {
    u = std::chrono::duration<double>(now - a.started_at).count() /
        std::chrono::duration<double>(timings.duration).count();
  }
  if (u >= 1) return a.target;  // exactly, not start + (target - start)
  const double e = u * u * (3 - 2 * u);
  return {a.segment_start.x + e * (a.target.x - a.segment_start.x),
          a.segment_start.y + e * (a.target.y - a.segment_start.y)};
}

StepResult step(ScrollAnimation& a, Clock::time_point now, const ScrollTimings& timings) {
  const Vec2 p = eased_point(a, now, timings);
  StepResult r{{p.x - a.position.x, p.y - a.position.y}, false};
  a.position = p;
  const auto end = a.started_at + timings.duration;
  if (now >= end) {
    r.finished = true;
    return r;
  }
  while (a.next_frame <= now) a.next_frame += timings.frame;
  // The loop skips missed frames, so the frame time must be above zero. With 8 ms frames, a step
  // at 97 ms gives 104, cut to 100 so that the last step falls on the end.
  a.next_frame = std::min(a.next_frame, end);
  return r;
}

void ScrollState::observe(std::uint64_t epoch, bool smooth) {
  if (epoch != epoch_) {
    epoch_ = epoch;
    forgotten_.clear();
    reset();
  } else if (smooth != smooth_) {
    reset();
  }
  smooth_ = smooth;
}

void ScrollState::forget_session(const ForgetSessionControl& forget) {
  if (forget.epoch != epoch_ || !forget.key) return;
  auto& highest = forgotten_[*forget.key];
  // A late forget of an older session must not lower the mark: 5, then 3, stays 5.
  highest = std::max(highest, forget.session_epoch);
  animations_.erase(PressSource::session(forget.key, forget.session_epoch));
}

void ScrollState::input(const ScrollInput& in, std::vector<Vec2>& out) {
  if (in.epoch != epoch_) return;
  // Input queued before a forget may be handled after it. With a mark of 5, sessions 4 and 5 are
  // dropped and 6 passes.
  if (const auto* s = in.source.as_session(); s && s->key) {
    if (auto it = forgotten_.find(*s->key); it != forgotten_.end() && it->second >= s->session_epoch) return;
  }
  if (in.timing.kind == ScrollTiming::Kind::Immediate) {
    // The rest of a running animation is dropped, not emitted.
    animations_.erase(in.source);
    out.push_back({in.dx, in.dy});
    return;
  }
  if (!smooth_) return;
  merge(in.source, in.timing.at, {in.dx, in.dy}, out);
}

void ScrollState::merge(const PressSource& source, Clock::time_point t, Vec2 d, std::vector<Vec2>& out) {
  auto it = animations_.find(source);
  // The old animation ended before this input, so its remainder goes out first and the input
  // starts afresh.
  if (it != animations_.end() && t >= it->second.started_at + timings_.duration) {
    out.push_back(step(it->second, t, timings_).delta);
    animations_.erase(it);
    it = animations_.end();
  }
  if (it == animations_.end()) {
    animations_.emplace(source, ScrollAnimation{{}, {}, d, t, t + timings_.frame});
    return;
  }
  // On overlap, easing restarts from the current point: at 0.5 on the way to 1, a further 1 gives
  // a segment from 0.5 to 2.
  ScrollAnimation& a = it->second;
  const Vec2 p = eased_point(a, t, timings_);
  out.push_back({p.x - a.position.x, p.y - a.position.y});
  a.position = p;
  a.target = {a.target.x + d.x, a.target.y + d.y};
  // An opposite input took back exactly what was left.
  if (a.target == p) {
    animations_.erase(it);
    return;
  }
  a.segment_start = p;
  a.started_at = t;
  a.next_frame = t + timings_.frame;
}

void ScrollState::tick(Clock::time_point now, std::vector<Vec2>& out) {
  for (auto it = animations_.begin(); it != animations_.end();) {
    if (it->second.next_frame > now) {
      ++it;
      continue;
    }
    StepResult r = step(it->second, now, timings_);
    out.push_back(r.delta);
    it = r.finished ? animations_.erase(it) : std::next(it);
  }
}

std::optional<Clock::time_point> ScrollState::next_frame() const {
  std::optional<Clock::time_point> earliest;
  for (const auto& [source, a] : animations_) {
    if (!earliest || a.next_frame < *earliest) earliest = a.next_frame;
  }
  return earliest;
}

}  // namespace quillfen::agent_core::runtime::scroll

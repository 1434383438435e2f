// What an input's producer knew about the pointer when the input arrived, and
// the verdict of checking it again before an action runs, so that an action
// meant for one window is not delivered to another.
#pragma once

#include <cstdint>

#include "hook/linux/pointer.hpp"

namespace quillfen::agent_core::runtime {

enum class CaptureMode : std::uint32_t {
  Captured = 0,
  CapturedNavigation = 1,
  NavigationUnavailable = 2,
  Unchecked = 3,
};

struct CapturedTarget {
  CaptureMode mode = CaptureMode::Unchecked;
  std::uint32_t navigation_pid = 0;  // CapturedNavigation and NavigationUnavailable
  quillfen::hook::linux::pointer::PointerTarget target;

  static CapturedTarget unchecked() noexcept { return {}; }
  static CapturedTarget captured(const quillfen::hook::linux::pointer::PointerTarget& t) noexcept {
    return {CaptureMode::Captured, 0, t};
  }
  friend bool operator==(const CapturedTarget&, const CapturedTarget&) = default;
};

struct TargetVerdict {
  enum class Kind : std::uint8_t { Proceed = 0, NavigationUnavailable = 1, Rejected = 2 };
  Kind kind = Kind::Proceed;
  std::uint32_t navigation_pid = 0;  // NavigationUnavailable only

  static TargetVerdict proceed() noexcept { return {}; }
  static TargetVerdict rejected() noexcept { return {Kind::Rejected, 0}; }
  static TargetVerdict navigation_unavailable(std::uint32_t pid) noexcept {
    return {Kind::NavigationUnavailable, pid};
  }
  friend bool operator==(const TargetVerdict&, const TargetVerdict&) = default;
};

}  // namespace quillfen::agent_core::runtime

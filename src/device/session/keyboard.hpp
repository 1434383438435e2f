// Keyboard key capture: diverts the keys one keyboard's bindings name and
// reports their presses and releases with the key values of the key table,
// for as long as the capture session runs.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "device/session/capture.hpp"
#include "device/session/capture_plan.hpp"
#include "device/session/restore.hpp"
#include "rt/watch.hpp"

namespace quillfen::device::session::keyboard {

inline constexpr std::string_view kTarget = "quillfen_device::session::keyboard";

// Host-switch and other keys this session never diverts.
inline constexpr std::array<ControlId, 5> kReservedControls{0x00D1, 0x00D2, 0x00D3, 0x0050, 0x0051};

// A press (tag 1) or release (tag 4) carrying the key value in bits 16-47.
constexpr gesture::accum::CaptureInput key_event(gesture::accum::CaptureTag tag, std::uint32_t key) noexcept {
  return gesture::accum::CaptureInput{static_cast<std::uint64_t>(tag) | std::uint64_t{key} << 16};
}

using KeyboardFailure = restore::RestoredAfter<CaptureError>;

// Later key tables for a running session. Each is applied by difference:
// the keys it adds are diverted, those it drops given back, and a key both
// tables hold is not written at all.
using KeyTableUpdates = std::optional<rt::WatchReceiver<KeyboardKeyTable>>;

// Resolves, opens and arms the keyboard, then runs the capture session.
asio::awaitable<std::expected<std::optional<capture_restore::PendingRestore>, KeyboardFailure>> run_capture(
    core::hid::route::DeviceRoute route, KeyboardKeyTable keys, SessionLinks links, KeyTableUpdates updates = {});

}  // namespace quillfen::device::session::keyboard

// The gesture capture session: the capture loop over what arming diverted,
// with the gesture accumulator as the channel's listener.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "device/session/capture.hpp"
#include "device/session/gesture/arm.hpp"

namespace quillfen::device::session::gesture {

inline constexpr std::string_view kTarget = "quillfen_device::session::gesture";

asio::awaitable<std::optional<capture_restore::PendingRestore>> run_capture(ArmedCapture armed, SessionLinks links);

}  // namespace quillfen::device::session::gesture

// The accessibility grant's handler: installs the OS input hook on a grant
// (when mouse capture is on), removes it on a revocation, and publishes the
// outcome to the capture plan and the snapshot.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "agent/startup/startup.hpp"
#include "hook/linux/hook.hpp"

namespace quillfen::agent::lifecycle {

inline constexpr std::string_view kTarget = "quillfen_agent::lifecycle";

asio::awaitable<void> on_accessibility(bool granted, std::optional<hook::linux::HookHandle>& hook,
                                       startup::StartupRecord& record, bool capture_mouse_events,
                                       const hook::linux::HookOptions& options = {});

}  // namespace quillfen::agent::lifecycle

// The agent's life between its preparations and its end: the autostart
// unit, start-up, the signal streams, the overlay supervisor, then the run
// loop for good.
#pragma once

#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "agent/binary_watch.hpp"
#include "agent/lifecycle/transition.hpp"
#include "agent/startup/startup.hpp"
#include "core/config/config.hpp"
#include "hook/linux/hook.hpp"
#include "rt/runtime.hpp"

namespace quillfen::agent::lifecycle {

struct LifecycleSettings {
  // False when the defaults stand in for an unreadable config.toml: the
  // unit is then left as it is rather than following a default the user
  // never chose.
  bool config_loaded = true;
  std::vector<std::string> own_args;
  transition::ShutdownTimings shutdown;
  startup::ThreadGate gate = startup::allow_all;
  hook::linux::HookOptions hook_options;
};

// Returns only when start-up gives nothing; a shutdown or a replacement ends
// the process inside the run loop.
asio::awaitable<void> run(core::config::Config config, rt::MpscReceiver<binary_watch::Message> binary_updates,
                          rt::Runtime& runtime, LifecycleSettings settings);

}  // namespace quillfen::agent::lifecycle

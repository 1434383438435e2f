// The run loop: from the end of start-up until the process exits, reacts to
// shutdown signals, binary updates, replacement drains, state changes and
// Actions Ring triggers, one event at a time.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include "agent/binary_watch.hpp"
#include "agent/lifecycle/transition.hpp"
#include "agent/startup/startup.hpp"
#include "hook/linux/hook.hpp"

namespace quillfen::agent::lifecycle {

struct RunLoopInputs {
  startup::StartupRecord record;
  std::unique_ptr<asio::signal_set> term;
  std::unique_ptr<asio::signal_set> interrupt;
  rt::MpscReceiver<binary_watch::Message> binary_updates;
  bool capture_mouse_events = true;
  // The process's own arguments after its program name, for a replacement.
  std::vector<std::string> own_args;
  transition::ShutdownTimings shutdown;
  startup::ThreadGate gate = startup::allow_all;
  hook::linux::HookOptions hook_options;
};

// Never returns: it ends the process or replaces its image.
asio::awaitable<void> run_loop(RunLoopInputs inputs);

}  // namespace quillfen::agent::lifecycle

// The agent process, for `main` and for a test build with short timings.
#pragma once

#include "agent/binary_watch.hpp"
#include "agent/lifecycle/transition.hpp"
#include "agent/startup/startup.hpp"
#include "agent/takeover.hpp"
#include "hook/linux/hook.hpp"

namespace quillfen::agent {

struct MainTimings {
  takeover::Timings takeover{};
  binary_watch::Timings binary_watch{};
  lifecycle::transition::ShutdownTimings shutdown{};
};

// What a test build may change beyond the timings; the shipped agent keeps
// the defaults.
struct MainSeams {
  startup::ThreadGate gate = startup::allow_all;
  hook::linux::HookOptions hook_options{};
};

// Never returns: every exit flushes and calls _exit(0).
[[noreturn]] void agent_main(int argc, char** argv, const MainTimings& timings, MainSeams seams = {});

}  // namespace quillfen::agent

// The agent process, for `main` and for a test build with short timings.
#pragma once

#include "agent/binary_watch.hpp"
#include "agent/takeover.hpp"

namespace quillfen::agent {

struct MainTimings {
  takeover::Timings takeover{};
  binary_watch::Timings binary_watch{};
};

// Never returns: every exit flushes and calls _exit(0).
[[noreturn]] void agent_main(int argc, char** argv, const MainTimings& timings);

}  // namespace quillfen::agent

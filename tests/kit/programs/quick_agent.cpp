// The agent with short timings, for tests that wait on its watches: it is
// the same library as quillfen-agent, which has no switch for them.
#include <chrono>

#include "agent/agent_main.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  quillfen::agent::MainTimings timings;
  timings.binary_watch.period = 50ms;
  timings.takeover.retry_pause = 50ms;
  quillfen::agent::agent_main(argc, argv, timings);
}

// The agent with short timings, for tests that wait on its watches: it is
// the same library as quillfen-agent, which has no switch for them. A
// thread named in QUILLFEN_TEST_REFUSE_THREAD is refused its start, as the
// OS would refuse it.
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "agent/agent_main.hpp"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  quillfen::agent::MainTimings timings;
  timings.binary_watch.period = 50ms;
  timings.takeover.retry_pause = 50ms;
  quillfen::agent::MainSeams seams;
  if (const char* refused = std::getenv("QUILLFEN_TEST_REFUSE_THREAD")) {
    seams.gate = [name = std::string(refused)](std::string_view thread) -> std::error_code {
      if (thread == name) return {EAGAIN, std::generic_category()};
      return {};
    };
  }
  quillfen::agent::agent_main(argc, argv, timings, std::move(seams));
}

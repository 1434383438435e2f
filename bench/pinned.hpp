// Runs a benchmark's threads on one CPU, where a ratio to a bare baseline
// holds steady on a shared machine.
#pragma once

#include <sched.h>

namespace quillfen::bench {

// Pins the calling thread, and so every thread it starts, to the CPU it is
// on; the old affinity comes back at the end of the scope.
class PinnedToOneCpu {
 public:
  PinnedToOneCpu() {
    CPU_ZERO(&old_);
    ::sched_getaffinity(0, sizeof old_, &old_);
    cpu_set_t one;
    CPU_ZERO(&one);
    const int cpu = ::sched_getcpu();
    CPU_SET(cpu < 0 ? 0 : cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~PinnedToOneCpu() { ::sched_setaffinity(0, sizeof old_, &old_); }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;

 private:
  cpu_set_t old_;
};

}  // namespace quillfen::bench

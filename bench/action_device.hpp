// The action device's place in the benchmark process: decided once, on the
// null device. A benchmark that reads what an action emits points this
// descriptor at a pipe for its run (dup2) and back afterwards.
#pragma once

#include <fcntl.h>

#include "inject/linux/device.hpp"

namespace quillfen::bench {

inline int action_device_fd() {
  static int fd = [] {
    int f = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    quillfen::inject::linux::use_action_device_fd_for_test(f);
    return f;
  }();
  return fd;
}

}  // namespace quillfen::bench

/*
 * Puts a pipe in place of the injector's action device and turns the records written to it back
 * into batches. The first call to any of the three public functions creates the pipe and installs
 * its write end, so it must come before the action device is settled, or the constructor throws.
 * Records gather in one process-wide list until a SYN_REPORT closes the batch, so a batch split
 * over two reads is returned whole by a later call.
 */
#include "inject/support.hpp"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <unistd.h>

#include <gtest/gtest.h>

#include "inject/linux/device.hpp"

namespace quillfen::inject::testing {

namespace {

struct EventPipe {
  int read = -1;
  std::vector<Ev> pending;  // records of a batch still incomplete

  EventPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
    ::fcntl(fds[1], F_SETFL, 0);  // the writer blocks, like the device does
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    read = fds[0];
    if (!linux::use_action_device_fd_for_test(fds[1])) throw std::runtime_error("the action device was already decided");
  }

  // Reads what is there; true when something came.
  bool pump(Batches& out) {
    input_event records[64];
    bool got_any = false;
    for (;;) {
      ssize_t n = ::read(read, records, sizeof records);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got_any = true;
      EXPECT_EQ(n % static_cast<ssize_t>(sizeof(input_event)), 0) << "a partial record";
      for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(input_event)); ++i) {
        const auto& r = records[i];
        EXPECT_EQ(r.input_event_sec, 0);
        EXPECT_EQ(r.input_event_usec, 0);
        pending.push_back({r.type, r.code, r.value});
        if (r.type == EV_SYN && r.code == SYN_REPORT) out.push_back(std::exchange(pending, {}));
      }
    }
    return got_any;
  }
};

EventPipe& pipe() {
  // Never deleted, so the pipe outlives every test and static destructor.
  static EventPipe* p = new EventPipe;
  return *p;
}

}  // namespace

static_assert(sizeof(input_event) == 24);

void use_event_pipe() { (void)pipe(); }

Batches take_batches() {
  Batches out;
  pipe().pump(out);
  return out;
}

Batches wait_batches(std::size_t count, std::chrono::milliseconds limit) {
  auto& p = pipe();
  Batches out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out.size() < count) {
    // The count is checked again after each successful read. The result can hold more batches than
    // asked for, or fewer once the deadline passes.
    if (p.pump(out)) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fd{p.read, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(left.count()));
  }
  return out;
}

}  // namespace quillfen::inject::testing

// The logind listener: mirrors PrepareForSleep into the device I/O gate
// (true closes it, false opens it) on its own plain thread, reconnecting for
// ever with a doubling delay. After each subscription it reads logind's
// PreparingForSleep, so a connection lost between a sleep and its resume
// cannot leave device I/O suspended; it accepts the signal only from the
// current owner of org.freedesktop.login1.
#pragma once

#include <chrono>
#include <stop_token>

#include "hid/device_io.hpp"

namespace quillfen::agent::resume_linux {

inline constexpr const char* kTarget = "quillfen_agent::resume_linux";

struct Timings {
  std::chrono::milliseconds first_retry = std::chrono::seconds(2);
  std::chrono::milliseconds retry_cap = std::chrono::seconds(60);
  std::chrono::milliseconds pause_after_end = std::chrono::seconds(2);
};

// Starts the detached thread "quillfen-linux-resume" with a clone of the
// gate's writer; WARN when it cannot (the clock-gap check still finds
// resumes). Main calls this once, after building the runtime.
void spawn_listener(const hid::device_io::DeviceIoGateWriter& gate, const Timings& timings = {});

// The thread body. Returns only when `stop` is requested (tests); the agent
// never requests it.
void run_listener(hid::device_io::DeviceIoGateWriter gate, const Timings& timings, std::stop_token stop = {});

}  // namespace quillfen::agent::resume_linux

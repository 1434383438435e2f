// The action device of the injector tests: a pipe takes the uinput device's
// place, so every emitted batch can be read back as 24-byte input_event
// records.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <vector>

#include <linux/input.h>

namespace quillfen::inject::testing {

using namespace std::chrono_literals;

struct Ev {
  std::uint16_t type;
  std::uint16_t code;
  std::int32_t value;
  friend bool operator==(const Ev&, const Ev&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Ev& e) {
    return os << "{" << e.type << "," << e.code << "," << e.value << "}";
  }
};

inline Ev key(std::uint16_t code, std::int32_t value) { return {EV_KEY, code, value}; }
inline Ev rel(std::uint16_t code, std::int32_t value) { return {EV_REL, code, value}; }
inline const Ev syn{EV_SYN, SYN_REPORT, 0};

using Batch = std::vector<Ev>;
using Batches = std::vector<Batch>;

// The two batches of a key tap: the codes pressed in order, released in
// reverse.
inline Batches tap(const std::vector<std::uint16_t>& codes) {
  Batch press, release;
  for (auto c : codes) press.push_back(key(c, 1));
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) release.push_back(key(*it, 0));
  press.push_back(syn);
  release.push_back(syn);
  return {press, release};
}

// Installs the pipe as the process's action device on first use. Call it
// before anything emits.
void use_event_pipe();

// The batches written so far and not yet read (each ends with its report).
Batches take_batches();

// Waits until `count` batches have arrived (bounded) and returns them.
Batches wait_batches(std::size_t count, std::chrono::milliseconds limit = 20s);

}  // namespace quillfen::inject::testing

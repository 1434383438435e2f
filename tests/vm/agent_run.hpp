// What the tests of the shipped agent share: its log as the test reads it,
// the snapshot's view of one receiver slot, and the reports the agent sent
// to a slot.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kit/agent_socket.hpp"
#include "kit/child.hpp"
#include "kit/emulator/emulator.hpp"
#include "vm/fake_input.hpp"
#include "vm/uhid_port.hpp"

namespace quillfen::testkit {

// The checks every test of the shipped agent starts with; a reason means skip.
inline std::optional<std::string> vm_unfit() {
  const char* agent_bin = std::getenv("QUILLFEN_VM_AGENT");
  if (!agent_bin) return "QUILLFEN_VM_AGENT not set (tests/vm/run sets it)";
  if (::access(agent_bin, X_OK) != 0) return std::string(agent_bin) + " cannot be run";
  if (!has_uinput()) return std::string("no uinput");
  return std::nullopt;
}

// Lines of `level` ("WARN", "INFO", ...) holding `message`, from `from` on.
inline std::size_t count_lines(const std::string& text, std::size_t from, std::string_view level,
                               std::string_view message) {
  std::size_t n = 0;
  std::size_t at = from;
  while ((at = text.find(message, at)) != std::string::npos) {
    const auto begin = text.rfind('\n', at);
    const auto line_start = begin == std::string::npos ? 0 : begin + 1;
    if (text.substr(line_start, at - line_start).find(level) != std::string::npos) ++n;
    at += message.size();
  }
  return n;
}

// The level stands right-aligned after the time stamp: "...Z  WARN target: ...".
inline constexpr std::string_view kWarnLine = " WARN ";

// Every WARN line from `from` on, whatever it says.
inline std::size_t warn_lines(const std::string& text, std::size_t from) {
  std::size_t n = 0;
  for (auto at = text.find(kWarnLine, from); at != std::string::npos; at = text.find(kWarnLine, at + 1)) ++n;
  return n;
}

// The last part of the agent's standard error, for a failure message.
inline std::string log_tail(const kit::Process& agent) {
  const auto& err = agent.err();
  constexpr std::size_t kTail = 24000;
  return "\n--- agent log (tail) ---\n" + (err.size() > kTail ? err.substr(err.size() - kTail) : err);
}

// Until the agent's snapshot lists the device of `slot` on the receiver with
// `product_id` as `online`.
inline bool slot_listed(std::uint16_t product_id, std::uint8_t slot, bool online, std::chrono::milliseconds limit) {
  return kit::wait_agent_snapshot(
             [&](const ipc::AgentSnapshot& s) {
               return std::ranges::any_of(s.receivers, [&](const auto& r) {
                 return r.product_id == product_id && std::ranges::any_of(r.devices, [&](const auto& d) {
                          return d.slot == slot && d.online == online;
                        });
               });
             },
             limit)
      .has_value();
}

// Reports the agent wrote to `slot` through `port` since `mark` (a count of
// the port's received reports taken earlier).
inline std::size_t slot_requests_since(const UhidPort& port, std::uint8_t slot, std::size_t mark) {
  const auto all = port.received();
  return static_cast<std::size_t>(
      std::count_if(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())), all.end(),
                    [slot](const kit::emulator::Report& r) { return r.size() > 1 && r[1] == slot; }));
}

// The same reports, each as its first bytes in hex, for a failure message.
inline std::string slot_requests_text(const UhidPort& port, std::uint8_t slot, std::size_t mark) {
  const auto all = port.received();
  std::string out;
  for (auto it = all.begin() + static_cast<std::ptrdiff_t>(std::min(mark, all.size())); it != all.end(); ++it) {
    if (it->size() <= 1 || (*it)[1] != slot) continue;
    out += "\n ";
    for (std::size_t i = 0; i < std::min<std::size_t>(it->size(), 7); ++i) out += fmt::format(" {:02x}", (*it)[i]);
  }
  return out;
}

}  // namespace quillfen::testkit

// The pairing watcher: the thread on which pairing sessions run, one after
// another. Commands of the agent arrive on a queue; the watcher starts a
// session per start (holding at most one further start), routes pair and
// cancel commands to the session they name, and relays the session's events
// tagged with its id. Every started session yields exactly one terminal
// event, sent only once the session has finished with the receiver.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>
#include <fmt/format.h>

#include "device/pairing/session.hpp"
#include "rt/mpsc.hpp"

namespace quillfen::agent_core::watchers::pairing {

inline constexpr std::string_view kTarget = "quillfen_agent_core::watchers::pairing";
inline constexpr std::string_view kThreadName = "quillfen-pairing-watcher";

// One pairing session's id, chosen by the agent.
struct PairingSessionId {
  std::uint64_t value = 0;
  friend bool operator==(const PairingSessionId&, const PairingSessionId&) = default;
};
// "PairingSessionId(7)"; with `hex`, "PairingSessionId(0x7)"'s digits in hex.
std::string debug(PairingSessionId id, bool hex = false);

struct PairingCommand {
  struct Start {
    std::optional<std::string> receiver_uid;
    PairingSessionId session;
  };
  struct Pair {
    device::pairing::DiscoveredDevice device;
    PairingSessionId session;
  };
  struct Cancel {
    PairingSessionId session;
  };
  std::variant<Start, Pair, Cancel> value;
};

// What the watcher sends the agent.
struct SessionEvent {
  device::pairing::PairingEvent event;
  PairingSessionId session;
};

using SessionResult = std::expected<void, device::pairing::PairingError>;
// Runs one session (the pairing session itself, or a test's script).
using SessionRunner = std::function<asio::awaitable<SessionResult>(
    std::optional<std::string> receiver_uid, rt::MpscReceiver<device::pairing::SessionControl> control,
    rt::UnboundedSender<device::pairing::PairingEvent> events)>;

// The real session over `handles`; each session gets its own copy.
SessionRunner session_runner(device::pairing::SessionHandles handles);

// The watcher loop; returns when the command queue closes.
asio::awaitable<void> watch_pairing(rt::MpscReceiver<PairingCommand> commands,
                                    rt::UnboundedSender<SessionEvent> events, SessionRunner run);

// Starts the watcher thread. When it cannot start: WARN "could not start the
// pairing watcher", and both queues are dropped (closed from this side).
void spawn_pairing_watcher(SessionRunner run, rt::MpscReceiver<PairingCommand> commands,
                           rt::UnboundedSender<SessionEvent> events);

}  // namespace quillfen::agent_core::watchers::pairing

template <>
struct fmt::formatter<quillfen::agent_core::watchers::pairing::PairingSessionId> {
  bool hex = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == 'x') {
      hex = true;
      ++it;
    }
    return it;
  }
  template <class Ctx>
  auto format(quillfen::agent_core::watchers::pairing::PairingSessionId id, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", quillfen::agent_core::watchers::pairing::debug(id, hex));
  }
};

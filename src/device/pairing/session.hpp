// A pairing session: finds a receiver that can pair, holds its host lock,
// opens it for pairing (Unifying: the pairing lock; Bolt: discovery), reports
// progress as events, takes pair and cancel requests, and puts the receiver
// back into its normal state before it returns.
//
//   auto [control_tx, control_rx] = rt::unbounded_mpsc<SessionControl>();
//   auto [event_tx, event_rx] = rt::unbounded_mpsc<PairingEvent>();
//   auto result = co_await run_session(std::nullopt, handles, std::move(control_rx), std::move(event_tx));
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "device/host_lock.hpp"
#include "device/pairing/discovered.hpp"
#include "device/pairing/error.hpp"
#include "device/pairing/passkey.hpp"
#include "hid/transport.hpp"
#include "rt/mpsc.hpp"

namespace quillfen::device::pairing {

inline constexpr std::string_view kSessionTarget = "quillfen_device::pairing";

struct SessionTimings {
  // One deadline for everything after the receiver was opened.
  std::chrono::steady_clock::duration session = std::chrono::seconds(90);
  std::chrono::steady_clock::duration host_lock = host_lock::kBudget;
};

// What a session needs besides its queues; each session gets its own copy.
struct SessionHandles {
  std::shared_ptr<hid::transport::HidTransport> transport;
  SessionTimings timings;
};

// A request of the agent to the running session.
struct SessionControl {
  struct Pair {
    DiscoveredDevice device;
  };
  struct Cancel {};
  std::variant<Pair, Cancel> value;
};

// What the session reports; `Paired` and `Failed` are terminal.
struct PairingEvent {
  struct Started {
    friend bool operator==(const Started&, const Started&) = default;
  };
  struct DeviceDiscovered {
    DiscoveredDevice device;
    friend bool operator==(const DeviceDiscovered&, const DeviceDiscovered&) = default;
  };
  struct PasskeyRequested {
    Passkey passkey;
    friend bool operator==(const PasskeyRequested&, const PasskeyRequested&) = default;
  };
  struct Paired {
    std::uint8_t slot = 0;
    friend bool operator==(const Paired&, const Paired&) = default;
  };
  struct Failed {
    PairingError error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  std::variant<Started, DeviceDiscovered, PasskeyRequested, Paired, Failed> value;

  bool terminal() const noexcept {
    return std::holds_alternative<Paired>(value) || std::holds_alternative<Failed>(value);
  }
  friend bool operator==(const PairingEvent&, const PairingEvent&) = default;
};

// The variant's name and, for `Failed`, the error; never a passkey or an
// address.
std::string debug(const PairingEvent& event);

enum class PairingPhase : std::uint8_t { BoltDiscovery, BoltPairing, UnifyingPairing };
// "Bolt discovery", "Bolt pairing", "Unifying pairing".
std::string_view to_string(PairingPhase phase) noexcept;

// Runs one session to its end. The error result is the error its `Failed`
// event carried.
asio::awaitable<std::expected<void, PairingError>> run_session(std::optional<std::string> receiver_uid,
                                                               SessionHandles handles,
                                                               rt::MpscReceiver<SessionControl> control,
                                                               rt::UnboundedSender<PairingEvent> events);

}  // namespace quillfen::device::pairing

// The agent's side of pairing: admission of the one pairing session, the
// exclusive receiver access it holds, the commands to the pairing watcher,
// the published pairing state and the queue `next_pairing` reads. The IPC
// service calls the five operations of `PairingRequests`.
//
// Names toward IPC clients are the wire's: `PairingState` (`Starting`,
// `Discovering`, `Pairing`, `Passkey`, ...), `PairingEvent` for an update,
// `DiscoveredDevice` for a candidate and `PairingRejection` for a refused
// request.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "agent_core/hardware/inventory_refresh.hpp"
#include "agent_core/observable.hpp"
#include "agent_core/watchers/pairing.hpp"
#include "core/hid/route.hpp"
#include "device/pairing/error.hpp"
#include "device/receiver_access.hpp"
#include "hid/device_io.hpp"
#include "hid/transport.hpp"
#include "ipc/records.hpp"
#include "rt/mpsc.hpp"
#include "rt/mutex.hpp"
#include "rt/notify.hpp"

namespace quillfen::agent_core::pairing {

inline constexpr std::string_view kTarget = "quillfen_agent::pairing";

using watchers::pairing::PairingCommand;
using watchers::pairing::SessionEvent;
using Address = std::array<std::uint8_t, 6>;

struct PairingTimings {
  // For exclusive receiver access, at start and unpair.
  std::chrono::steady_clock::duration receiver_wait = std::chrono::seconds(5);
  std::chrono::steady_clock::duration next_update = std::chrono::seconds(20);
};

// Who owns the pairing session now.
struct PairingSessionState {
  struct Active {
    std::map<Address, device::pairing::DiscoveredDevice> discovered;
    watchers::pairing::PairingSessionId session;
    device::receiver_access::ExclusiveReceiverAccess receiver_access;
    bool pair_requested = false;
  };
  struct Idle {};
  struct Admitted {
    watchers::pairing::PairingSessionId session;
  };

  std::uint64_t next_session = 0;
  std::variant<Active, Idle, Admitted> owner = Idle{};
  // The session whose updates `next_pairing` hands out; earlier ones' are
  // stale.
  std::optional<std::uint64_t> current_session;
};

struct SharedPairingState {
  std::mutex mutex;
  PairingSessionState state;
  // Raised whenever the owner leaves `Active`, for a wait on a session's end.
  rt::Notify left_active;
};

// An update and the session it came from.
struct TaggedUpdate {
  watchers::pairing::PairingSessionId session;
  ipc::PairingEvent update;
};

// What `next_pairing` reads, one caller at a time.
struct UpdateQueue {
  explicit UpdateQueue(rt::MpscReceiver<TaggedUpdate> r) : rx(std::move(r)) {}
  rt::AsyncMutex mutex;
  rt::MpscReceiver<TaggedUpdate> rx;
};

// The IPC form of a pairing error.
ipc::PairingFailure pairing_error_for_ipc(const device::pairing::PairingError& error);

// One event of the watcher applied to the state; the update to queue, if any.
std::optional<ipc::PairingEvent> apply_session_event(PairingSessionState& state, observable::Observable& observable,
                                                     const device::pairing::PairingEvent& event,
                                                     watchers::pairing::PairingSessionId session);

// For the agent's lifetime: applies the watcher's events and queues their
// updates; when either queue closes it resets the state and ends.
asio::awaitable<void> run_event_task(rt::MpscReceiver<SessionEvent> events, std::shared_ptr<SharedPairingState> state,
                                     observable::Observable observable, rt::UnboundedSender<TaggedUpdate> updates);

struct PairingHandles {
  std::shared_ptr<SharedPairingState> state;
  rt::UnboundedSender<PairingCommand> commands;
  std::shared_ptr<UpdateQueue> updates;
  observable::Observable observable;
  device::receiver_access::ReceiverAccess receiver_access;
  hid::device_io::DeviceIoGate gate;
  std::shared_ptr<hid::transport::HidTransport> transport;  // for unpairing
  hardware::InventoryRefreshSlot inventory_refresh;
  PairingTimings timings;
};

class PairingRequests {
 public:
  explicit PairingRequests(PairingHandles handles) : h_(std::move(handles)) {}

  asio::awaitable<std::expected<void, ipc::PairingRejection>> start_pairing(std::optional<std::string> receiver_uid);
  std::expected<void, ipc::PairingRejection> pair_device(const Address& address);
  std::expected<void, ipc::PairingRejection> cancel_pairing();
  asio::awaitable<std::optional<ipc::PairingEvent>> next_pairing();
  asio::awaitable<std::expected<void, ipc::PairingFailure>> unpair_device(core::hid::route::DeviceRoute route);

  // Before the agent exits: cancels the open session as `cancel_pairing`
  // does, and completes once its terminal event has been applied, that is
  // once the session has closed the receiver again. At once when none is
  // open. The caller bounds the wait.
  asio::awaitable<void> end_open_session();

 private:
  PairingHandles h_;
};

}  // namespace quillfen::agent_core::pairing

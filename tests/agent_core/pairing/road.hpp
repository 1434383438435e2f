/*
 * Wires the pieces with three queues: commands go from the requests to the watcher, session events
 * come back to run_event_task, and the updates that task sends feed the queue behind the requests.
 * start_agent() has to run first, because next() and end_session() dereference an optional that is
 * empty until then.
 */
#pragma once
// The agent's pairing side over the HID bench: its requests, the watcher
// thread and real sessions against whatever receivers the bench serves.

#include <memory>
#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "agent_core/pairing/requests.hpp"
#include "hid/bench.hpp"

namespace quillfen::agent_core::pairing::fixture {

// Gives the result-less call a value that end_session() can return; true means that the call came
// back, not that a session was open.
inline asio::awaitable<bool> end_open_session(PairingRequests& requests) {
  co_await requests.end_open_session();
  co_return true;
}

// The agent's pairing side, its watcher thread and real sessions.
struct Agent {
  void start_agent() {
    auto [cmd_tx, cmd_rx] = rt::unbounded_mpsc<PairingCommand>();
    auto [ev_tx, ev_rx] = rt::unbounded_mpsc<SessionEvent>();
    auto [up_tx, up_rx] = rt::unbounded_mpsc<TaggedUpdate>();
    auto state = std::make_shared<SharedPairingState>();
    watchers::pairing::spawn_pairing_watcher(
        watchers::pairing::session_runner(device::pairing::SessionHandles{bench.transport(), {}}), std::move(cmd_rx),
        std::move(ev_tx));
    // Detached on ctx, so it advances only while a call such as next() runs that context.
    asio::co_spawn(ctx, run_event_task(std::move(ev_rx), state, observable, std::move(up_tx)), asio::detached);
    handles.emplace(PairingHandles{state, std::move(cmd_tx), std::make_shared<UpdateQueue>(std::move(up_rx)),
                                   observable, access, hid::device_io::make_gate().second, bench.transport(), {},
                                   PairingTimings{}});
    requests.emplace(*handles);
  }
  std::optional<ipc::PairingEvent> next() { return kit::run_awaitable(ctx, requests->next_pairing()); }
  bool end_session() { return kit::run_awaitable(ctx, end_open_session(*requests)); }

  // Destroyed in reverse order: requests and handles go before the context and bench they were
  // built on.
  hid::testing::Bench bench;
  asio::io_context ctx;
  observable::Observable observable = observable::Observable::create();
  device::receiver_access::ReceiverAccess access;
  std::optional<PairingHandles> handles;
  std::optional<PairingRequests> requests;
};

}  // namespace quillfen::agent_core::pairing::fixture

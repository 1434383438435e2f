/*
 * Drives the agent from the end of start-up: one loop object owns the watcher slot, the input hook
 * and the start-up record, and handles one ready event per turn. Changes from six sources are
 * merged into one stream and dispatched by type, mostly to an orchestrator pass. A changed
 * executable moves the slot from Running to Draining; the drain's flag then leads to an exec of
 * the new binary or to fresh watchers in the slot. Handlers are awaited inside the loop, so two of
 * them never overlap and they share the slot, the hook and the held pointer context without locks.
 */
#include "agent/lifecycle/run_loop.hpp"

#include <cstdio>
#include <optional>

#include "agent/autostart/linux.hpp"
#include "agent/lifecycle/input_hook.hpp"
#include "agent/lifecycle/watcher_mains.hpp"
#include "agent/self_replace.hpp"
#include "agent/shutdown.hpp"
#include "agent/startup/state_stream.hpp"
#include "agent_core/orchestrator/passes.hpp"
#include "agent_core/runtime/button/sink.hpp"
#include "agent_core/watchers/foreground_app.hpp"
#include "agent_core/watchers/inventory.hpp"
#include "agent_core/watchers/inventory/standalone.hpp"
#include "agent_core/watchers/pointer.hpp"
#include "core/text.hpp"
#include "device/inventory/parts.hpp"
#include "hid/transport/native.hpp"
#include "hook/linux/session.hpp"
#include "log/log.hpp"
#include "rt/select.hpp"

namespace quillfen::agent::lifecycle {

namespace {

namespace bw = binary_watch;
namespace inventory = agent_core::watchers::inventory;
namespace orch = agent_core::orchestrator;
using hook::linux::pointer::PointerTarget;
using hook::linux::pointer::PointerWindow;
using startup::StateSource;
namespace change = startup::change;

PointerWindow unidentified() { return PointerWindow{std::nullopt, PointerTarget::of(PointerTarget::Kind::Unknown)}; }

// A grant given once, at start: one `true`, then the end.
rt::MpscReceiver<bool> granted_once() {
  // `tx` dies when this returns, and that is what ends the channel after its one value. The move
  // on return is spelled out because a structured binding is not moved implicitly.
  auto [tx, rx] = rt::unbounded_mpsc<bool>();
  tx.send(true);
  return std::move(rx);
}

inventory::WatcherEnds start_inventory_watcher(const startup::StartupRecord& record, const startup::ThreadGate& gate) {
  inventory::WatcherHandles handles;
  handles.transport = record.shared.light.transport;
  // The cast yields another owner of the same store, not a copy, so the watcher and the record go
  // on sharing one cache.
  handles.probe_cache_store = std::const_pointer_cast<hid::probe_cache::ProbeCacheStore>(record.shared.light.probe_cache);
  handles.channel_cache = record.shared.channel_cache;
  handles.parts = device::inventory::default_parts();
  return inventory::spawn_inventory_watcher(std::move(handles), gated_spawner(gate));
}

// Asks the gate for a thread only in an X11 session; in other sessions `spawn` is called directly.
// A refusal still yields a receiver, so the caller can build its source in the same way.
rt::WatchReceiver<PointerWindow> start_pointer_watcher(const startup::ThreadGate& gate) {
  if (hook::linux::session_kind() == hook::linux::SessionKind::X11) {
    // The gate answers with an error code: a set one is a refusal, an empty one tests false and
    // lets the thread start.
    if (auto refused = gate(agent_core::watchers::pointer::kThreadName)) {
      QF_WARN(agent_core::watchers::pointer::kTarget,
              "could not start pointer context watcher — pointer context remains unidentified",
              {{"error", refused.message()}});
      // The receiver starts out with the unidentified context, and its sender is gone on return,
      // so no later context can come through it.
      auto [tx, rx] = rt::watch<PointerWindow>(unidentified());
      return std::move(rx);
    }
  }
  return agent_core::watchers::pointer::spawn();
}

rt::MpscReceiver<std::optional<hook::ForegroundApp>> start_app_watcher(const startup::ThreadGate& gate) {
  namespace fg = agent_core::watchers::foreground_app;
  auto [tx, rx] = rt::unbounded_mpsc<std::optional<hook::ForegroundApp>>();
  // When the gate refuses, `tx` is never handed on and dies here, so the caller gets a receiver
  // that is already closed and the app source just ends.
  if (auto refused = gate(fg::kThreadName)) {
    QF_WARN(fg::kTarget, "could not spawn foreground-app watcher — per-app profiles are disabled",
            {{"error", refused.message()}});
  } else {
    fg::spawn(std::move(tx));
  }
  return std::move(rx);
}

asio::awaitable<bool> signalled(std::unique_ptr<asio::signal_set>* stream) {
  co_await shutdown::next_signal(*stream);
  co_return true;
}

class Loop {
 public:
  explicit Loop(RunLoopInputs inputs)
      : in_(std::move(inputs)), sink_(in_.record.own_handles.buttons), ring_(in_.record.action_ring->subscribe()) {}

  asio::awaitable<void> run();

 private:
  asio::awaitable<void> on_binary(std::optional<bw::Message> message);
  asio::awaitable<void> on_drained(bool clean);
  asio::awaitable<void> on_state(change::Inventory item);
  asio::awaitable<void> on_state(change::Camera item);
  asio::awaitable<void> on_state(change::App item);
  asio::awaitable<void> on_state(change::Pointer item);
  asio::awaitable<void> on_state(change::Accessibility item);
  asio::awaitable<void> on_state(change::InputMonitoring item);
  asio::awaitable<void> on_state(change::Ended item);
  asio::awaitable<void> on_ring_changed();
  // Ends the process instead of returning to the caller: the transition empties the slot, waits
  // for the watchers up to the deadline, releases the hook and exits.
  asio::awaitable<void> shut_down(const char* reason) {
    co_await transition::shutdown_with_deadline(transition_, hook_, in_.record, reason, in_.shutdown);
  }
  // Overwrites the slot, so it may run only while the slot holds no live handles: before the first
  // turn, and after on_drained has left it Idle.
  void restart_watchers() { transition_ = transition::Running{spawn_watchers(in_.record, in_.gate)}; }

  // Must stay the first member: `sink_` and `ring_` are initialised from its record, and members
  // are initialised in the order of their declaration.
  RunLoopInputs in_;
  agent_core::runtime::button::LifecycleEventSink sink_;
  // Starts as Idle, the variant's first alternative.
  transition::Transition transition_;
  std::optional<hook::linux::HookHandle> hook_;
  // The last unidentified pointer context that came in while the Actions Ring was up. It waits
  // here until on_ring_changed applies it.
  std::optional<PointerWindow> held_pointer_;
  std::optional<rt::MpscSender<inventory::Request>> confirmations_;
  std::optional<rt::MpscSender<inventory::Request>> rescans_;
  rt::WatchReceiver<agent_core::action_ring::RingState> ring_;
};

// The arms of the run loop's select, in their order in it.
namespace arm {
// These values are also the indices of the select's result, used in the switch and in each
// std::get, so an arm added to the select needs its enumerator at the same position.
enum : std::size_t { kTerm, kInterrupt, kBinary, kDrained, kState, kRingTrigger, kRing };
}  // namespace arm

asio::awaitable<void> Loop::run() {
  auto& record = in_.record;
  restart_watchers();

  auto inventory_ends = start_inventory_watcher(record, in_.gate);
  // The copies are taken before the originals move into the shared refresh cell below; in the
  // other order they would be made from moved-from senders.
  confirmations_.emplace(inventory_ends.confirmations);
  rescans_.emplace(inventory_ends.rescans);
  record.shared.inventory_refresh.fill(std::move(inventory_ends.confirmations), std::move(inventory_ends.rescans));

  auto pointer = start_pointer_watcher(in_.gate);
  // The sender dies inside the lambda, so this source ends at once. The handler for ended sources
  // passes over the camera without a log line for that reason.
  auto camera = [] {
    auto [tx, rx] = rt::unbounded_mpsc<bool>();
    return std::move(rx);  // nothing reports camera use here
  }();
  auto apps = start_app_watcher(in_.gate);

  std::deque<std::unique_ptr<startup::SourceStream>> sources;
  sources.push_back(startup::inventory_source(std::move(inventory_ends.updates)));
  sources.push_back(startup::camera_source(std::move(camera)));
  sources.push_back(startup::app_source(std::move(apps)));
  sources.push_back(startup::pointer_source(std::move(pointer)));
  // Grants travel as ordinary state items, so the hook is installed by a turn of the loop, once
  // the watchers have been started.
  sources.push_back(startup::accessibility_source(granted_once()));
  sources.push_back(startup::input_monitoring_source(granted_once()));
  startup::MergedStateStream states(std::move(sources));

  QF_INFO(kTarget, "quillfen-agent started");

  // Arms that wait on an operation keep it across turns: a signal or item
  // that one turn started to take is not lost when another branch wins.
  auto on_term = rt::op([p = &in_.term] { return signalled(p); });
  auto on_interrupt = rt::op([p = &in_.interrupt] { return signalled(p); });
  auto next_state = rt::op([s = &states] { return s->next(); });
  // Stands in while no drain runs; its sender stays, so it never ends.
  auto [idle_drain_tx, idle_drain] = rt::oneshot<bool>();
  // Each flag shuts off its arm once the channel behind it has ended. A closed channel is ready at
  // every turn, so an arm left on would keep winning and the loop would spin.
  bool watch_open = true;
  bool ring_triggers_open = true;
  bool ring_watch_open = true;
  rt::Selector selector;

  for (;;) {
    // Looked up again on each turn because handlers replace the slot. The pointer and the `drain`
    // reference point into it, so they must not be used after a handler has run.
    auto* draining = std::get_if<transition::Draining>(&transition_);
    auto& drain = draining ? draining->drain : idle_drain;
    auto next = co_await selector.random(
        rt::at<arm::kTerm>(on_term), rt::at<arm::kInterrupt>(on_interrupt),
        rt::at<arm::kBinary>(rt::when(watch_open, rt::recv(in_.binary_updates))),
        rt::at<arm::kDrained>(rt::when(draining != nullptr, rt::recv(drain))),
        rt::at<arm::kState>(rt::when(!states.finished(), next_state)),
        rt::at<arm::kRingTrigger>(rt::when(ring_triggers_open, rt::recv(record.ring_trigger_rx))),
        rt::at<arm::kRing>(rt::when(ring_watch_open, rt::changed(ring_))));
    switch (next.index()) {
      case arm::kTerm:
      case arm::kInterrupt:
        co_await shut_down("shutdown signal");
        break;
      case arm::kBinary: {
        auto& message = std::get<arm::kBinary>(next);
        if (!message) {
          watch_open = false;
          break;
        }
        co_await on_binary(std::move(message));
        break;
      }
      case arm::kDrained:
        // A drain task that vanished without a flag counts as unclean.
        co_await on_drained(std::get<arm::kDrained>(next).value_or(false));
        break;
      case arm::kState: {
        auto& item = std::get<arm::kState>(next);
        if (!item) break;  // the last source ended: `finished` now says so
        // The lambda only creates the awaitable and is no coroutine itself, so nothing needs its
        // capture once visit returns. Each overload takes its item by value and keeps it in its
        // own frame across suspensions.
        co_await std::visit([this](auto& c) { return on_state(std::move(c)); }, *item);
        break;
      }
      case arm::kRingTrigger: {
        auto& trigger = std::get<arm::kRingTrigger>(next);
        if (!trigger) {
          ring_triggers_open = false;
          break;
        }
        co_await orch::run_ring_trigger_pass(*record.action_ring, record.orchestrator, *record.ring_haptics_cell,
                                             std::move(trigger->device_key));
        break;
      }
      case arm::kRing:
        if (!std::get<arm::kRing>(next)) {
          ring_watch_open = false;
          break;
        }
        co_await on_ring_changed();
        break;
    }
  }
}

// The caller has already dealt with the closed channel, so `message` holds a value here. A removal
// ends the process; an update starts a drain if the watchers are running.
asio::awaitable<void> Loop::on_binary(std::optional<bw::Message> message) {
  if (std::holds_alternative<bw::ExecutableRemoved>(*message)) {
    co_await shut_down("the app was uninstalled");
    co_return;
  }
  auto& update = std::get<bw::BinaryUpdate>(*message);
  auto* running = std::get_if<transition::Running>(&transition_);
  // A replacement is already under way. If update A is draining when update B arrives, B is
  // answered at once and dropped, and the path of A is still the one executed.
  if (!running) {
    update.reply.send(std::monostate{});
    co_return;
  }
  // `running` points into the slot, which is overwritten below, so the handles have to be moved
  // out first.
  auto handles = std::move(running->handles);
  QF_INFO(transition::kTarget, "executable changed — draining HID++ sessions before replacement",
          {{"path", core::text::debug_quote(update.path.string())}});
  // This only starts the drain, and the loop goes on serving events while the watchers stop. The
  // pairing handles are copied, because a later shutdown or another drain takes them from the
  // record again.
  auto drain = transition::spawn_drain(co_await asio::this_coro::executor, std::move(handles), in_.record.pairing);
  // The reply is stored unanswered: it is sent only if this image stays, after the watchers have
  // been restarted.
  transition_ = transition::Draining{std::move(drain), std::move(update.path), std::move(update.reply)};
}

// Runs only while the slot is Draining, since its arm is off otherwise; in another state std::get
// would throw. Everything after the if/else is the way back for a drain that was unclean or an
// exec that failed, as a successful exec does not return.
asio::awaitable<void> Loop::on_drained(bool clean) {
  auto done = std::get<transition::Draining>(std::exchange(transition_, transition::Idle{}));
  const auto quoted = core::text::debug_quote(done.path.string());
  if (!clean) {
    QF_WARN(kTarget, "HID++ teardown was unclean — refusing replacement and retrying");
  } else {
    QF_INFO("quillfen_agent::binary_watch::relaunch", "executable changed on disk — restarting as the new binary",
            {{"path", quoted}});
    autostart::linux::settle();
    // An exec discards stdio buffers that have not been written, so all output streams are flushed
    // before it.
    std::fflush(nullptr);
    auto error = self_replace::exec_replacement(done.path, in_.own_args);
    QF_WARN(kTarget, "exec of the updated agent failed — restoring the current image and retrying",
            {{"error", error.message()}, {"path", quoted}});
  }
  // The slot is Running again before the reply goes out, so an update sent in answer to it starts
  // a new drain instead of being dropped.
  restart_watchers();
  done.reply.send(std::monostate{});
  co_return;
}

asio::awaitable<void> Loop::on_state(change::Inventory item) {
  co_await orch::run_inventory_pass(in_.record.orchestrator, std::move(item.message),
                                     confirmations_ ? &*confirmations_ : nullptr);
}

asio::awaitable<void> Loop::on_state(change::Camera item) {
  co_await orch::run_camera_pass(in_.record.orchestrator, item.in_use);
}

asio::awaitable<void> Loop::on_state(change::App item) {
  co_await orch::run_foreground_pass(in_.record.orchestrator, std::move(item.app), sink_);
}

asio::awaitable<void> Loop::on_state(change::Pointer item) {
  // An unknown target while a ring is still up is read as the pointer being over the ring itself.
  // Applying it would switch away from the profile that opened the ring, so it is held, replacing
  // a context held earlier. The ring is asked only for unknown targets; an identified one goes
  // straight to the pass.
  if (item.window.target.kind == PointerTarget::Kind::Unknown && in_.record.action_ring->expire_stale()) {
    held_pointer_ = std::move(item.window);
    QF_DEBUG(kTarget, "pointer is over the Actions Ring — keeping the profile that opened it");
    co_return;
  }
  co_await orch::run_pointer_pass(in_.record.orchestrator, held_pointer_, std::move(item.window), sink_);
}

asio::awaitable<void> Loop::on_state(change::Accessibility item) {
  co_await on_accessibility(item.granted, hook_, in_.record, in_.capture_mouse_events, in_.hook_options);
}

asio::awaitable<void> Loop::on_state(change::InputMonitoring item) {
  // The pass is synchronous, but std::visit needs the same return type from all overloads; the
  // co_return makes this one a coroutine like the rest.
  orch::run_input_monitoring_pass(in_.record.observable, item.granted);
  co_return;
}

// One source has ended while others may go on. Inventory, and pointer under X11, get a last pass
// with an empty or unidentified value so that their final reading does not stay in force; the
// others, camera aside, are only logged.
asio::awaitable<void> Loop::on_state(change::Ended item) {
  switch (item.source) {
    case StateSource::Inventory: {
      QF_WARN(kTarget, "inventory watcher channel closed — marking enumeration unavailable");
      inventory::InventoryUpdate unavailable;  // no snapshot, no replay
      co_await orch::run_inventory_pass(in_.record.orchestrator, std::move(unavailable), nullptr);
      co_return;
    }
    case StateSource::Camera:
      co_return;
    case StateSource::Pointer:
      if (hook::linux::session_kind() == hook::linux::SessionKind::X11) {
        QF_WARN(kTarget, "pointer watcher channel closed — using an unidentified pointer context");
        co_await orch::run_pointer_pass(in_.record.orchestrator, held_pointer_, unidentified(), sink_);
        co_return;
      }
      break;
    default:
      break;
  }
  QF_DEBUG(kTarget, "state watcher channel closed", {{"source", startup::to_string(item.source)}});
}

asio::awaitable<void> Loop::on_ring_changed() {
  // Nothing was held, or the ring changed but is still up: the held context waits for a later
  // change.
  if (!held_pointer_ || in_.record.action_ring->expire_stale()) co_return;
  auto context = std::move(*held_pointer_);
  // A moved-from optional stays engaged, so without this reset the next ring change would apply an
  // emptied context. It also comes before the pass, which is given `held_pointer_` as well.
  held_pointer_.reset();
  QF_DEBUG(kTarget, "Actions Ring closed — applying the pointer context held while it showed");
  co_await orch::run_pointer_pass(in_.record.orchestrator, held_pointer_, std::move(context), sink_);
}

}  // namespace

asio::awaitable<void> run_loop(RunLoopInputs inputs) {
  // The loop object lives in this coroutine's frame, so what its handlers refer to stays in place
  // across every suspension.
  Loop loop(std::move(inputs));
  co_await loop.run();
}

}  // namespace quillfen::agent::lifecycle

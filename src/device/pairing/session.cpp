/*
 * Runs a pairing session as one coroutine: it picks a receiver, takes that node's host lock,
 * queues the reports no request took, turns notifications on, opens the receiver and then loops
 * over deadline, control and report. The shared state is `Run`, whose phase decides how reports
 * are read and which write undoes the opening. A step yields `Go` to continue or a `Result` to end
 * the loop. Teardown follows a fixed order, because the host lock has to cover the session's
 * register writes, the last of which restores the notification flags.
 */
#include "device/pairing/session.hpp"

#include <span>
#include <unordered_map>

#include "core/text.hpp"
#include "device/host_lock.hpp"
#include "device/pairing/receivers.hpp"
#include "device/pairing/registers.hpp"
#include "hidpp/channel/observation/receiver.hpp"
#include "hidpp/receiver.hpp"
#include "log/log.hpp"
#include "rt/select.hpp"

namespace quillfen::device::pairing {

namespace {

using hidpp::channel::observation::ReceiverKind;
using hidpp::channel::observation::ReceiverNotification;
using Result = std::expected<void, PairingError>;
using ChannelPtr = std::shared_ptr<hidpp::channel::HidppChannel>;

// The channel stays open from the search into the session, and the node's id is what the host lock
// is taken on.
struct Chosen {
  ChannelPtr channel;
  hid::HidDeviceInfo node;
  ReceiverKind kind;
};

// The first receiver that can pair (and, with a UID, has it).
asio::awaitable<std::expected<Chosen, PairingError>> find_receiver(const std::optional<std::string>& uid,
                                                                   const SessionHandles& h) {
  auto nodes = co_await receiver_nodes(*h.transport);
  if (!nodes) co_return std::unexpected(std::move(nodes.error()));
  for (auto& node : *nodes) {
    auto opened = co_await h.transport->open_hidpp_channel(node);
    // An open error ends the whole search, while a null channel below only skips this node.
    if (!opened) co_return std::unexpected(PairingError::hid(opened.error().to_string()));
    ChannelPtr channel = std::move(*opened);
    if (!channel) continue;
    const auto kind = hidpp::channel::observation::receiver_kind(channel->vendor_id(), channel->product_id());
    if (!kind) continue;
    // Without a UID the first known receiver of either kind is taken.
    if (uid) {
      // Only a Bolt receiver is chosen by its UID.
      if (*kind != ReceiverKind::Bolt) continue;
      auto matched = co_await receiver_has_uid(channel, *kind, node, *uid, h.timings.host_lock);
      if (!matched) continue;
    }
    co_return Chosen{std::move(channel), std::move(node), *kind};
  }
  co_return std::unexpected(PairingError(PairingError::ReceiverNotFound{}));
}

// The running part of a session: phase, discovery table and the receiver.
struct Run {
  ChannelPtr channel;
  // Decides which reports count and which write `undo_opening` sends, so it has to change together
  // with what the receiver is doing.
  PairingPhase phase;
  // Keyed by the discovery counter, which joins the two notifications that describe one device.
  std::unordered_map<std::uint16_t, DiscoveredAccumulator> table;
  std::uint8_t auth_method = 0;  // of the device being paired (BoltPairing)
  // A reference to the queue owned by `run_session`, which outlives this object.
  rt::UnboundedSender<PairingEvent>& events;

  void send(PairingEvent e) { events.send(std::move(e)); }
};

// What one step of the main loop decided: keep going, success, or failure.
struct Go {};
using Step = std::variant<Go, Result>;

// Wraps the error as the `Result` alternative of a step, which is what makes the main loop stop.
Step ended(PairingError e) { return Result(std::unexpected(std::move(e))); }

asio::awaitable<Step> on_control(Run& run, std::optional<SessionControl> control) {
  // An empty control means the queue was closed, so an agent that goes away cancels the session
  // just as an explicit request does.
  if (!control || std::holds_alternative<SessionControl::Cancel>(control->value)) {
    co_return ended(PairingError::Cancelled{});
  }
  const auto& device = std::get<SessionControl::Pair>(control->value).device;
  if (run.phase == PairingPhase::UnifyingPairing) co_return ended(PairingError::UnsupportedCommand{});
  // No discovery-cancel write: the pair request ends discovery.
  run.table.clear();
  // The phase changes before the write: if the write fails, `undo_opening` then cancels pairing
  // rather than discovery. It also makes `on_report` ignore late discovery parts, so the table
  // cleared above stays empty.
  run.phase = PairingPhase::BoltPairing;
  // Kept because the passkey request arrives later and its form depends on this value.
  run.auth_method = device.auth_method;
  auto written =
      co_await registers::write_long_register(run.channel, registers::kBoltPairing, registers::bolt_pair_request(device));
  if (!written) co_return ended(std::move(written.error()));
  co_return Go{};
}

// A part of a discovered device, kept under its discovery counter.
void apply_part(DiscoveredAccumulator& record, const ReceiverNotification& n) {
  // Each notification fills only its own fields, so the two parts may arrive in either order, and
  // a repeated part overwrites the earlier values.
  if (const auto* info = std::get_if<ReceiverNotification::DiscoveredDevice>(&n.value)) {
    record.kind = info->device_kind;
    record.address = info->address;
    record.auth_method = info->authentication;
  } else if (const auto* part = std::get_if<ReceiverNotification::DiscoveredName>(&n.value)) {
    record.name = core::text::lossy_utf8(std::string_view(part->name));
  }
}

Step on_report(Run& run, const hidpp::HidppMessage& m) {
  // Report bytes 3..19, zero past a short report's end.
  const auto payload = std::span<const std::uint8_t>(m.storage()).subspan(2);
  QF_TRACE(kSessionTarget, "pairing notification",
           {{"sub_id", core::text::hex2(m.sub_id())},
            {"payload", hidpp::channel::report_bytes_text(payload, 3, m.sub_id())}});
  const auto n = ReceiverNotification::read(m);
  // A message that does not decode as a receiver notification is ignored and does not end the
  // session.
  if (!n) return Go{};
  using N = ReceiverNotification;
  if (const auto* c = std::get_if<N::DeviceConnection>(&n->value)) {
    // Only an established link during Unifying pairing counts as success, and the device index is
    // then reported as the slot. In the Bolt phases a connection report is ignored, because
    // success there comes from the pairing status.
    if (run.phase == PairingPhase::UnifyingPairing && c->link_established) {
      run.send(PairingEvent{PairingEvent::Paired{c->device_index}});
      return Result{};
    }
    return Go{};
  }
  if (const auto* lock = std::get_if<N::LockStatus>(&n->value)) {
    // The error is tested before the open flag, so a lock that closes with error 2 ends as
    // `Device(2)`, while one that closes with error 0 ends as `Timeout`. An open lock without an
    // error changes nothing.
    if (lock->error != 0) return ended(PairingError::device(lock->error));
    if (!lock->open) return ended(PairingError::Timeout{});
    return Go{};
  }
  if (const auto* request = std::get_if<N::PasskeyRequest>(&n->value)) {
    auto digits = request->digits();
    if (!digits) return ended(PairingError::MalformedNotification{kPasskeyDigits});
    Passkey passkey;
    // Bit 0 of the authentication method selects the form: 0x03 & 0x01 is 1 and gives `Digits`,
    // 0x02 & 0x01 is 0 and gives `Clicks`. Outside Bolt pairing the form is `Clicks` whatever the
    // stored method.
    if (run.phase == PairingPhase::BoltPairing && (run.auth_method & 0x01) != 0) {
      passkey.value = Passkey::Digits{*digits};
    } else {
      // The marks are derived first, because the next line moves the digits away.
      auto marks = click_marks(*digits);
      passkey.value = Passkey::Clicks{std::move(*digits), std::move(marks)};
    }
    run.send(PairingEvent{PairingEvent::PasskeyRequested{std::move(passkey)}});
    return Go{};
  }
  const auto* device = std::get_if<N::DiscoveredDevice>(&n->value);
  const auto* name = std::get_if<N::DiscoveredName>(&n->value);
  if (device || name) {
    // Once a pair request was taken, further discovery parts are dropped, so no device is
    // announced while another is being paired.
    if (run.phase != PairingPhase::BoltDiscovery) return Go{};
    // The first part of a device creates an empty record here; the second finds it by the same
    // counter.
    auto& record = run.table[device ? device->counter : name->counter];
    apply_part(record, *n);
    // A record that yields no device yet stays in the table and waits for its other part, without
    // an event.
    if (auto found = take_discovered_device(record)) {
      run.send(PairingEvent{PairingEvent::DeviceDiscovered{std::move(*found)}});
    }
    return Go{};
  }
  if (const auto* discovery = std::get_if<N::DiscoveryStatus>(&n->value)) {
    // A status without an error, whatever else it says, leaves the session running until its own
    // deadline.
    if (discovery->error != 0) return ended(PairingError::device(discovery->error));
    return Go{};
  }
  if (const auto* status = std::get_if<N::PairingStatus>(&n->value)) {
    if (status->error != 0) return ended(PairingError::device(status->error));
    // A status that has no error and is not paired either falls through to `Go`, so intermediate
    // reports keep the session waiting.
    if (status->paired()) {
      run.send(PairingEvent{PairingEvent::Paired{status->slot}});
      return Result{};
    }
  }
  return Go{};
}

namespace arm {
enum : std::size_t { kDeadline, kControl, kReport };
}  // namespace arm

// Runs until a control, a report or the deadline ends the session.
asio::awaitable<Result> main_loop(Run& run, rt::MpscReceiver<SessionControl>& control,
                                  rt::MpscReceiver<hidpp::HidppMessage>& reports,
                                  std::chrono::steady_clock::time_point deadline) {
  // The deadline is a fixed point in time, so reports and controls do not extend it; a pair
  // request made 60 s into a 90 s session has 30 s left.
  rt::Selector selector;
  for (;;) {
    auto woke = co_await selector.random(rt::at<arm::kDeadline>(rt::deadline(deadline)),
                                           rt::at<arm::kControl>(rt::recv(control)),
                                           rt::at<arm::kReport>(rt::recv(reports)));
    Step step = Go{};
    switch (woke.index()) {
      case arm::kDeadline:
        step = ended(PairingError::Timeout{});
        break;
      case arm::kControl:
        step = co_await on_control(run, std::move(std::get<arm::kControl>(woke)));
        break;
      case arm::kReport: {
        auto& report = std::get<arm::kReport>(woke);
        // An empty report means the queue's sender is gone, so no further report can arrive;
        // waiting on would only end in a misleading `Timeout`.
        if (!report) co_return std::unexpected(PairingError::hid(std::string(kChannelClosedText)));
        step = on_report(run, *report);
        break;
      }
      default:
        break;
    }
    // Success and failure both arrive as a `Result` and end the loop; `Go` waits for the next
    // event.
    if (auto* done = std::get_if<Result>(&step)) co_return std::move(*done);
  }
}

// Undoes the opening of the phase the session ended in.
asio::awaitable<void> undo_opening(Run& run) {
  // Starts out as success, so only a write that failed is logged below.
  std::expected<void, PairingError> undone;
  switch (run.phase) {
    case PairingPhase::UnifyingPairing:
      undone = co_await registers::write_register(run.channel, registers::kUnifyingPairing, registers::kCloseLock);
      break;
    case PairingPhase::BoltDiscovery:
      undone = co_await registers::write_register(run.channel, registers::kBoltDiscovery, registers::kCancelDiscovery);
      break;
    case PairingPhase::BoltPairing:
      undone = co_await registers::write_long_register(run.channel, registers::kBoltPairing, registers::kCancelPairing);
      break;
  }
  // A failed undo is only logged, because the session already has the error it will report.
  if (!undone) {
    QF_DEBUG(kSessionTarget, "cancel write failed",
             {{"phase", std::string(to_string(run.phase))}, {"e", undone.error().debug()}});
  }
}

asio::awaitable<Result> open_and_run(Run& run, rt::MpscReceiver<SessionControl>& control,
                                     rt::MpscReceiver<hidpp::HidppMessage>& reports, const SessionTimings& timings) {
  // Notifications are turned on before the lock or discovery opens, so that the reports this
  // causes are announced at all.
  auto on = co_await registers::write_register(run.channel, registers::kNotificationFlags, registers::kNotificationsOn);
  if (!on) co_return std::unexpected(std::move(on.error()));
  const bool unifying = run.phase == PairingPhase::UnifyingPairing;
  auto opened = co_await registers::write_register(run.channel,
                                                   unifying ? registers::kUnifyingPairing : registers::kBoltDiscovery,
                                                   unifying ? registers::kOpenLock : registers::kStartDiscovery);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  // Sent only after both writes were accepted; a failure before this point gives `Failed` without
  // a `Started`.
  run.send(PairingEvent{PairingEvent::Started{}});
  // The clock starts here, so time spent on choosing the receiver, the host lock and the two
  // writes does not shorten the session.
  co_return co_await main_loop(run, control, reports, std::chrono::steady_clock::now() + timings.session);
}

// For failures before the receiver is opened, when there is nothing to undo. The event gets a
// copy, since the error itself is moved into the result afterwards.
Result failed(rt::UnboundedSender<PairingEvent>& events, PairingError e) {
  events.send(PairingEvent{PairingEvent::Failed{e}});
  return std::unexpected(std::move(e));
}

}  // namespace

std::string_view to_string(PairingPhase phase) noexcept {
  switch (phase) {
    case PairingPhase::BoltDiscovery: return "Bolt discovery";
    case PairingPhase::BoltPairing: return "Bolt pairing";
    case PairingPhase::UnifyingPairing: return "Unifying pairing";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

std::string debug(const PairingEvent& event) {
  using E = PairingEvent;
  if (std::holds_alternative<E::Started>(event.value)) return "Started";
  if (std::holds_alternative<E::DeviceDiscovered>(event.value)) return "DeviceDiscovered";
  if (const auto* v = std::get_if<E::PasskeyRequested>(&event.value)) {
    return fmt::format("PasskeyRequested({})", debug(v->passkey));
  }
  if (const auto* v = std::get_if<E::Paired>(&event.value)) return fmt::format("Paired({})", v->slot);
  // The other four alternatives were tested above, so `Failed` is the one left for `std::get`.
  return fmt::format("Failed({})", std::get<E::Failed>(event.value).error.debug());
}

asio::awaitable<Result> run_session(std::optional<std::string> receiver_uid, SessionHandles handles,
                                    rt::MpscReceiver<SessionControl> control,
                                    rt::UnboundedSender<PairingEvent> events) {
  auto chosen = co_await find_receiver(receiver_uid, handles);
  if (!chosen) co_return failed(events, std::move(chosen.error()));

  // The UID check in `find_receiver` released its own lock, so the node is locked anew here and
  // stays locked until teardown.
  auto lock = co_await host_lock::acquire(chosen->node.id, handles.timings.host_lock);
  if (!host_lock::may_proceed(lock)) {
    chosen->channel.reset();
    co_return failed(events, PairingError::register_failed(std::string(kHostLockBusyText)));
  }

  // Every report no request took goes to the session; the listener alone
  // holds the queue's sender, so its release (the node gone) closes it.
  auto [report_tx, report_rx] = rt::unbounded_mpsc<hidpp::HidppMessage>();
  auto listener = hidpp::channel::make_listener(
      [tx = std::move(report_tx)](const hidpp::HidppMessage& m, bool answered) mutable {
        if (answered) return;
        tx.send(m);
      });
  // Listening begins before any register of the session is written, so the queue already catches
  // reports that arrive while the opening writes are awaited.
  hidpp::channel::ListenerRegistration registration = chosen->channel->add_listener(std::move(listener));

  Run run{chosen->channel,
          chosen->kind == ReceiverKind::Bolt ? PairingPhase::BoltDiscovery : PairingPhase::UnifyingPairing,
          {},
          0,
          events};
  // The flags to leave behind: the receiver's own, else the inventory's, so
  // that it goes on announcing sleeps, wakes and arrivals after the session.
  const auto before = co_await hidpp::receiver::ReceiverHandle(run.channel).read_notification_flags();
  // The flags were read before `open_and_run` replaces them; a later read would return the
  // session's own setting and leave it in place for good.
  const auto leave = before ? *before : registers::kInventoryNotifications;

  Result result = co_await open_and_run(run, control, report_rx, handles.timings);

  // The order matters from here on: the opening is undone first, then listening stops, then the
  // flags are restored, all under the host lock. The channel is dropped before the lock, so the
  // next holder does not meet this session's traffic.
  if (!result) co_await undo_opening(run);
  run.table.clear();
  registration = hidpp::channel::ListenerRegistration{};
  // Its result is ignored: the session's outcome is decided.
  (void)co_await hidpp::receiver::ReceiverHandle(run.channel).write_notification_flags(leave);
  run.channel.reset();
  chosen->channel.reset();
  lock = host_lock::Busy{};
  // Sent last, so that whoever reacts to `Failed` finds the lock released. `Paired` needs no
  // counterpart here, because `on_report` sent it before teardown began.
  if (!result) events.send(PairingEvent{PairingEvent::Failed{result.error()}});
  co_return result;
}

}  // namespace quillfen::device::pairing

/*
 * Builds the register reports that pairing tests expect on the wire, and runs a pairing session
 * under a test's control. A test serves emulated nodes on the bench, calls start, then takes
 * events with next between its own actions and collects the outcome with finish. The session
 * shares one io_context with these calls and advances while they run it. Afterwards
 * register_writes picks the session's writes out of a node's traffic, to be compared with the
 * constants.
 */
#pragma once
// Pairing over the real native transport: emulated receivers in a fake
// sysfs tree, sessions run on the test's io_context and driven step by step.

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <memory>
#include <optional>
#include <vector>

#include "device/pairing/session.hpp"
#include "hid/bench.hpp"
#include "rt/oneshot.hpp"

namespace quillfen::device::pairing::testing {

namespace emulator = kit::emulator;
using emulator::Report;
using Result = std::expected<void, PairingError>;

// A seven-byte HID++ report: id 0x10, 0xFF for the receiver itself, 0x80 for a short register
// write, the register and three parameters.
inline Report short_write(std::uint8_t reg, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
  return {0x10, 0xFF, 0x80, reg, a, b, c};
}
// The long form with 0x82. Parameters are padded with zeros to 20 bytes, which leaves room for 16;
// further ones would be cut off.
inline Report long_write(std::uint8_t reg, std::initializer_list<std::uint8_t> params) {
  Report r{0x11, 0xFF, 0x82, reg};
  r.insert(r.end(), params);
  r.resize(20, 0);
  return r;
}
inline const Report kNotificationsOn = short_write(0x00, 0x00, 0x09, 0x00);
inline const Report kNotificationsOff = short_write(0x00, 0x00, 0x00, 0x00);
inline const Report kOpenLock = short_write(0xB2, 0x01, 0x00, 0x1E);
inline const Report kCloseLock = short_write(0xB2, 0x02, 0x00, 0x00);
inline const Report kStartDiscovery = short_write(0xC0, 0x1E, 0x01, 0x00);
inline const Report kCancelDiscovery = short_write(0xC0, 0x1E, 0x02, 0x00);
inline const Report kCancelPairing = long_write(0xC1, {0x02});

// The register writes a node received, in order.
inline std::vector<Report> register_writes(const emulator::Node& node) {
  std::vector<Report> out;
  for (const auto& r : node.received()) {
    // Register reads (0x81) and traffic for paired devices are left out, and the size is checked
    // before the bytes are indexed.
    if (r.size() >= 4 && r[1] == 0xFF && (r[2] == 0x80 || r[2] == 0x82)) out.push_back(r);
  }
  return out;
}

// A session running on the fixture's context.
struct Live {
  // Replacing or dropping this sender closes the control queue, which the session treats as a
  // cancel.
  rt::UnboundedSender<SessionControl> control;
  rt::MpscReceiver<PairingEvent> events;
  rt::OneshotReceiver<Result> result;
};

class PairingBench {
 public:
  hid::testing::Bench bench;
  asio::io_context ctx;
  // A test that waits for the deadline shortens timings.session, and must do so before start hands
  // the timings over.
  SessionTimings timings{std::chrono::seconds(90), std::chrono::milliseconds(200)};

  // Each call makes a new transport over the same bench, so a test can open channels apart from
  // the session's.
  std::shared_ptr<hid::transport::NativeTransport> transport(std::chrono::milliseconds reply_timeout =
                                                                 std::chrono::seconds(5)) {
    auto o = bench.options();
    o.channel_timings.reply_timeout = reply_timeout;
    return std::make_shared<hid::transport::NativeTransport>(o);
  }

  // Only queues the session on ctx; it first runs when next or finish drives the context. Its
  // outcome goes through a oneshot, so it can be collected after the event queue has closed.
  Live start(std::optional<std::string> uid = std::nullopt) {
    auto [control_tx, control_rx] = rt::unbounded_mpsc<SessionControl>();
    auto [event_tx, event_rx] = rt::unbounded_mpsc<PairingEvent>();
    auto [result_tx, result_rx] = rt::oneshot<Result>();
    asio::co_spawn(ctx, run_session(std::move(uid), SessionHandles{transport(), timings}, std::move(control_rx),
                                    std::move(event_tx)),
                   [tx = std::move(result_tx)](std::exception_ptr, Result r) mutable { tx.send(std::move(r)); });
    return Live{std::move(control_tx), std::move(event_rx), std::move(result_rx)};
  }

  // The session's next event; none once its queue closed.
  std::optional<PairingEvent> next(Live& live) { return kit::run_awaitable(ctx, live.events.recv()); }
  // Moves the single result out, so call it once per session. It throws if the session's end of
  // the oneshot went away without sending.
  Result finish(Live& live) {
    auto r = kit::run_awaitable(ctx, live.result.recv());
    if (!r) throw std::runtime_error("the session ended without a result");
    return std::move(*r);
  }
};

}  // namespace quillfen::device::pairing::testing

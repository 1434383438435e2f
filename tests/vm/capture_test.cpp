// Gesture capture against the real kernel: an emulated mouse served through
// uhid, armed, pressed, gestured, stopped and restored over its hidraw node.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include "device/session/gesture.hpp"
#include "hid/transport/native.hpp"
#include "kit/emulator/emulator.hpp"
#include "kit/run_awaitable.hpp"
#include "rt/mpsc.hpp"
#include "rt/oneshot.hpp"
#include "rt/timeout.hpp"
#include "vm/nodes.hpp"
#include "vm/uhid_port.hpp"

namespace quillfen::testkit {
namespace {

using device::inventory::channel_cache::ChannelCache;
using device::inventory::channel_cache::RoutedChannel;
using device::session::capture_restore::PendingRestore;
using device::session::gesture::accum::CaptureInput;

namespace em = kit::emulator;
namespace ds = device::session;
using kit::run_awaitable;
using namespace std::chrono_literals;
using Form = core::binding::BindingButton::Form;
using Tag = ds::gesture::accum::CaptureTag;
// The emulated device reports this product id, wait_for_node looks for it and the direct route
// names it, so all three must agree.
constexpr std::uint16_t kPid = 0xC0E1;

// Runs detached, so the parameters are taken by value: the coroutine's own frame holds them while
// the session runs, whatever happens to the caller's locals. The oneshot is its only way to report
// the end.
asio::awaitable<void> run_session(ds::gesture::ArmedCapture armed, ds::SessionLinks links,
                                  rt::OneshotSender<std::optional<PendingRestore>> done) {
  auto owed = co_await ds::gesture::run_capture(std::move(armed), std::move(links));
  done.send(std::move(owed));
}

// Up to `n` more inputs, each within a bound.
asio::awaitable<void> take(rt::MpscReceiver<CaptureInput>& rx, std::vector<CaptureInput>& out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    auto got = co_await rt::with_timeout(10s, rx.recv());
    // The outer optional is empty when 10 s pass, the inner when recv yields nothing. Either way
    // `out` stays short, and the test fails on the comparison instead of hanging.
    if (!got || !*got) co_return;
    out.push_back(**got);
  }
}

struct Seen {
  std::vector<CaptureInput> inputs;
  // The outer optional is empty until the session is known to have ended; the inner holds what
  // run_capture returned, empty when no restore is left over.
  std::optional<std::optional<PendingRestore>> owed;
};

// Arms, runs the session, plays the user's hand, stops, and reports what
// the watcher saw.
asio::awaitable<Seen> capture(std::shared_ptr<em::HidppDevice> mouse, RoutedChannel routed, const ChannelCache& cache) {
  Seen seen;
  auto [gate_tx, gate] = hid::device_io::make_gate();
  auto [stop_tx, stop_rx] = rt::oneshot<ds::StopCause>();
  auto [queue, rx] = rt::unbounded_mpsc<CaptureInput>();
  ds::CaptureSender tx(std::move(queue));
  ds::GestureCaptureRequest plan;
  plan.gesture_sources = {0x00C3};
  plan.buttons = {{0x0053, Form::Back}};
  // Arming comes before the links are built, because building them moves `tx` away.
  auto armed = co_await ds::gesture::arm(routed, plan, cache, tx);
  if (!armed) co_return seen;
  auto [done_tx, done_rx] = rt::oneshot<std::optional<PendingRestore>>();
  ds::SessionLinks links{cache, gate, std::move(stop_rx), std::make_shared<ds::ActiveCapture>(), std::move(tx), {}};
  asio::co_spawn(co_await asio::this_coro::executor,
                 run_session(std::move(*armed), std::move(links), std::move(done_tx)), asio::detached);
  mouse->press(0x0053);
  mouse->release(0x0053);
  co_await take(rx, seen.inputs, 2);
  // Twelve moves of (0, 30) add up to 360 on the second axis and 0 on the first; the test expects
  // one Gesture input from them, between the button's press and release.
  mouse->gesture(0x00C3, std::vector<std::pair<std::int16_t, std::int16_t>>(12, {0, 30}), 40ms);
  co_await take(rx, seen.inputs, 3);
  stop_tx.send(ds::StopCause::Stop);
  // With no input at all, the two takes give up after 10 s each and this wait after 20 s: 40 s,
  // within the 60 s the test allows the whole coroutine.
  auto owed = co_await rt::with_timeout(20s, done_rx.recv());
  // Two layers are peeled off, the timeout's and the receiver's; the third, run_capture's own, is
  // kept so that "ended, nothing owed" differs from "never ended".
  if (owed && *owed) seen.owed.emplace(std::move(**owed));
  co_return seen;
}

TEST(CaptureOverHidraw, ArmPressGestureStopRestore) {
  em::DeviceSpec spec;
  spec.product_id = kPid;
  spec.features = {{em::feature::kReprogControls5, 6, 0}, {em::feature::kWirelessDeviceStatus, 0, 0}};
  // These ids must match the gesture source and the button in the plan that capture() arms.
  spec.controls = {
      {.cid = 0x00C3, .task = 0x00A9, .flags = em::kDivertable, .additional_flags = em::kRawXyCapable},
      {.cid = 0x0053, .task = 0x003C, .flags = em::kDivertable},
  };
  auto mouse = em::HidppDevice::direct(spec);
  std::string error;
  auto port = UhidPort::serve(mouse, &error);
  ASSERT_TRUE(port) << error;

  asio::io_context io;
  auto transport = std::make_shared<hid::transport::NativeTransport>();
  const auto node = wait_for_node(io, *transport, kPid);
  ASSERT_TRUE(node);
  auto opened = run_awaitable(io, transport->open_hidpp_channel(*node));
  ASSERT_TRUE(opened && *opened);
  using Route = core::hid::route::DeviceRoute;
  const Route route{Route::Direct{0x046D, kPid}};
  ChannelCache cache;
  // The cache gets the same open channel and route that capture() receives as its RoutedChannel.
  cache.upsert(node->id, {route}, *opened);

  auto seen = run_awaitable(io, capture(mouse, {route, *opened}, cache), 60s);
  using CI = CaptureInput;
  EXPECT_EQ(seen.inputs, (std::vector<CI>{CI::button(Tag::ButtonPress, Form::Back),
                                          CI::button(Tag::ButtonRelease, Form::Back),
                                          CI::button(Tag::ButtonPress, Form::GestureButton),
                                          CI::button(Tag::Gesture, Form::GestureButton, 1),  // Down
                                          CI::button(Tag::ButtonRelease, Form::GestureButton)}));
  // Fatal, since the next line dereferences `owed`.
  ASSERT_TRUE(seen.owed.has_value()) << "the session did not end";
  EXPECT_FALSE(seen.owed->has_value());
  // Asks the emulated mouse itself; the session has ended by now, so its state is final.
  EXPECT_TRUE(mouse->diverted_controls().empty());
  EXPECT_FALSE(mouse->reporting(0x00C3)->raw_xy);
}

}  // namespace
}  // namespace quillfen::testkit

// The device watchers' rig: emulated keyboards served over the fake sysfs
// tree and the real transport, their channels in a real channel cache, and a
// watcher running on its own thread and runtime through the supervision's
// thread body, so a test sees exactly the exit the drain would see.
#pragma once

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_core/watchers/shutdown.hpp"
#include "core/hid/route.hpp"
#include "device/inventory/channel_cache.hpp"
#include "device/inventory/probe/support.hpp"
#include "device/receiver_access.hpp"
#include "hid/device_io.hpp"
#include "kit/emulator/emulator.hpp"
#include "log/capture.hpp"
#include "rt/oneshot.hpp"

namespace quillfen::agent_core::watchers::testing {

using namespace std::chrono_literals;
namespace emu = kit::emulator;
using Route = core::hid::route::DeviceRoute;

inline constexpr auto kLimit = 20s;

// Waits for emulator state: it changes on the emulator's own thread.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = kLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A keyboard with three host keys (0x00D1 to 0x00D3) and three plain keys
// (0x00E0 to 0x00E2), on three paired hosts, now on host 0.
inline emu::DeviceSpec keyboard_spec(std::uint16_t product_id) {
  emu::DeviceSpec s;
  s.kind = emu::DeviceKind::Keyboard;
  s.product_id = product_id;
  s.features = {{emu::feature::kReprogControls5, 6, 0}, {emu::feature::kChangeHost, 1, 0}, {emu::feature::kHostsInfo, 2, 0}};
  s.controls = {
      {.cid = 0x00D1, .task = 0x00AE, .flags = emu::kDivertable},
      {.cid = 0x00D2, .task = 0x00AF, .flags = emu::kDivertable},
      {.cid = 0x00D3, .task = 0x00B0, .flags = emu::kDivertable},
      {.cid = 0x00E0, .task = 0x0001, .flags = emu::kDivertable},
      {.cid = 0x00E1, .task = 0x0002, .flags = emu::kDivertable},
      {.cid = 0x00E2, .task = 0x0003, .flags = emu::kDivertable},
  };
  s.hosts = {emu::HostSlot{1, 1, "a"}, emu::HostSlot{1, 1, "b"}, emu::HostSlot{1, 1, "c"}};
  return s;
}

inline Route direct(std::uint16_t product_id) { return Route{Route::Direct{0x046D, product_id}}; }

// One watcher on its own thread, ended through its stop request.
class WatcherRun {
 public:
  WatcherRun(WatcherMain main, std::string_view name) {
    auto [stop_tx, stop_rx] = rt::oneshot<std::monostate>();
    auto [done_tx, done_rx] = rt::oneshot<WatcherExit>();
    stop_.emplace(std::move(stop_tx));
    completion_.emplace(std::move(done_rx));
    thread_ = std::thread([m = std::move(main), s = std::move(stop_rx), c = std::move(done_tx), name]() mutable {
      run_watcher_thread(std::make_unique<asio::io_context>(1), std::move(m), std::move(s), std::move(c), name);
    });
  }
  WatcherRun(const WatcherRun&) = delete;
  WatcherRun& operator=(const WatcherRun&) = delete;
  ~WatcherRun() {
    stop_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Asks for the stop and waits for the exit; none when it did not come.
  std::optional<WatcherExit> stop(std::chrono::milliseconds limit = kLimit) {
    if (stop_) stop_->send(std::monostate{});
    return wait(limit);
  }
  std::optional<WatcherExit> wait(std::chrono::milliseconds limit = kLimit) {
    auto got = completion_->blocking_recv_until(std::chrono::steady_clock::now() + limit);
    if (!got) return std::nullopt;
    thread_.join();
    return *got;
  }

 private:
  std::optional<rt::OneshotSender<std::monostate>> stop_;
  std::optional<rt::OneshotReceiver<WatcherExit>> completion_;
  std::thread thread_;
};

// What every device watcher shares: served nodes, the cache, the gate and
// receiver access.
struct DeviceRig {
  log::ScopedCapture logs;
  device::testing::ProbeBench bench;
  device::inventory::channel_cache::ChannelCache cache;
  std::optional<hid::device_io::DeviceIoGateWriter> gate_writer;
  std::optional<hid::device_io::DeviceIoGate> gate;
  device::receiver_access::ReceiverAccess access;

  DeviceRig() {
    auto [writer, reader] = hid::device_io::make_gate();
    gate_writer.emplace(std::move(writer));
    gate.emplace(std::move(reader));
  }

  // Serves `model` and puts its channel in the cache for `routes`.
  device::testing::Served serve(std::shared_ptr<emu::Model> model, std::vector<Route> routes) {
    auto served = bench.serve(std::move(model));
    cache.upsert(served.info.id, std::move(routes), served.channel);
    return served;
  }

  std::string field(const log::Event& e, std::string_view name) const {
    const auto* v = e.field(name);
    return v ? log::to_text(*v) : std::string();
  }
  std::size_t count_with(std::string_view message, std::string_view name, std::string_view value) const {
    std::size_t n = 0;
    for (const auto& e : logs.find(message))
      if (field(e, name) == value) ++n;
    return n;
  }
};

}  // namespace quillfen::agent_core::watchers::testing

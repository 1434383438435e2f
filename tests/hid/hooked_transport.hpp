/*
 * Stands between the code under test and a real or fake transport, passing calls on to the inner
 * one and adding its effects around them. Raw devices come back wrapped, and the wrapper reads its
 * owner's switches on each write, so a test can change behaviour after a device is open. The
 * wrapper keeps a plain reference, so the transport must outlive the raw devices it handed out.
 */
#pragma once
// A transport over another one that counts enumerations and opens, can make
// raw writes hang (until cancelled) and runs a hook after each raw write
// that got through: a test's hold on the moments between two raw writes.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "hid/transport.hpp"

namespace quillfen::hid::testing {

class HookedTransport final : public transport::HidTransport {
 public:
  explicit HookedTransport(std::shared_ptr<transport::HidTransport> inner) : inner_(std::move(inner)) {}

  // Counts enumerate_nodes alone, not the HID++ variant. The coroutine body runs when awaited, so
  // a call that is not awaited is not counted, while one that fails is.
  std::atomic<int> enumerations{0};
  std::atomic<int> raw_opens{0};
  // Read once at the start of a write: clearing it lets later writes through but does not wake one
  // that already hangs.
  std::atomic<bool> hang_writes{false};
  // Set before the transport is used.
  std::function<void()> after_write;

  asio::awaitable<std::expected<std::vector<HidDeviceInfo>, transport::Error>> enumerate_nodes() override {
    ++enumerations;
    co_return co_await inner_->enumerate_nodes();
  }
  asio::awaitable<std::expected<std::vector<HidDeviceInfo>, transport::Error>> enumerate_hidpp_nodes() override {
    co_return co_await inner_->enumerate_hidpp_nodes();
  }
  asio::awaitable<std::expected<transport::ChannelPtr, transport::Error>> open_hidpp_channel(
      const HidDeviceInfo& info) override {
    co_return co_await inner_->open_hidpp_channel(info);
  }
  asio::awaitable<std::expected<std::unique_ptr<transport::RawDevice>, transport::Error>> open_raw_device(
      const HidDeviceInfo& info) override {
    ++raw_opens;
    auto device = co_await inner_->open_raw_device(info);
    // A failed open goes on unchanged, though it was counted above.
    if (!device) co_return std::unexpected(std::move(device.error()));
    co_return std::make_unique<Device>(*this, std::move(*device));
  }
  std::expected<std::unique_ptr<transport::HotplugStream>, transport::Error> watch_hotplug() override {
    return inner_->watch_hotplug();
  }

 private:
  class Device final : public transport::RawDevice {
   public:
    Device(HookedTransport& owner, std::unique_ptr<transport::RawDevice> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    asio::awaitable<std::expected<void, transport::Error>> write(std::span<const std::uint8_t> report) override {
      if (owner_.hang_writes) {
        // An hour is endless for a test. Cancelling the wait throws out of the coroutine, so the
        // report does not reach the inner device.
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await never.async_wait(asio::use_awaitable);
      }
      auto written = co_await inner_->write(report);
      // Runs before the caller sees the result, so the caller cannot begin its next write until
      // the hook returns. The check also avoids calling an empty function, which would throw.
      if (written && owner_.after_write) owner_.after_write();
      co_return written;
    }

   private:
    HookedTransport& owner_;
    std::unique_ptr<transport::RawDevice> inner_;
  };

  std::shared_ptr<transport::HidTransport> inner_;
};

}  // namespace quillfen::hid::testing

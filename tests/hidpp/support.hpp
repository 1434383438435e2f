// Shared fixtures of the HID++ channel tests: a RawHidDevice over one end of
// a SOCK_SEQPACKET socketpair, a recording traffic observer, a scripted
// device model for the emulator's socketpair node, and a helper that runs a
// coroutine to completion.
#pragma once

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "hidpp/channel.hpp"
#include "kit/run_awaitable.hpp"
#include "kit/emulator/model.hpp"
#include "kit/emulator/node.hpp"

namespace quillfen::hidpp::testing {

namespace emu = quillfen::kit::emulator;
using namespace std::chrono_literals;

inline HidppMessage short_of(std::initializer_list<std::uint8_t> b) {
  std::vector<std::uint8_t> v(b);
  return HidppMessage::make_short(v);
}

// A RawHidDevice over a seqpacket socket (which keeps report boundaries like
// hidraw). A closed peer counts as a disconnected node.
class SocketDevice final : public channel::RawHidDevice {
 public:
  struct Options {
    std::optional<channel::ReportSupport> support = channel::ReportSupport{true, true};
    std::optional<std::vector<std::uint8_t>> descriptor;  // none: reading it fails
    std::uint16_t vendor_id = 0x046D;
    std::uint16_t product_id = 0xC52B;
  };

  explicit SocketDevice(emu::UniqueFd fd) : SocketDevice(std::move(fd), Options{}) {}
  SocketDevice(emu::UniqueFd fd, Options options);

  // Shared switches, usable after the device was moved into a channel.
  struct Controls {
    std::atomic<bool> fail_writes{false};
    std::atomic<int> reads{0};
    std::atomic<int> writes{0};
    std::atomic<bool> closed{false};  // set when the device is destroyed
    // A node that takes at most this many bytes of a longer report (0: no
    // limit).
    std::atomic<std::size_t> raw_accept_limit{0};
  };
  std::shared_ptr<Controls> controls() const { return controls_; }

  ~SocketDevice() override;
  std::uint16_t vendor_id() const noexcept override { return options_.vendor_id; }
  std::uint16_t product_id() const noexcept override { return options_.product_id; }
  std::expected<void, channel::RawErrorPtr> write(std::span<const std::uint8_t> report) override;
  std::expected<std::size_t, channel::RawErrorPtr> write_counted(std::span<const std::uint8_t> report) override;
  std::expected<channel::ReadOutcome, channel::RawErrorPtr> read(std::span<std::uint8_t> buffer) override;
  int poll_fd() const noexcept override { return fd_.get(); }
  bool connected() const noexcept override { return connected_.load(); }
  std::optional<channel::ReportSupport> report_support() const override { return options_.support; }
  std::expected<std::vector<std::uint8_t>, channel::RawErrorPtr> read_report_descriptor() override;

 private:
  emu::UniqueFd fd_;
  Options options_;
  std::atomic<bool> connected_{true};
  std::shared_ptr<Controls> controls_ = std::make_shared<Controls>();
};

// Both ends of a fresh socketpair.
std::pair<emu::UniqueFd, emu::UniqueFd> socket_pair();

// Records every traffic event; can be told to throw on every call.
class RecordingObserver final : public channel::ChannelObserver {
 public:
  void on_traffic(const channel::TrafficEvent& event) override;
  std::vector<channel::TrafficEvent> events() const;
  // Events of one kind (and, for kind 4, one outcome).
  std::vector<channel::TrafficEvent> of_kind(std::uint8_t kind) const;
  // Waits (bounded) until `pred` holds over the recorded events.
  bool wait_for(const std::function<bool(const std::vector<channel::TrafficEvent>&)>& pred,
                std::chrono::milliseconds limit = 5000ms) const;
  std::atomic<bool> throw_always{false};

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<channel::TrafficEvent> events_;
};

// A device model whose answers a test scripts; by default it answers
// nothing.
class ScriptedModel final : public emu::Model {
 public:
  using Script = std::function<void(std::span<const std::uint8_t> request, std::vector<emu::Outgoing>& out)>;
  explicit ScriptedModel(Script script = {}) : script_(std::move(script)) {}
  void set_script(Script script);
  emu::NodeDescription describe() const override;

 protected:
  void answer(std::span<const std::uint8_t> request, std::vector<emu::Outgoing>& out) override;

 private:
  std::mutex mutex_;
  Script script_;
};

// An answering script: echoes every request back unchanged.
ScriptedModel::Script echo_script();

// A channel over the emulator's socketpair node serving `model`.
struct Rig {
  std::shared_ptr<emu::Node> node;
  std::shared_ptr<channel::HidppChannel> channel;
  std::shared_ptr<RecordingObserver> observer;
  std::shared_ptr<SocketDevice::Controls> device;
};

struct RigOptions {
  channel::Timings timings = {};
  SocketDevice::Options device = {};
  bool observe = true;
};

Rig make_rig(std::shared_ptr<emu::Model> model, RigOptions options = {});

// Short timings for the tests that wait out a timeout or a parked entry.
channel::Timings short_timings();

// Spawns `aw` on `ex`; the future gets its result or its exception.
template <class T, class Executor, class Token>
std::future<T> spawn_to_future(const Executor& ex, asio::awaitable<T> aw, Token&& token) {
  auto promise = std::make_shared<std::promise<T>>();
  auto fut = promise->get_future();
  asio::co_spawn(
      ex,
      [promise, aw = std::move(aw)]() mutable -> asio::awaitable<void> {
        promise->set_value(co_await std::move(aw));
      },
      std::forward<Token>(token)([promise](std::exception_ptr e) {
        if (e) promise->set_exception(e);
      }));
  return fut;
}

// Passes the completion handler through unchanged.
struct PlainToken {
  template <class H>
  H operator()(H h) const {
    return h;
  }
};

// Runs `aw` to completion on `ctx` (from this thread) and returns its result.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> aw) {
  return kit::run_awaitable(ctx, std::move(aw));
}

// An io_context run by a thread of its own, for tests that act on the
// channel while requests are in progress.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(ctx_)), thread_([this] { ctx_.run(); }) {}
  ~Loop() {
    work_.reset();
    ctx_.stop();
    thread_.join();
  }
  asio::io_context& context() noexcept { return ctx_; }

  template <class T>
  std::future<T> spawn(asio::awaitable<T> aw) {
    return spawn_to_future(ctx_.get_executor(), std::move(aw), PlainToken{});
  }

  // A spawned operation that the test can cancel (as a caller's time limit
  // or a dropped task would).
  template <class T>
  struct Cancellable {
    std::future<T> result;
    std::shared_ptr<asio::cancellation_signal> signal;
  };
  template <class T>
  Cancellable<T> spawn_cancellable(asio::awaitable<T> aw) {
    auto sig = std::make_shared<asio::cancellation_signal>();
    auto fut = spawn_to_future(ctx_.get_executor(), std::move(aw), [sig](auto handler) {
      return asio::bind_cancellation_slot(sig->slot(), std::move(handler));
    });
    return {std::move(fut), sig};
  }
  template <class T>
  void cancel(Cancellable<T>& op) {
    auto sig = op.signal;
    asio::post(ctx_, [sig] { sig->emit(asio::cancellation_type::terminal); });
  }

 private:
  asio::io_context ctx_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Polls `pred` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5000ms);

// Waits (bounded) for a future; false when it did not become ready.
template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds limit = 5000ms) {
  return f.wait_for(limit) == std::future_status::ready;
}

// Report bytes from a list, for test vectors written in report numbering.
emu::Report bytes(std::initializer_list<std::uint8_t> b);

// The message of a report written in report bytes.
HidppMessage message_of(std::initializer_list<std::uint8_t> report);

}  // namespace quillfen::hidpp::testing

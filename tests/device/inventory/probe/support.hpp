// The probes' bench: the real native transport over the fake sysfs tree and
// emulated nodes, with one channel opened per served node.
#pragma once

#include <asio/io_context.hpp>

#include <chrono>
#include <memory>

#include "hid/bench.hpp"
#include "hidpp/channel.hpp"
#include "kit/run_awaitable.hpp"

namespace quillfen::device::testing {

namespace emu = kit::emulator;
using namespace std::chrono_literals;
using ChannelPtr = std::shared_ptr<hidpp::channel::HidppChannel>;

struct Served {
  const kit::sysfs::Node* node = nullptr;
  hid::HidDeviceInfo info;
  ChannelPtr channel;
};

class ProbeBench {
 public:
  ProbeBench() : transport_(make_transport(bench_)) {}

  // A short park, so that a re-asked entry is sent again within the walk's
  // short test race.
  static std::shared_ptr<hid::transport::NativeTransport> make_transport(hid::testing::Bench& bench) {
    auto options = bench.options();
    options.channel_timings.park_duration = 50ms;
    // A sleeping device costs a test this long, not the agent's 5 s.
    options.channel_timings.reply_timeout = 2s;
    return std::make_shared<hid::transport::NativeTransport>(options);
  }

  // Serves `model` and opens its HID++ channel.
  Served serve(std::shared_ptr<emu::Model> model) {
    const auto& node = bench_.serve(model);
    auto list = run(transport_->enumerate_hidpp_nodes());
    Served s;
    s.node = &node;
    for (const auto& info : *list)
      if (info.id == node.id_text()) s.info = info;
    auto opened = run(transport_->open_hidpp_channel(s.info));
    if (opened) s.channel = *opened;
    return s;
  }

  template <class T>
  T run(asio::awaitable<T> aw, std::chrono::milliseconds limit = 20s) {
    return kit::run_awaitable(ctx_, std::move(aw), limit);
  }

  hid::testing::Bench& bench() { return bench_; }
  const std::shared_ptr<hid::transport::NativeTransport>& transport() const { return transport_; }

 private:
  hid::testing::Bench bench_;
  std::shared_ptr<hid::transport::NativeTransport> transport_;
  asio::io_context ctx_;
};

}  // namespace quillfen::device::testing

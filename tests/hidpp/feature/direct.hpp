// A directly attached emulated device behind a real channel, and feature
// handles to it by feature id.
#pragma once

#include <gtest/gtest.h>

#include "hidpp/feature.hpp"
#include "hidpp/support.hpp"
#include "kit/emulator/emulator.hpp"
#include "rt/mpsc.hpp"

namespace quillfen::hidpp::testing {

struct Direct {
  std::shared_ptr<emu::HidppDevice> device;
  Rig rig;
  asio::io_context ctx;

  explicit Direct(emu::DeviceSpec spec, RigOptions options = {})
      : device(emu::HidppDevice::direct(std::move(spec))), rig(make_rig(device, options)) {}

  feature::FeatureHandle handle(std::uint16_t id) {
    auto index = device->feature_index(id);
    EXPECT_TRUE(index.has_value()) << "feature " << id << " not in the table";
    return feature::FeatureHandle{rig.channel, 0xFF, index.value_or(0)};
  }
  std::uint8_t index(std::uint16_t id) const { return device->feature_index(id).value_or(0); }

  template <class T>
  T run(asio::awaitable<T> aw) {
    return testing::run(ctx, std::move(aw));
  }

  // A fault on the requests to feature `id` (and `function`, when given).
  void fault(emu::Fault::Kind kind, std::uint16_t id, std::optional<std::uint8_t> function, emu::Report reply = {},
             std::uint8_t code = 0) {
    emu::Fault f;
    f.kind = kind;
    f.match.byte2 = index(id);
    f.match.function = function;
    f.reply = std::move(reply);
    f.code = code;
    device->add_fault(f);
  }
};

// The next event of a subscription within `limit`; none when nothing came
// or the queue closed.
template <class E>
std::optional<E> next_event(rt::MpscReceiver<E>& rx, std::chrono::milliseconds limit = 5000ms) {
  std::optional<E> got;
  eventually(
      [&] {
        auto v = rx.try_recv();
        if (v) {
          got = std::move(*v);
          return true;
        }
        return v.error() == rt::TryRecvError::Closed;
      },
      limit);
  return got;
}

// A device spec whose table lists `ids` (after Root and FeatureSet).
inline emu::DeviceSpec spec_with(std::initializer_list<std::uint16_t> ids) {
  emu::DeviceSpec s;
  for (auto id : ids) s.features.push_back(emu::Feature{id, 0, 0});
  return s;
}

}  // namespace quillfen::hidpp::testing

// Route channel open: finds or opens the HID++ channel serving a route
// without the inventory, for host switching. Its pool remembers only the
// channels it handed out, weakly. Also the one hidraw node behind a raw
// route, for raw writes that bypass HID++.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hid/route.hpp"
#include "device/error.hpp"
#include "device/host_lock.hpp"
#include "device/host_switch_error.hpp"
#include "hid/transport.hpp"
#include "hidpp/channel/observation/receiver.hpp"
#include "rt/mutex.hpp"

namespace quillfen::device::channel::route {

inline constexpr std::string_view kTarget = "quillfen_device::channel::route";

using ChannelPtr = std::shared_ptr<hidpp::channel::HidppChannel>;

struct RouteTimings {
  std::chrono::steady_clock::duration call = std::chrono::seconds(5);
  std::chrono::steady_clock::duration host_lock = host_lock::kBudget;
};

class ChannelPool {
 public:
  struct Entry {
    core::hid::route::DeviceRoute route;
    std::weak_ptr<hidpp::channel::HidppChannel> channel;
  };

  explicit ChannelPool(std::shared_ptr<hid::transport::HidTransport> transport, RouteTimings timings = {},
                       std::optional<std::filesystem::path> lock_dir = std::nullopt)
      : transport_(std::move(transport)), timings_(timings), lock_dir_(std::move(lock_dir)) {}

  const std::shared_ptr<hid::transport::HidTransport>& transport() const noexcept { return transport_; }
  const RouteTimings& timings() const noexcept { return timings_; }
  // The host-lock directory; none: the system one.
  const std::optional<std::filesystem::path>& lock_dir() const noexcept { return lock_dir_; }
  rt::AsyncMutex& mutex() noexcept { return mutex_; }
  // Guarded by `mutex()`.
  std::vector<Entry>& entries() noexcept { return entries_; }

 private:
  std::shared_ptr<hid::transport::HidTransport> transport_;
  RouteTimings timings_;
  std::optional<std::filesystem::path> lock_dir_;
  rt::AsyncMutex mutex_;
  std::vector<Entry> entries_;
};

// The receiver's UID as the inventory reads it (Bolt: register 0xFB; the
// Unifying family: 0xB5 page 0x03 in upper-case hex); none when unreadable.
asio::awaitable<std::optional<std::string>> read_receiver_uid(hidpp::channel::observation::ReceiverKind kind,
                                                              const ChannelPtr& channel);

// The channel serving `route`; null when no node qualified. Calls are served
// one after the other.
asio::awaitable<std::expected<ChannelPtr, HostSwitchError>> open_route_channel(ChannelPool& pool,
                                                                               core::hid::route::DeviceRoute route,
                                                                               std::string operation);

// Enumerates the transport once and tests every node against the route.
// None when no node matches (or the route is not a `RawHid` route, which
// never asks the transport); two matches are `AmbiguousRawDevice`, since
// writing either could reach the wrong light.
asio::awaitable<std::expected<std::optional<hid::HidDeviceInfo>, DeviceError>> find_raw_node(
    hid::transport::HidTransport& transport, const core::hid::route::DeviceRoute& route);

}  // namespace quillfen::device::channel::route

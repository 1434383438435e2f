/*
 * Finds or opens the channel that serves a route. A request waits for the pool's mutex, looks for
 * a channel handed out earlier that is still alive, and only then enumerates nodes and opens them
 * one by one. A receiver must also prove its UID through a register read made under the host lock,
 * while a direct device is taken on its vendor and product ids. The time limit spans the whole
 * path, including the wait for the mutex.
 */
#include "device/channel/route.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "device/channel/raw_route.hpp"
#include "device/host_lock.hpp"
#include "hidpp/channel/observation/receiver.hpp"
#include "hidpp/receiver/bolt.hpp"
#include "hidpp/receiver/unifying.hpp"
#include "log/log.hpp"
#include "rt/timeout.hpp"

namespace quillfen::device::channel::route {

namespace {

using core::hid::route::DeviceRoute;
using hidpp::channel::observation::ReceiverKind;
using Result = std::expected<ChannelPtr, HostSwitchError>;

struct ReceiverWant {
  ReceiverKind kind;
  std::string uid;
};

// None means the route does not go through a receiver, which is how the callers below tell the
// cases apart.
std::optional<ReceiverWant> receiver_want(const DeviceRoute& route) {
  if (const auto* b = std::get_if<DeviceRoute::Bolt>(&route.value)) return ReceiverWant{ReceiverKind::Bolt, b->receiver_uid};
  if (const auto* u = std::get_if<DeviceRoute::Unifying>(&route.value))
    return ReceiverWant{ReceiverKind::Unifying, u->receiver_uid};
  return std::nullopt;
}

asio::awaitable<host_lock::Outcome> take_lock(const ChannelPool& pool, std::string node) {
  if (pool.lock_dir()) co_return co_await host_lock::acquire_in(*pool.lock_dir(), std::move(node), pool.timings().host_lock);
  co_return co_await host_lock::acquire(std::move(node), pool.timings().host_lock);
}

// The caller must hold the pool's mutex: the reference to the entries is used on both sides of
// several awaits.
asio::awaitable<Result> open_locked(ChannelPool& pool, const DeviceRoute& route) {
  auto& entries = pool.entries();
  // Entries hold weak pointers, so those whose users have all gone are swept here before the
  // lookup.
  std::erase_if(entries, [](const ChannelPool::Entry& e) { return e.channel.expired(); });

  const auto want = receiver_want(route);
  if (want) {
    for (const auto& e : entries) {
      const auto have = receiver_want(e.route);
      // Only kind and UID are compared, so routes that differ elsewhere share the receiver's one
      // channel. A stored "ab12" serves a wanted "AB12".
      if (!have || have->kind != want->kind || !core::text::eq_ignore_ascii_case(have->uid, want->uid)) continue;
      // The last user may have dropped the channel since the sweep, so the lock can still fail and
      // the search goes on.
      if (auto channel = e.channel.lock()) co_return channel;
    }
  }
  // Past this point a route that is not direct has its `want` dereferenced, so a new route kind
  // needs an exit here or a case in receiver_want.
  if (std::holds_alternative<DeviceRoute::RawHid>(route.value)) co_return ChannelPtr{};
  const auto* direct = std::get_if<DeviceRoute::Direct>(&route.value);
  if (direct) {
    for (const auto& e : entries) {
      if (e.route != route) continue;
      if (auto channel = e.channel.lock()) co_return channel;
    }
  }

  // Every HID++ node, so that a direct device is found as well as a receiver.
  auto nodes = co_await pool.transport()->enumerate_hidpp_nodes();
  if (!nodes) co_return std::unexpected(HostSwitchError(HostSwitchError::Hid{std::move(nodes.error())}));

  for (const auto& node : *nodes) {
    if (direct) {
      if (node.vendor_id != direct->vendor_id || node.product_id != direct->product_id) continue;
    } else {
      // This only sorts out nodes that are no receiver; the exact kind is compared after the open.
      const auto kind = hidpp::channel::observation::receiver_kind(node.vendor_id, node.product_id);
      if (!kind) continue;
    }
    auto opened = co_await pool.transport()->open_hidpp_channel(node);
    // An open error ends the whole search, whereas a null channel just passes on to the next node.
    if (!opened) co_return std::unexpected(HostSwitchError(HostSwitchError::Hid{std::move(opened.error())}));
    ChannelPtr channel = std::move(*opened);
    if (!channel) continue;

    if (!direct) {
      auto hub = hidpp::channel::observation::observe_receiver_notifications(channel);
      if (!hub || hub->kind() != want->kind) continue;
      // Taken only for a receiver of the right kind, just before its registers are read, so other
      // processes are held up as briefly as possible.
      auto lock = co_await take_lock(pool, node.id);
      if (!host_lock::may_proceed(lock)) {
        QF_DEBUG(kTarget, "receiver register phase held elsewhere — passing the node over", {{"node", node.id}});
        continue;
      }
      auto uid = co_await read_receiver_uid(want->kind, channel);
      // Overwriting the outcome destroys the guard inside it, which frees the node before the UID
      // is even compared.
      lock = host_lock::Busy{};  // released right after the read
      if (!uid || !core::text::eq_ignore_ascii_case(*uid, want->uid)) continue;
    }
    // The pool stores a weak copy, so the caller's pointer is what keeps the channel open.
    entries.push_back(ChannelPool::Entry{route, channel});
    co_return channel;
  }
  co_return ChannelPtr{};
}

// The route is taken by value so that it lives in this frame while open_locked refers to it; the
// guard is held until that call has finished.
asio::awaitable<Result> open_serialised(ChannelPool& pool, DeviceRoute route) {
  auto guard = co_await pool.mutex().lock();
  co_return co_await open_locked(pool, route);
}

}  // namespace

asio::awaitable<std::optional<std::string>> read_receiver_uid(ReceiverKind kind, const ChannelPtr& channel) {
  if (kind == ReceiverKind::Bolt) {
    // Named receivers: g++ 12 destroys temporaries inside a co_await twice.
    const hidpp::receiver::bolt::BoltReceiver bolt(channel);
    auto id = co_await bolt.read_unique_id();
    co_return id ? std::optional(std::move(*id)) : std::nullopt;
  }
  const hidpp::receiver::unifying::UnifyingReceiver unifying(channel);
  auto id = co_await unifying.read_receiver_uid();
  co_return id ? std::optional(std::move(*id)) : std::nullopt;
}

asio::awaitable<Result> open_route_channel(ChannelPool& pool, DeviceRoute route, std::string operation) {
  // The limit starts before the mutex is taken, so time spent queueing behind another open counts
  // against it.
  auto outcome = co_await rt::with_timeout(pool.timings().call, open_serialised(pool, std::move(route)));
  if (!outcome) co_return std::unexpected(HostSwitchError(HostSwitchError::TimedOut{std::move(operation)}));
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<std::optional<hid::HidDeviceInfo>, DeviceError>> find_raw_node(
    hid::transport::HidTransport& transport, const DeviceRoute& route) {
  using Found = std::expected<std::optional<hid::HidDeviceInfo>, DeviceError>;
  if (!std::holds_alternative<DeviceRoute::RawHid>(route.value)) co_return Found{std::nullopt};
  auto nodes = co_await transport.enumerate_nodes();
  if (!nodes) co_return std::unexpected(device::not_connected(nodes.error()));
  std::optional<hid::HidDeviceInfo> found;
  for (auto& node : *nodes) {
    if (!raw_route::route_matches_node(route, node)) continue;
    // A second match ends the search at once, and the node found first is not returned.
    if (found) {
      QF_WARN(kTarget, "multiple raw HID nodes matched one route");
      co_return std::unexpected(DeviceError(DeviceError::AmbiguousRawDevice{}));
    }
    found = std::move(node);
  }
  co_return Found{std::move(found)};
}

}  // namespace quillfen::device::channel::route

/*
 * Moves a keyboard and its linked devices to another host in two phases: a preparation that looks
 * up features and checks the host, and a write that acts on what it found. A PreparedHostChange
 * carries the result between them, including whether a write is needed at all. switch_host runs
 * both phases for each device and passes the keyboard's open channel along, so that linked devices
 * behind the same receiver can reuse it. Failures travel back as HostSwitchError values, and only
 * the keyboard's reach the caller.
 */
#include <fmt/format.h>

#include "core/text.hpp"
#include "device/session/capture_restore.hpp"
#include "device/session/host_switch.hpp"
#include "device/session/host_switch/step.hpp"
#include "hidpp/device.hpp"
#include "hidpp/feature/change_host.hpp"
#include "hidpp/feature/hosts_info.hpp"
#include "hidpp/feature/root.hpp"
#include "log/log.hpp"

namespace quillfen::device::session::host_switch {

namespace {

using core::hid::route::DeviceRoute;
using detail::timed_step;
using hidpp::feature::FeatureId;

bool same_receiver(const DeviceRoute& a, const DeviceRoute& b) {
  // The number tags the receiver kind, so a Bolt and a Unifying receiver never match even with
  // equal uids. Other routes have no receiver and yield none.
  const auto uid = [](const DeviceRoute& r) -> std::optional<std::pair<int, std::string>> {
    if (const auto* x = std::get_if<DeviceRoute::Bolt>(&r.value)) return std::pair{0, x->receiver_uid};
    if (const auto* x = std::get_if<DeviceRoute::Unifying>(&r.value)) return std::pair{1, x->receiver_uid};
    return std::nullopt;
  };
  const auto ua = uid(a);
  const auto ub = uid(b);
  // Two routes without a receiver do not match, even when they are equal. Bolt "ab12" and Bolt
  // "AB12" do match, since case is ignored.
  return ua && ub && ua->first == ub->first && core::text::eq_ignore_ascii_case(ua->second, ub->second);
}

}  // namespace

namespace {

// A linked device on the keyboard's receiver shares its channel; any other
// opens its own.
asio::awaitable<std::expected<PreparedHostChange, HostSwitchError>> prepare_linked(
    channel::route::ChannelPool& pool, const DeviceRoute& keyboard, const channel::route::ChannelPtr& keyboard_channel,
    const DeviceRoute& route, std::uint8_t host, HostSwitchTimings timings) {
  channel::route::ChannelPtr ch = keyboard_channel;
  if (!same_receiver(route, keyboard)) {
    auto opened = co_await channel::route::open_route_channel(pool, route, "opening linked device channel");
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    // Opening can succeed and still give an empty pointer, which means the device was not found.
    if (!*opened) co_return std::unexpected(HostSwitchError(HostSwitchError::TargetNotFound{}));
    ch = std::move(*opened);
  }
  // Taken from the linked device's own route: on a shared channel this index is what tells it
  // apart from the keyboard.
  const auto index = core::hid::route::device_index(route);
  auto prepared = co_await prepare_host_change(ch, index, host, timings);
  co_return prepared;
}

}  // namespace

// Runs up to five timed steps, each with its own deadline, so at the default 5 seconds a slow
// device can hold this for nearly 25. The first three must succeed. The last two only look for an
// empty slot, and failing to read it does not block the change.
asio::awaitable<std::expected<PreparedHostChange, HostSwitchError>> prepare_host_change(
    const std::shared_ptr<hidpp::channel::HidppChannel>& channel, std::uint8_t device_index, std::uint8_t host,
    HostSwitchTimings timings) {
  auto device = co_await timed_step("opening host-change device", timings,
                                    hidpp::device::Device::open(channel, device_index));
  if (!device) co_return std::unexpected(std::move(device.error()));
  const auto root = device->root()->handle;
  auto lookup = co_await timed_step("locating host-change feature", timings,
                                    hidpp::feature::root::get_feature(root, FeatureId::ChangeHost));
  if (!lookup) co_return std::unexpected(std::move(lookup.error()));
  if (!*lookup) co_return std::unexpected(HostSwitchError(HostSwitchError::Hidpp{"ChangeHost is unsupported"}));
  PreparedHostChange prepared{{channel, device_index, (*lookup)->index}, device_index, host, true};

  auto current = co_await timed_step("reading current host", timings,
                                     hidpp::feature::change_host::get_host_info(prepared.change_host));
  if (!current) co_return std::unexpected(std::move(current.error()));
  // Hosts count from zero: with a count of 3, hosts 0 to 2 pass and 3 is refused. Checking here
  // also keeps an out-of-range host from reaching the slot query below.
  if (host >= current->count)
    co_return std::unexpected(HostSwitchError(
        HostSwitchError::Hidpp{fmt::format("host {} is outside device host count {}", host, current->count)}));
  // Already there, so the slot check is skipped and the write becomes a no-op.
  if (host == current->current) {
    prepared.needs_write = false;
    co_return prepared;
  }

  auto info = co_await timed_step("locating hosts-info feature", timings,
                                  hidpp::feature::root::get_feature(root, FeatureId::HostsInfo));
  if (!info) {
    QF_DEBUG(kTarget, "hosts-info lookup failed; treating the slot as usable",
             {{"host", host}, {"error", info.error().to_string()}});
    co_return prepared;
  }
  // Without this feature an empty slot cannot be detected, and the change goes ahead.
  if (!*info) co_return prepared;
  const hidpp::feature::FeatureHandle hosts_info{channel, device_index, (*info)->index};
  auto status = co_await timed_step("reading host slot status", timings,
                                    hidpp::feature::hosts_info::get_host_status(hosts_info, host));
  if (!status) {
    QF_DEBUG(kTarget, "host slot status is unreadable; treating the slot as usable",
             {{"host", host}, {"error", status.error().to_string()}});
    co_return prepared;
  }
  // Only a status of zero refuses the host; any other value counts as usable.
  if (*status == 0) co_return std::unexpected(HostSwitchError(HostSwitchError::HostSlotEmpty{host}));
  co_return prepared;
}

// The argument is held by reference across the await, so the caller's object must live until this
// finishes. A false result is a success with nothing sent, not a failure.
asio::awaitable<std::expected<bool, HostSwitchError>> write_current_host(PreparedHostChange&& prepared,
                                                                         HostSwitchTimings timings) {
  if (!prepared.needs_write) {
    QF_DEBUG(kTarget, "device already uses requested host",
             {{"device_index", prepared.device_index}, {"host", prepared.host}});
    co_return false;
  }
  auto written =
      co_await timed_step("writing current host", timings,
                              hidpp::feature::change_host::set_current_host(prepared.change_host, prepared.host));
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return true;
}

// The routes are taken by value and live in the coroutine, but the pool is a reference and must
// outlive it.
asio::awaitable<std::expected<bool, HostSwitchError>> switch_host(channel::route::ChannelPool& pool,
                                                                  DeviceRoute keyboard,
                                                                  std::vector<DeviceRoute> linked, std::uint8_t host,
                                                                  HostSwitchTimings timings) {
  auto keyboard_channel = co_await channel::route::open_route_channel(pool, keyboard, "opening keyboard channel");
  if (!keyboard_channel) co_return std::unexpected(std::move(keyboard_channel.error()));
  if (!*keyboard_channel) co_return std::unexpected(HostSwitchError(HostSwitchError::KeyboardNotFound{}));
  // An error here returns before any linked device is touched.
  auto keyboard_change =
      co_await prepare_host_change(*keyboard_channel, core::hid::route::device_index(keyboard), host, timings);
  if (!keyboard_change) co_return std::unexpected(std::move(keyboard_change.error()));

  // Each device stands alone: if the second of three fails, the third is still tried.
  for (const auto& route : linked) {
    auto prepared = co_await prepare_linked(pool, keyboard, *keyboard_channel, route, host, timings);
    if (!prepared) {
      QF_DEBUG(kTarget, "linked device host switch preparation failed",
               {{"error", prepared.error().to_string()}, {"route", route.to_string()}, {"host", host}});
      continue;
    }
    auto written = co_await write_current_host(std::move(*prepared), timings);
    if (!written)
      QF_DEBUG(kTarget, "linked device host switch failed",
               {{"error", written.error().to_string()}, {"route", route.to_string()}, {"host", host}});
  }

  // If this write fails, linked devices that were already switched are not moved back.
  auto written = co_await write_current_host(std::move(*keyboard_change), timings);
  if (!written) co_return std::unexpected(std::move(written.error()));
  if (*written) QF_DEBUG(kTarget, "keyboard host switched", {{"host", host}, {"route", keyboard.to_string()}});
  co_return *written;
}

}  // namespace quillfen::device::session::host_switch

// Host switching on a multi-host keyboard: the session that makes its host
// keys report to us until one is pressed, the restore of those keys, and the
// host change that moves the keyboard and its linked devices to a host.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/hid/route.hpp"
#include "device/channel/route.hpp"
#include "device/host_switch_error.hpp"
#include "device/inventory/channel_cache.hpp"
#include "device/session/capture_restore.hpp"
#include "device/session/wake.hpp"
#include "hid/device_io.hpp"
#include "hidpp/channel.hpp"
#include "hidpp/feature.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "rt/oneshot.hpp"

namespace quillfen::device::session::host_switch {

inline constexpr std::string_view kTarget = "quillfen_device::session::host_switch";

struct HostSwitchTimings {
  // Each HID++ step's own deadline.
  std::chrono::steady_clock::duration step = std::chrono::seconds(5);
};

// The host a control selects: by control id 0x00D1..0x00D3, else by task id
// 0x00AE..0x00B0; none for any other control.
std::optional<std::uint8_t> host_of(std::uint16_t cid, std::uint16_t task_id) noexcept;

enum class ReportingMode : std::uint8_t { Divert, Analytics };

struct HostControl {
  hidpp::feature::reprog_controls::ControlReporting saved;  // as read before any change
  std::uint16_t cid = 0;
  ReportingMode mode = ReportingMode::Divert;
  std::uint8_t host = 0;
  friend bool operator==(const HostControl&, const HostControl&) = default;
};

// What undoes a session's changes, possibly later and on another channel.
struct HostControlRestore : capture_restore::OwedRestore {
  std::vector<HostControl> controls;  // never empty
  std::uint8_t feature_index = 0;     // of 0x1B04
};

// None when the list is empty (the list is then dropped).
std::optional<HostControlRestore> channel_ref_with_payload(const inventory::channel_cache::RoutedChannel& routed,
                                                           std::uint8_t feature_index,
                                                           std::vector<HostControl> controls);

struct HostSwitchOutcome {
  bool host_key_pressed = false;
  std::uint8_t host = 0;  // meaningful only when pressed
  std::optional<HostControlRestore> pending;
};

struct HostSwitchFailure {
  HostSwitchError error;
  std::optional<HostControlRestore> pending;
};

// Stop: false from the watcher; true (the keyboard went away) or a dropped
// sender means the channel is not to be trusted, and the restore is owed
// unwritten.
using StopSignal = rt::OneshotReceiver<bool>;

// `wake_rearm` (may be empty) is told, once the keys are armed, whether the
// session diverts them again by itself on the keyboard's wake broadcast.
asio::awaitable<std::expected<HostSwitchOutcome, HostSwitchFailure>> run_session(
    core::hid::route::DeviceRoute route, inventory::channel_cache::ChannelCache cache,
    hid::device_io::DeviceIoGate gate, StopSignal stop, HostSwitchTimings timings = {}, WakeRearm wake_rearm = {});

// One pass; none when done, else the request back, unchanged but for
// `warned`. Every key is written back native, whatever was saved; a keyboard
// that does not answer one write is not asked for the rest.
asio::awaitable<std::optional<HostControlRestore>> restore_controls(HostControlRestore request,
                                                                    const inventory::channel_cache::ChannelCache& cache,
                                                                    HostSwitchTimings timings = {});
asio::awaitable<std::expected<void, HostSwitchError>> restore_control(const hidpp::feature::FeatureHandle& feature,
                                                                      const HostControl& control,
                                                                      HostSwitchTimings timings = {});

// Host change.

struct PreparedHostChange {
  hidpp::feature::FeatureHandle change_host;  // 0x1814
  std::uint8_t device_index = 0;
  std::uint8_t host = 0;
  bool needs_write = false;
};

// Only reads: every check is made before anything is written.
asio::awaitable<std::expected<PreparedHostChange, HostSwitchError>> prepare_host_change(
    const std::shared_ptr<hidpp::channel::HidppChannel>& channel, std::uint8_t device_index, std::uint8_t host,
    HostSwitchTimings timings = {});
// True when the change-host report went out; no reply is awaited.
asio::awaitable<std::expected<bool, HostSwitchError>> write_current_host(PreparedHostChange&& prepared,
                                                                         HostSwitchTimings timings = {});
// The keyboard is prepared first, each linked device prepared and written
// in turn, and the keyboard written last. Linked failures are only logged.
// True when the keyboard's change went out (false: it already used `host`).
asio::awaitable<std::expected<bool, HostSwitchError>> switch_host(channel::route::ChannelPool& pool,
                                                                  core::hid::route::DeviceRoute keyboard,
                                                                  std::vector<core::hid::route::DeviceRoute> linked,
                                                                  std::uint8_t host, HostSwitchTimings timings = {});

}  // namespace quillfen::device::session::host_switch

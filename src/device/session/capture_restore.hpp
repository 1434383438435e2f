// Giving a device back what a capture session diverted: its captured
// controls report natively again and a diverted thumb wheel is native. A
// restore that cannot finish is returned to the caller, who runs it again.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/hid/route.hpp"
#include "device/inventory/channel_cache.hpp"
#include "device/reprog_controls.hpp"
#include "hidpp/error.hpp"

namespace quillfen::hidpp::channel {
class HidppChannel;
}

namespace quillfen::device::session::capture_restore {

inline constexpr std::string_view kTarget = "quillfen_device::session::capture_restore";
inline constexpr std::string_view kControlLabel = "captured control";
inline constexpr std::string_view kThumbWheelLabel = "thumb wheel";

// A diverted control with its reporting as read before the change.
struct CapturedControl {
  std::uint16_t cid = 0;
  reprog_controls::ControlReporting before;
  friend bool operator==(const CapturedControl&, const CapturedControl&) = default;
};

struct CapturedControls {
  std::vector<CapturedControl> controls;  // capture order
  std::uint8_t feature_index = 0;         // of 0x1B04
  friend bool operator==(const CapturedControls&, const CapturedControls&) = default;
};

struct PendingRestore {
  std::optional<CapturedControls> captured;  // never an empty list
  std::optional<std::uint8_t> thumbwheel_index;  // set when the wheel was diverted
  core::hid::route::DeviceRoute route;
  // Does not keep the channel alive: a gone channel lets the restore run.
  std::weak_ptr<hidpp::channel::HidppChannel> session_channel;
  bool force = false;
  // A failed run of this job has been logged at WARN; later failures of the
  // same job log at DEBUG, so an owed restore warns once, not once a try.
  bool warned = false;

  // None when nothing was captured and no thumb wheel was diverted; force
  // starts clear.
  static std::optional<PendingRestore> make(std::vector<CapturedControl> controls, std::uint8_t reprog_index,
                                            std::optional<std::uint8_t> thumbwheel_index,
                                            core::hid::route::DeviceRoute route,
                                            const std::shared_ptr<hidpp::channel::HidppChannel>& channel);
};

using core::hid::route::device_index;

// None when restored; otherwise the job, still owed and unchanged but for
// `warned`. Writes only when the route is served, and (unless forced) by
// another channel than the session's own. A device that does not answer one
// write is not asked for the rest: they would each wait out the same reply
// limit, and the job stays owed anyway.
asio::awaitable<std::optional<PendingRestore>> restore_controls(PendingRestore job,
                                                                const inventory::channel_cache::ChannelCache& cache);

// An unforced restore writes only through a channel other than the
// session's own, since the session lost its device there. When that very
// channel serves the device again, the device came back to it: the restore
// must write there, or it stays owed and the device never gets a session.
// Forces `job` in that case.
void restore_on_own_channel_when_back(PendingRestore& job, const inventory::channel_cache::ChannelCache& cache);

// True when the write succeeded; a failure is logged (at DEBUG when `repeat`:
// its job already warned) and dropped.
bool warn_restore_failed(const std::expected<void, hidpp::Error>& outcome, std::string_view control,
                         bool repeat = false);

// The device did not answer at all (no reply, or none within the limit).
bool unanswered(const hidpp::Error& error) noexcept;

}  // namespace quillfen::device::session::capture_restore

// Giving a device back what a session diverted: its captured controls report
// natively again and a diverted thumb wheel is native. A restore that cannot
// finish is returned to the caller, who runs it again. Every session's
// restore (the host keys' too) runs through `run_restore`.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/hid/route.hpp"
#include "device/inventory/channel_cache.hpp"
#include "hidpp/error.hpp"
#include "hidpp/feature/reprog_controls.hpp"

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
  hidpp::feature::reprog_controls::ControlReporting before;
  friend bool operator==(const CapturedControl&, const CapturedControl&) = default;
};

struct CapturedControls {
  std::vector<CapturedControl> controls;  // capture order
  std::uint8_t feature_index = 0;         // of 0x1B04
  friend bool operator==(const CapturedControls&, const CapturedControls&) = default;
};

// What every owed restore carries, whichever session's changes it undoes:
// where the device is, the channel its session had, and how far it went.
struct OwedRestore {
  core::hid::route::DeviceRoute route;
  // Does not keep the channel alive: a gone channel lets the restore run.
  std::weak_ptr<hidpp::channel::HidppChannel> session_channel;
  bool force = false;
  // A failed run of this restore has been logged at WARN; later failures of
  // the same restore log at DEBUG, so an owed restore warns once, not once a try.
  bool warned = false;
};

struct PendingRestore : OwedRestore {
  std::optional<CapturedControls> captured;  // never an empty list
  std::optional<std::uint8_t> thumbwheel_index;  // set when the wheel was diverted

  // None when nothing was captured and no thumb wheel was diverted; force
  // starts clear.
  static std::optional<PendingRestore> make(std::vector<CapturedControl> controls, std::uint8_t reprog_index,
                                            std::optional<std::uint8_t> thumbwheel_index,
                                            core::hid::route::DeviceRoute route,
                                            const std::shared_ptr<hidpp::channel::HidppChannel>& channel);
};

// The writes of one run of a restore, through the channel that serves the
// device now and at the device's index there; true when every write went
// through. Each write logs its own failure (quietly once `warned`) and stops
// the run where the device did not answer.
using RestoreWrites =
    std::function<asio::awaitable<bool>(const inventory::channel_cache::RoutedChannel& routed, std::uint8_t index)>;

// One run of an owed restore: true when done. Writes only when the route is
// served, and (unless forced) by another channel than the session's own;
// done only when every write went through and that channel still serves
// the route after them. A failed run marks the restore `warned`.
asio::awaitable<bool> run_restore(OwedRestore& owed, const inventory::channel_cache::ChannelCache& cache,
                                  RestoreWrites writes);

// None when restored; otherwise the job, still owed and unchanged but for
// `warned`. A device that does not answer one write is not asked for the
// rest: they would each wait out the same reply limit, and the job stays
// owed anyway.
asio::awaitable<std::optional<PendingRestore>> restore_controls(PendingRestore job,
                                                                const inventory::channel_cache::ChannelCache& cache);

// An unforced restore writes only through a channel other than the
// session's own, since the session lost its device there. When that very
// channel serves the device again, the device came back to it: the restore
// must write there, or it stays owed and the device never gets a session.
// Forces `owed` in that case.
void restore_on_own_channel_when_back(OwedRestore& owed, const inventory::channel_cache::ChannelCache& cache);

// True when the write succeeded; a failure is logged (at DEBUG when `repeat`:
// its job already warned) and dropped.
bool warn_restore_failed(const std::expected<void, hidpp::Error>& outcome, std::string_view control,
                         bool repeat = false);

// The device did not answer at all (no reply, or none within the limit).
bool unanswered(const hidpp::Error& error) noexcept;

}  // namespace quillfen::device::session::capture_restore

// Gesture arming: diverts what a device's capture-plan entry asks for (the
// controls it can divert, and the thumb wheel), recording each control's
// reporting before its write so that everything changed can be undone.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "device/session/capture.hpp"
#include "device/session/capture_plan.hpp"
#include "device/session/gesture/accum.hpp"
#include "device/session/restore.hpp"
#include "device/thumbwheel.hpp"
#include "hidpp/feature/reprog_controls.hpp"

namespace quillfen::device::session::gesture {

// The diverted thumb wheel. Without getInfo its resolutions read as 0 and
// single tap is unknown.
struct ThumbwheelInfo {
  hidpp::feature::FeatureHandle feature;
  std::uint16_t native_resolution = 0;
  std::uint16_t diverted_resolution = 0;
  bool default_direction = false;
  enum class SingleTap : std::uint8_t { Yes, No, Unavailable };
  SingleTap single_tap = SingleTap::Unavailable;
  std::uint8_t invert = 0;  // the byte its reporting was written with
};

// The session's listener state. Arming registers the listener before its
// first divert: a diverted control reports to nobody else, so a press
// between that write and the session's start is held here, with its arrival
// time, and handed to the accumulator when the session starts.
struct Listening {
  Listening(CaptureSender tx, std::uint8_t index)
      : inputs(std::move(tx)), device_index(index), activity(std::make_shared<ChannelActivity>()) {}

  CaptureSender inputs;
  std::uint8_t device_index;
  std::shared_ptr<ChannelActivity> activity;
  std::mutex lock;
  // Guarded by `lock`:
  accum::ListenerConfig config;
  accum::AccumulatorState state;
  bool live = false;
  std::vector<std::pair<hidpp::HidppMessage, accum::Clock::time_point>> held;

  // Called on the channel's reader for every report.
  void on_report(const hidpp::HidppMessage& report, bool answered);
  // The session starts: the held reports go to the accumulator in order,
  // and every later report straight after them.
  void go_live(accum::ListenerConfig config);
  void emit(accum::CaptureInput input) { inputs.send(input); }  // a gone watcher drops it
};

// What arming diverted; owned by the session once it starts.
struct ArmedCapture {
  std::vector<ControlId> gesture_sources;      // with raw XY
  std::vector<ControlButton> gesture_buttons;  // with raw XY
  std::vector<ControlId> dpi_buttons;
  std::vector<ControlButton> buttons;
  std::vector<capture_restore::CapturedControl> captured;  // divert order
  std::optional<hidpp::feature::FeatureHandle> reprog;
  std::shared_ptr<hidpp::feature::reprog_controls::ReprogControlsObservation> notifications;
  std::optional<ThumbwheelInfo> thumbwheel;
  inventory::channel_cache::RoutedChannel routed;
  hidpp::device::Device device;
  std::shared_ptr<Listening> listening;
  std::optional<hidpp::channel::ListenerRegistration> registration;  // of `listening`

  bool nothing_armed() const noexcept {
    return gesture_sources.empty() && gesture_buttons.empty() && dpi_buttons.empty() && buttons.empty() &&
           !thumbwheel;
  }
};

using ArmFailure = restore::RestoredAfter<CaptureError>;

inline constexpr std::string_view kArmTarget = "quillfen_device::session::gesture::arm";
inline constexpr std::array<ControlId, 3> kDpiControls{0x00C4, 0x00ED, 0x00FD};

// Every control's info, in index order.
asio::awaitable<std::expected<std::vector<hidpp::feature::reprog_controls::ControlInfo>, hidpp::Error>>
read_control_table(const hidpp::feature::FeatureHandle& feature);

// Reads the control's reporting, records it in `captured` before the write,
// then diverts it.
asio::awaitable<std::expected<void, CaptureError>> divert_control(
    const hidpp::feature::FeatureHandle& feature, ControlId cid, bool raw_xy,
    std::vector<capture_restore::CapturedControl>& captured);

// Arms the device on the channel the watcher resolved. A failure after the
// device was opened has already run the forced restore of what was changed.
asio::awaitable<std::expected<ArmedCapture, ArmFailure>> arm(const inventory::channel_cache::RoutedChannel& routed,
                                                             const GestureCaptureRequest& request,
                                                             const inventory::channel_cache::ChannelCache& cache,
                                                             CaptureSender& inputs);

}  // namespace quillfen::device::session::gesture

namespace quillfen::device::session::capture {

// The restore job of an armed capture: none when nothing was diverted.
std::optional<capture_restore::PendingRestore> channel_ref_from_capture_device(
    const gesture::ArmedCapture& armed, const core::hid::route::DeviceRoute& route);

}  // namespace quillfen::device::session::capture

/*
 * Runs one gesture capture session from the record that arming produced. It derives the listener
 * configuration, the recipe for diverting again after a wake and the restore job from that record,
 * bundles them with callbacks into a `SessionSetup`, and awaits `capture::run`, whose owed restore
 * it returns. The callbacks share the `Listening` object, which holds the accumulator's
 * configuration and state.
 */
#include "device/session/gesture.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "log/log.hpp"

namespace quillfen::device::session::gesture {

namespace {

using capture_restore::PendingRestore;
using gesture::accum::CaptureInput;

// The feature indexes stay unset for whatever was not diverted, and `on_report` then skips that
// kind of report. Reads `armed.device`, so it has to run before the device is moved into the
// setup.
accum::ListenerConfig listener_config(const ArmedCapture& armed) {
  accum::ListenerConfig c;
  c.gesture_sources = armed.gesture_sources;
  c.dpi_buttons = armed.dpi_buttons;
  c.gesture_buttons = armed.gesture_buttons;
  c.buttons = armed.buttons;
  if (armed.reprog) c.reprog_index = armed.reprog->feature_index;
  if (armed.thumbwheel) {
    c.thumbwheel_index = armed.thumbwheel->feature.feature_index;
    c.native_resolution = armed.thumbwheel->native_resolution;
    c.diverted_resolution = armed.thumbwheel->diverted_resolution;
  }
  c.device_index = armed.device.device_index();
  return c;
}

RearmRecipe rearm_recipe(const ArmedCapture& armed) {
  RearmRecipe r;
  for (const auto& c : armed.captured) {
    // Gesture sources and gesture buttons are marked raw because their motion forms gestures; a
    // control captured just as a DPI or plain button is not.
    const bool raw = std::find(armed.gesture_sources.begin(), armed.gesture_sources.end(), c.cid) !=
                         armed.gesture_sources.end() ||
                     std::any_of(armed.gesture_buttons.begin(), armed.gesture_buttons.end(),
                                 [&](const ControlButton& e) { return e.cid == c.cid; });
    r.controls.push_back({c, raw});
  }
  r.reprog = armed.reprog;
  if (armed.thumbwheel) r.thumbwheel = RearmRecipe::Wheel{armed.thumbwheel->feature, armed.thumbwheel->invert};
  r.warn_target = kArmTarget;
  r.warn_message = "re-divert after wake failed";
  return r;
}

}  // namespace

asio::awaitable<std::optional<PendingRestore>> run_capture(ArmedCapture armed, SessionLinks links) {
  // Arming registered the listener before its first divert.
  std::shared_ptr<Listening> shared = armed.listening;
  auto config = listener_config(armed);
  // Taken by value, so the announcement can run again after a wake without reaching into `armed`.
  const auto counts = std::array<std::size_t, 4>{armed.gesture_sources.size(), armed.gesture_buttons.size(),
                                                 armed.dpi_buttons.size(), armed.buttons.size()};
  const bool wheel = armed.thumbwheel.has_value();
  const auto index = armed.device.device_index();
  SessionSetup setup{
      .routed = armed.routed,
      .device = std::move(armed.device),
      .capture = "control",
      .listener = nullptr,
      .registration = std::move(armed.registration),
      .start_listener = [shared, config = std::move(config)] { shared->go_live(config); },
      .activity = shared->activity,
      .rearm = rearm_recipe(armed),
      // The reset releases what is held, so no binding stays held across
      // the reconnection.
      .reset_listener =
          [shared] {
            // Held across both the releases and the state reset, so other code taking this lock
            // cannot see a control half released. `emit` therefore runs with the lock held.
            std::lock_guard lock(shared->lock);
            accum::release_all(shared->config, shared->state, [&](CaptureInput input) { shared->emit(input); });
          },
      .restore_job = capture::channel_ref_from_capture_device(armed, armed.routed.route),
      .announce =
          [counts, wheel, index](bool wake_rearm) {
            QF_INFO(kTarget, "control capture active",
                    {{"index", index},
                     {"gesture_sources", counts[0]},
                     {"gesture_buttons", counts[1]},
                     {"dpi_buttons", counts[2]},
                     {"buttons", counts[3]},
                     {"thumbwheel", wheel},
                     {"wake_rearm", wake_rearm}});
          },
      .changes = nullptr,
  };
  // The armed record (and its notification subscription) lives as long as
  // the session.
  auto owed = co_await capture::run(std::move(setup), std::move(links));
  co_return owed;
}

}  // namespace quillfen::device::session::gesture

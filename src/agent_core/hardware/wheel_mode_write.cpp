#include "agent_core/hardware/wheel_mode_write.hpp"

#include <utility>

#include "core/text.hpp"

namespace quillfen::agent_core::hardware {

namespace {

using device::inventory::channel_cache::RoutedChannel;
using device::write::hires_wheel::ScrollWheelMode;
using hidpp::feature::hires_wheel::WheelModeChange;

namespace hw = hidpp::feature::hires_wheel;
using device::write::hires_wheel::WantedWheelMode;

WantedWheelMode wanted_for(std::uint8_t index, const WheelModeChange& change) {
  WantedWheelMode wanted;
  wanted.index = index;
  if (const auto* r = std::get_if<WheelModeChange::Resolution>(&change.value)) {
    wanted.resolution = r->resolution;
  } else if (const auto* i = std::get_if<WheelModeChange::Inversion>(&change.value)) {
    wanted.inverted = i->inverted;
    wanted.check_capability = true;
  } else {
    const auto& both = std::get<WheelModeChange::ResolutionAndInversion>(change.value);
    wanted.resolution = both.resolution;
    wanted.inverted = both.inverted;
    wanted.check_capability = true;
  }
  return wanted;
}

asio::awaitable<std::expected<ScrollWheelMode, device::DeviceError>> step(const WheelModeWrite& job) {
  return apply_wheel_mode_change(job.target, job.args);
}

}  // namespace

asio::awaitable<std::expected<ScrollWheelMode, device::DeviceError>> apply_wheel_mode_change(
    const RoutedChannel& target, const WheelModeChange& change) {
  co_return co_await device::write::hires_wheel::write_mode_verified(target.channel,
                                                                     wanted_for(device_index(target.route), change));
}

void log_wheel_mode_outcome(std::uint8_t index, const WheelModeChange& change,
                            const WriteOutcome<ScrollWheelMode>& outcome) {
  if (std::holds_alternative<ScrollWheelMode>(outcome)) {
    QF_DEBUG(kTarget, "native wheel mode written", {{"index", index}, {"change", hw::debug(change)}});
  } else if (std::holds_alternative<WriteTimedOut>(outcome)) {
    log_write_timed_out(kWheelModeWriteLabel, index);
  } else if (const auto* e = std::get_if<device::DeviceError>(&outcome)) {
    if (const auto* u = e->get_if<device::DeviceError::FeatureUnsupported>()) {
      QF_DEBUG(kTarget, "native wheel mode unsupported",
               {{"index", index}, {"change", hw::debug(change)}, {"feature", core::text::hex4(u->feature_hex)}});
    } else {
      log_write_failed(kWheelModeWriteLabel, index, *e);
    }
  } else {
    log_write_suspended(kWheelModeWriteLabel);
  }
}

void spawn_wheel_mode_write(WriteJob job, WheelModeChange change, WriteTimings timings) {
  spawn_background_write(std::move(job), kWheelModeWriteLabel, std::move(change), wheel_mode_write_thread_main,
                         timings);
}

asio::awaitable<WriteOutcome<ScrollWheelMode>> run_wheel_mode_write(const WheelModeWrite& job) {
  co_return co_await write_under_access<ScrollWheelMode>(job, step);
}

void wheel_mode_write_thread_main(WheelModeWrite job) noexcept {
  run_background_write<ScrollWheelMode>(std::move(job), run_wheel_mode_write,
                                        [](const WheelModeWrite& w, const WriteOutcome<ScrollWheelMode>& outcome) {
                                          log_wheel_mode_outcome(w.index, w.args, outcome);
                                        });
}

}  // namespace quillfen::agent_core::hardware

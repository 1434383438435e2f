// The four operations every input session uses on a device's reprogrammable
// controls (ReprogControls5, 0x1B04): count, describe, read and write the
// reporting of one control. No deadline, retry or logging of their own; the
// callers decide what an error means.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>

#include "hidpp/error.hpp"
#include "hidpp/feature.hpp"
#include "hidpp/feature/reprog_controls.hpp"

namespace quillfen::device::reprog_controls {

using hidpp::feature::reprog_controls::kFlagAnalytics;
using hidpp::feature::reprog_controls::kFlagDivertable;
using hidpp::feature::reprog_controls::kFlagRawXy;
inline std::uint16_t flags_word(const hidpp::feature::reprog_controls::ControlInfo& info) noexcept {
  return info.flags_word();
}

using ControlReporting = hidpp::feature::reprog_controls::ControlReporting;

asio::awaitable<std::expected<std::uint8_t, hidpp::Error>> control_count(const hidpp::feature::FeatureHandle& feature);
asio::awaitable<std::expected<hidpp::feature::reprog_controls::ControlInfo, hidpp::Error>> control_info(
    const hidpp::feature::FeatureHandle& feature, std::uint8_t index);
asio::awaitable<std::expected<ControlReporting, hidpp::Error>> read_reporting(
    const hidpp::feature::FeatureHandle& feature, std::uint16_t cid);
// Returns the device's echo, not compared with the request.
asio::awaitable<std::expected<ControlReporting, hidpp::Error>> write_reporting(
    const hidpp::feature::FeatureHandle& feature, std::uint16_t cid, const ControlReporting& reporting);

}  // namespace quillfen::device::reprog_controls

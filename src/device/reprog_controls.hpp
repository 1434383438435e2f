// The four operations every input session uses on a device's reprogrammable
// controls (ReprogControls5, 0x1B04): count, describe, read and write the
// reporting of one control. No deadline, retry or logging of their own; the
// callers decide what an error means.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "hidpp/error.hpp"
#include "hidpp/feature.hpp"
#include "hidpp/feature/reprog_controls.hpp"

namespace quillfen::device::reprog_controls {

using hidpp::feature::FeatureHandle;
using hidpp::feature::reprog_controls::ControlInfo;

// ControlInfo flags word bits (capability byte | additional byte << 8).
inline constexpr std::uint16_t kFlagDivertable = 0x0020;
inline constexpr std::uint16_t kFlagRawXy = 0x0100;
inline constexpr std::uint16_t kFlagAnalytics = 0x0400;
std::uint16_t flags_word(const ControlInfo& info) noexcept;

// Each flag is tri-state: none leaves the device's setting alone in a write.
using Flag = std::optional<bool>;

struct ControlReporting {
  std::uint16_t cid = 0;
  Flag divert = std::nullopt;
  Flag persist = std::nullopt;
  Flag raw_xy = std::nullopt;
  Flag force_raw_xy = std::nullopt;
  Flag analytics = std::nullopt;
  Flag raw_wheel = std::nullopt;
  std::optional<std::uint16_t> remap = std::nullopt;  // none is 0x0000 on the wire

  friend bool operator==(const ControlReporting&, const ControlReporting&) = default;
};

// Parameter bytes of a write (function 3) for control `cid`; the record's
// own cid is not used.
std::array<std::uint8_t, 16> encode_write(std::uint16_t cid, const ControlReporting& reporting);
// A read reply ignores the valid bits; a write echo honours them. A reply
// with only three parameters (short) carries no remap and no extended flags.
ControlReporting decode_read(std::span<const std::uint8_t> params, bool short_reply);
ControlReporting decode_echo(std::span<const std::uint8_t> params, bool short_reply);

asio::awaitable<std::expected<std::uint8_t, hidpp::Error>> control_count(const FeatureHandle& feature);
asio::awaitable<std::expected<ControlInfo, hidpp::Error>> control_info(const FeatureHandle& feature,
                                                                       std::uint8_t index);
asio::awaitable<std::expected<ControlReporting, hidpp::Error>> read_reporting(const FeatureHandle& feature,
                                                                              std::uint16_t cid);
// Returns the device's echo, not compared with the request.
asio::awaitable<std::expected<ControlReporting, hidpp::Error>> write_reporting(const FeatureHandle& feature,
                                                                               std::uint16_t cid,
                                                                               const ControlReporting& reporting);

}  // namespace quillfen::device::reprog_controls

// The reprogrammable controls feature (ReprogControls5, 0x1B04): the number
// of controls, the description of one control, the reporting of one control
// (read and written), and two decoders of the feature's notifications: the
// sessions' `decode_event` and the subscription decoder, which differ in
// their analytics layout.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <variant>

#include "hidpp/channel/observation/subscription.hpp"
#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::reprog_controls {

// The flags word of a control (capability byte | additional byte << 8).
inline constexpr std::uint16_t kFlagDivertable = 0x0020;
inline constexpr std::uint16_t kFlagRawXy = 0x0100;
inline constexpr std::uint16_t kFlagAnalytics = 0x0400;

// One control, fields in wire order.
struct ControlInfo {
  std::uint16_t cid = 0;
  std::uint16_t task_id = 0;
  std::uint8_t flags = 0;
  std::uint8_t byte5 = 0;
  std::uint8_t byte6 = 0;
  std::uint8_t byte7 = 0;
  std::uint8_t extra_flags = 0;

  std::uint16_t flags_word() const noexcept { return static_cast<std::uint16_t>(flags | extra_flags << 8); }
  bool divertable() const noexcept { return (flags_word() & kFlagDivertable) != 0; }
  bool analytics() const noexcept { return (flags_word() & kFlagAnalytics) != 0; }
  friend bool operator==(const ControlInfo&, const ControlInfo&) = default;
};

// Function 0: the control ids currently held down (0 for unused slots).
struct DivertedButtons {
  std::array<std::uint16_t, 4> cids{};
  friend bool operator==(const DivertedButtons&, const DivertedButtons&) = default;
};
// Function 1.
struct RawXy {
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  friend bool operator==(const RawXy&, const RawXy&) = default;
};
// Function 2 as the sessions read it: five (control id, value) pairs.
struct Analytics {
  std::array<std::pair<std::uint16_t, std::uint8_t>, 5> entries{};
  friend bool operator==(const Analytics&, const Analytics&) = default;
};
// Function 4.
struct RawWheel {
  std::uint8_t periods = 0;          // p0 & 0x0F
  std::uint8_t high_resolution = 0;  // bit 4 of p0
  std::uint16_t delta = 0;
  friend bool operator==(const RawWheel&, const RawWheel&) = default;
};

struct ReprogControlsEvent {
  std::variant<DivertedButtons, RawXy, Analytics, RawWheel> value;
  friend bool operator==(const ReprogControlsEvent&, const ReprogControlsEvent&) = default;
};

// Each flag is tri-state: none leaves the device's setting alone in a write.
using Flag = std::optional<bool>;

// The reporting of one control.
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

asio::awaitable<std::expected<std::uint8_t, Error>> get_count(FeatureHandle handle);
// A long request, unlike the other calls of the feature.
asio::awaitable<std::expected<ControlInfo, Error>> get_control_info(FeatureHandle handle, std::uint8_t index);

// Parameter bytes of a reporting write (function 3) for control `cid`; the
// record's own cid is not used.
std::array<std::uint8_t, 16> encode_set_reporting(std::uint16_t cid, const ControlReporting& reporting);
// A read reply (function 2) ignores the valid bits; a write echo honours
// them. A short reply carries no remap and no extended flags.
ControlReporting decode_reporting(const HidppMessage& reply);
ControlReporting decode_reporting_echo(const HidppMessage& reply);

asio::awaitable<std::expected<ControlReporting, Error>> get_reporting(FeatureHandle handle, std::uint16_t cid);
// A long request; returns the device's echo, not compared with the request.
asio::awaitable<std::expected<ControlReporting, Error>> set_reporting(FeatureHandle handle, std::uint16_t cid,
                                                                      ControlReporting reporting);

// Nothing for a report of another device or feature index, with a software
// id, or of function 3 or above 4.
std::optional<ReprogControlsEvent> decode_event(const HidppMessage& message, std::uint8_t device_index,
                                                std::uint8_t feature_index);

// Function 2 as the subscriptions read it.
struct AnalyticsReport {
  std::uint16_t cid = 0;
  std::uint8_t byte2 = 0;
  std::uint16_t word = 0;  // BE16(p3, p4)
  std::uint8_t byte5 = 0;
  friend bool operator==(const AnalyticsReport&, const AnalyticsReport&) = default;
};

struct ReprogControlsNotification {
  std::variant<DivertedButtons, RawXy, AnalyticsReport, RawWheel> value;
  friend bool operator==(const ReprogControlsNotification&, const ReprogControlsNotification&) = default;
};

std::optional<ReprogControlsNotification> decode_notification(const HidppMessage& report);

using ReprogControlsObservation = channel::observation::Observation<ReprogControlsNotification>;
ReprogControlsObservation observe_reprog_controls(std::shared_ptr<channel::HidppChannel> channel,
                                                  std::uint8_t device_index, std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::reprog_controls

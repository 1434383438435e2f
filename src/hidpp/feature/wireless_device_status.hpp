// WirelessDeviceStatus (0x1D4B): the status broadcast a device sends when
// it (re)connects, and its observation, which keeps no channel alive.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "hidpp/channel/observation/subscription.hpp"
#include "hidpp/debug_form.hpp"

namespace quillfen::hidpp::feature::wireless_device_status {

// Each field is 0, 1, or other with its raw byte.
struct WirelessDeviceStatusBroadcast {
  enum class Status : std::uint8_t { Unknown, Reconnection, Other };
  enum class Request : std::uint8_t { NoRequest, SoftwareReconfigurationNeeded, Other };
  enum class Reason : std::uint8_t { Unknown, PowerSwitchActivated, Other };

  std::uint8_t status_raw = 0;   // p0
  std::uint8_t request_raw = 0;  // p1
  std::uint8_t reason_raw = 0;   // p2

  Status status() const noexcept { return status_raw > 1 ? Status::Other : static_cast<Status>(status_raw); }
  Request request() const noexcept { return request_raw > 1 ? Request::Other : static_cast<Request>(request_raw); }
  Reason reason() const noexcept { return reason_raw > 1 ? Reason::Other : static_cast<Reason>(reason_raw); }
  friend bool operator==(const WirelessDeviceStatusBroadcast&, const WirelessDeviceStatusBroadcast&) = default;
};

// `WirelessDeviceStatusBroadcast { status: Reconnection, request: NoRequest,
// reason: Other(7) }`.
std::string debug(const WirelessDeviceStatusBroadcast& event);

std::optional<WirelessDeviceStatusBroadcast> decode_event(const HidppMessage& report);

// Like an `Observation`, but without the channel: when the channel goes its
// listener goes with it, and the subscriber queues stay open until this
// handle is dropped.
class WirelessStatusObservation {
 public:
  using Event = WirelessDeviceStatusBroadcast;

  WirelessStatusObservation(std::shared_ptr<channel::observation::SubscriberList<Event>> list,
                            channel::ListenerRegistration registration)
      : registration_(std::move(registration)), list_(std::move(list)) {}
  WirelessStatusObservation(WirelessStatusObservation&&) noexcept = default;
  WirelessStatusObservation& operator=(WirelessStatusObservation&&) noexcept = default;
  WirelessStatusObservation(const WirelessStatusObservation&) = delete;
  WirelessStatusObservation& operator=(const WirelessStatusObservation&) = delete;
  ~WirelessStatusObservation() = default;

  channel::observation::Subscription<Event> subscribe_wireless_status() const { return list_->subscribe(); }
  channel::observation::Subscription<Event> subscribe() const { return subscribe_wireless_status(); }
  std::uint32_t listener_id() const noexcept { return registration_.id(); }

 private:
  channel::ListenerRegistration registration_;
  std::shared_ptr<channel::observation::SubscriberList<Event>> list_;
};

// Releases the channel reference it is handed.
WirelessStatusObservation observe_wireless_device_status(std::shared_ptr<channel::HidppChannel> channel,
                                                         std::uint8_t device_index, std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::wireless_device_status

template <>
struct fmt::formatter<quillfen::hidpp::feature::wireless_device_status::WirelessDeviceStatusBroadcast>
    : quillfen::hidpp::DebugFormatter<quillfen::hidpp::feature::wireless_device_status::WirelessDeviceStatusBroadcast> {};

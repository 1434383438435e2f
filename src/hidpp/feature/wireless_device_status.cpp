/*
 * Decodes the status broadcast, formats it as debug text and sets up an observation that holds no
 * channel reference. The listener and the returned handle share one subscriber list, through which
 * decoded events reach subscriptions.
 */
#include "hidpp/feature/wireless_device_status.hpp"

namespace quillfen::hidpp::feature::wireless_device_status {

namespace {

// Values above 1 keep their number in the text: 7 becomes Other(7).
std::string three_way(std::uint8_t raw, std::string_view zero, std::string_view one) {
  if (raw == 0) return std::string(zero);
  if (raw == 1) return std::string(one);
  return fmt::format("Other({})", raw);
}

}  // namespace

std::string debug(const WirelessDeviceStatusBroadcast& e) {
  // Doubled braces print as single ones.
  return fmt::format("WirelessDeviceStatusBroadcast {{ status: {}, request: {}, reason: {} }}",
                     three_way(e.status_raw, "Unknown", "Reconnection"),
                     three_way(e.request_raw, "NoRequest", "SoftwareReconfigurationNeeded"),
                     three_way(e.reason_raw, "Unknown", "PowerSwitchActivated"));
}

std::optional<WirelessDeviceStatusBroadcast> decode_event(const HidppMessage& m) {
  // Tests the whole byte, so function 0 with a nonzero software id is refused as well.
  if (m.function_byte() != 0) return std::nullopt;
  return WirelessDeviceStatusBroadcast{m.param(0), m.param(1), m.param(2)};
}

WirelessStatusObservation observe_wireless_device_status(std::shared_ptr<channel::HidppChannel> channel,
                                                         std::uint8_t device_index, std::uint8_t feature_index) {
  using Event = WirelessDeviceStatusBroadcast;
  auto list = std::make_shared<channel::observation::SubscriberList<Event>>();
  channel::ListenerRegistration registration =
      channel::observation::register_feature_listener<Event>(*channel, device_index, feature_index, &decode_event, list);
  // Must follow the registration, which dereferences the channel. From here the handle keeps only
  // the list and the registration.
  channel.reset();
  return WirelessStatusObservation(std::move(list), std::move(registration));
}

}  // namespace quillfen::hidpp::feature::wireless_device_status

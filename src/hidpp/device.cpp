#include "hidpp/device.hpp"

#include "hidpp/debug_form.hpp"
#include "hidpp/protocol/v10.hpp"

namespace quillfen::hidpp::device {

std::string Error::debug(bool alternate) const {
  switch (kind_) {
    case Kind::Channel: return detail::tuple_debug("Channel", channel_->debug(alternate), alternate);
    case Kind::DeviceNotFound: return "DeviceNotFound";
    case Kind::UnsupportedProtocolVersion: return "UnsupportedProtocolVersion";
  }
  return "DeviceNotFound";
}

channel::pending::ReplyMatcher open_matcher(const HidppMessage& probe) {
  const std::uint8_t dev = probe.device_index();
  const std::uint8_t function_byte = probe.function_byte();
  return [dev, function_byte](const HidppMessage& m) {
    if (m.device_index() != dev) return false;
    if (m.feature_index() == 0x00 && m.function_byte() == function_byte) return true;
    // A HID++ 1.0 device answers the probe with its short error report.
    return m.is_short() && m.sub_id() == v10::kErrorSubId && m.byte(2) == 0x00 && m.byte(3) == function_byte;
  };
}

asio::awaitable<std::expected<Device, Error>> Device::open(std::shared_ptr<channel::HidppChannel> channel,
                                                           std::uint8_t device_index) {
  const std::uint8_t software_id = channel->take_software_id();
  const RequestHeader header{device_index, 0x00, 1, software_id};
  const HidppMessage probe = pack(header, std::array<std::uint8_t, 3>{0, 0, 0});

  auto reply = co_await channel::HidppChannel::request(channel, probe, open_matcher(probe), false);
  if (!reply) co_return std::unexpected(Error::channel(std::move(reply.error())));

  if (reply->feature_index() == 0x00 && reply->function_byte() == probe.function_byte()) {
    Device device;
    device.root_ = std::make_shared<feature::root::Root>(
        feature::root::Root{feature::FeatureHandle{channel, device_index, 0}});
    device.features_.emplace(std::type_index(typeid(feature::root::Root)), device.root_);
    device.channel_ = std::move(channel);
    device.device_index_ = device_index;
    device.protocol_version_ = std::pair{reply->param(0), reply->param(1)};
    co_return device;
  }
  // The HID++ 1.0 error report: "invalid sub-id" means a HID++ 1.0 device.
  if (reply->byte(4) == static_cast<std::uint8_t>(v10::ErrorCode::InvalidSubId))
    co_return std::unexpected(Error::unsupported_protocol_version());
  co_return std::unexpected(Error::device_not_found());
}

std::shared_ptr<void> Device::insert_feature(feature::FeatureObject object) {
  auto [it, inserted] = features_.try_emplace(object.type, std::move(object.object));
  return it->second;
}

}  // namespace quillfen::hidpp::device

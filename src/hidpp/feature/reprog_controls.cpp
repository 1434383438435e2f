#include "hidpp/feature/reprog_controls.hpp"

#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::reprog_controls {

namespace {

std::uint16_t word(const HidppMessage& m, std::size_t i) { return be16(m.param(i), m.param(i + 1)); }

DivertedButtons diverted(const HidppMessage& m) { return {{word(m, 0), word(m, 2), word(m, 4), word(m, 6)}}; }
RawXy raw_xy(const HidppMessage& m) {
  return {static_cast<std::int16_t>(word(m, 0)), static_cast<std::int16_t>(word(m, 2))};
}
RawWheel raw_wheel(const HidppMessage& m) {
  return {static_cast<std::uint8_t>(m.param(0) & 0x0F), static_cast<std::uint8_t>((m.param(0) >> 4) & 0x01),
          word(m, 1)};
}

}  // namespace

asio::awaitable<std::expected<std::uint8_t, Error>> get_count(FeatureHandle handle) {
  auto reply = co_await handle.call(0, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->param(0);
}

asio::awaitable<std::expected<ControlInfo, Error>> get_control_info(FeatureHandle handle, std::uint8_t index) {
  std::array<std::uint8_t, 16> params{};
  params[0] = index;
  auto reply = co_await handle.call_long(1, params);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto& m = reply->message;
  co_return ControlInfo{word(m, 0),  word(m, 2),  m.param(4), m.param(5),
                        m.param(6), m.param(7), m.param(8)};
}

std::optional<ReprogControlsEvent> decode_event(const HidppMessage& m, std::uint8_t device_index,
                                                std::uint8_t feature_index) {
  if (m.device_index() != device_index || m.feature_index() != feature_index || m.software_id() != 0)
    return std::nullopt;
  switch (m.function()) {
    case 0:
      // A short report holds one control id; its p2 is not half of a second.
      if (m.is_short()) return ReprogControlsEvent{DivertedButtons{{word(m, 0), 0, 0, 0}}};
      return ReprogControlsEvent{diverted(m)};
    case 1: return ReprogControlsEvent{raw_xy(m)};
    case 2: {
      Analytics a;
      for (std::size_t i = 0; i < a.entries.size(); ++i) a.entries[i] = {word(m, 3 * i), m.param(3 * i + 2)};
      return ReprogControlsEvent{a};
    }
    case 4: return ReprogControlsEvent{raw_wheel(m)};
    default: return std::nullopt;
  }
}

std::optional<ReprogControlsNotification> decode_notification(const HidppMessage& m) {
  switch (m.function()) {
    case 0: return ReprogControlsNotification{diverted(m)};
    case 1: return ReprogControlsNotification{raw_xy(m)};
    case 2: return ReprogControlsNotification{AnalyticsReport{word(m, 0), m.param(2), word(m, 3), m.param(5)}};
    case 4: return ReprogControlsNotification{raw_wheel(m)};
    default: return std::nullopt;
  }
}

ReprogControlsObservation observe_reprog_controls(std::shared_ptr<channel::HidppChannel> channel,
                                                  std::uint8_t device_index, std::uint8_t feature_index) {
  return channel::observation::observe<ReprogControlsNotification>(std::move(channel), device_index, feature_index,
                                                                   &decode_notification);
}

}  // namespace quillfen::hidpp::feature::reprog_controls

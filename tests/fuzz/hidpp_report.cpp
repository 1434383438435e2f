// HID++ reports of any length: the channel's classification, then every
// reply and notification decoder of the protocol, the receivers (the
// notifications a pairing session reads included) and the feature modules.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "hidpp/channel/observation/receiver.hpp"
#include "hidpp/channel/pending.hpp"
#include "hidpp/device.hpp"
#include "hidpp/feature/adjustable_dpi.hpp"
#include "hidpp/feature/backlight.hpp"
#include "hidpp/feature/color_led_effects.hpp"
#include "hidpp/feature/crown.hpp"
#include "hidpp/feature/dual_platform.hpp"
#include "hidpp/feature/extended_dpi.hpp"
#include "hidpp/feature/hires_wheel.hpp"
#include "hidpp/feature/illumination.hpp"
#include "hidpp/feature/reprog_controls.hpp"
#include "hidpp/feature/rgb_effects_event.hpp"
#include "hidpp/feature/solar_keyboard_dashboard.hpp"
#include "hidpp/feature/thumbwheel.hpp"
#include "hidpp/feature/touch_mouse_raw_touch_points.hpp"
#include "hidpp/feature/touchpad_raw_xy.hpp"
#include "hidpp/feature/unified_battery.hpp"
#include "hidpp/feature/wireless_device_status.hpp"
#include "hidpp/message.hpp"
#include "hidpp/protocol/v20.hpp"
#include "hidpp/receiver/bolt.hpp"
#include "hidpp/receiver/unifying.hpp"

namespace hidpp = quillfen::hidpp;
namespace f = quillfen::hidpp::feature;

namespace {

void decode(const hidpp::HidppMessage& m) {
  // As the reply to a request with its own header, and to one whose
  // HID++ 1.0 error report it might be.
  (void)hidpp::v20::decode_reply(hidpp::RequestHeader::of(m), m);
  (void)hidpp::v20::decode_reply(hidpp::RequestHeader{m.device_index(), m.byte(2), static_cast<std::uint8_t>(m.byte(3) >> 4),
                                                      static_cast<std::uint8_t>(m.byte(3) & 0x0F)},
                                 m);
  namespace obs = hidpp::channel::observation;
  (void)obs::device_connection(obs::ReceiverKind::Unifying, m);
  (void)obs::device_connection(obs::ReceiverKind::Bolt, m);
  if (const auto n = obs::ReceiverNotification::decode(m)) (void)obs::debug(*n);
  // As a pairing session reads it: from any index, passkey and name unchecked.
  if (const auto n = obs::ReceiverNotification::read(m)) {
    (void)obs::debug(*n);
    if (const auto* passkey = std::get_if<obs::ReceiverNotification::PasskeyRequest>(&n->value))
      (void)passkey->digits();
  }
  (void)f::backlight::decode_event(m);
  (void)f::color_led_effects::decode_event(m);
  (void)f::crown::decode_event(m);
  (void)f::dual_platform::decode_event(m);
  (void)f::extended_dpi::decode_event(m);
  (void)f::hires_wheel::decode_event(m);
  (void)f::illumination::decode_event(m);
  (void)f::reprog_controls::decode_event(m, m.device_index(), m.feature_index());
  (void)f::reprog_controls::decode_notification(m);
  (void)f::rgb_effects::decode_event(m);
  (void)f::solar_keyboard_dashboard::decode_event(m);
  (void)f::thumbwheel::decode_event(m);
  (void)f::touch_mouse_raw_touch_points::decode_event(m);
  (void)f::touchpad_raw_xy::decode_event(m);
  (void)f::unified_battery::decode_event(m);
  (void)f::wireless_device_status::decode_event(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> report(data, size);
  if (const auto m = hidpp::HidppMessage::from_report(report)) {
    decode(*m);
    // The reader offers every HID++ report to the requests in flight.
    namespace pending = hidpp::channel::pending;
    static constexpr std::uint8_t kProbe[] = {0x01, 0x00, 0x11};
    const auto probe = hidpp::HidppMessage::make_short(kProbe);
    pending::PendingTable table;
    auto [entry, reply_rx] = pending::make_entry(hidpp::device::open_matcher(probe), 1, probe, true);
    (void)table.register_request(table.lock(), pending::Clock::now(), std::move(entry));
    (void)table.match_reply(*m);
  }
  // Every report also as both kinds, so that each decoder sees each length.
  if (!report.empty()) {
    decode(hidpp::HidppMessage::make_short(report.subspan(1)));
    decode(hidpp::HidppMessage::make_long(report.subspan(1)));
  }

  // Parameter blocks of the reply codecs that are exposed on their own.
  std::array<std::uint8_t, 16> block{};
  std::copy_n(data, std::min(size, block.size()), block.begin());
  (void)hidpp::receiver::bolt::parse_unique_id(block);
  (void)hidpp::receiver::unifying::format_receiver_uid(block);
  (void)f::extended_dpi::parse_dpi_list(report);
  (void)f::extended_dpi::find_terminator(report);
  (void)f::adjustable_dpi::parse_dpi_list(std::span<const std::uint8_t, 14>(block.data(), 14));
  if (size >= 4) (void)f::unified_battery::parse_status(data[0], data[1], data[2], data[3]);
  return 0;
}

/*
 * Talks to the high-resolution wheel: it reads the capability and mode, writes the mode, and
 * decodes movement and ratchet notifications. It also renders a mode change as debug text. The
 * mode travels as one byte of flags, so changing a single flag means reading the byte, altering it
 * and writing it back.
 */
#include "hidpp/feature/hires_wheel.hpp"

#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::hires_wheel {

asio::awaitable<std::expected<WheelCapability, Error>> get_wheel_capability(FeatureHandle handle) {
  auto reply = co_await handle.call(kGetWheelCapability, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto& r = *reply;
  // The values follow the struct's field order, not wire order: both bits of p1 come first, then
  // p0, p2 and p3.
  co_return WheelCapability{(r.param(1) & 0x08) != 0, (r.param(1) & 0x04) != 0, r.param(0), r.param(2), r.param(3)};
}

asio::awaitable<std::expected<std::uint8_t, Error>> get_wheel_mode(FeatureHandle handle) {
  auto reply = co_await handle.call(kGetWheelMode, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->param(0);
}

asio::awaitable<std::expected<void, Error>> set_wheel_mode(FeatureHandle handle, std::uint8_t flags) {
  // The byte replaces the whole mode. To add inversion to high resolution, send 0x06, not 0x04, or
  // the resolution bit goes out as 0.
  auto reply = co_await handle.call(kSetWheelMode, {flags, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, Error>{};
}

std::string debug(const WheelModeChange& change, bool alternate) {
  if (const auto* r = std::get_if<WheelModeChange::Resolution>(&change.value))
    return fmt::format("Resolution({})", to_string(r->resolution));
  if (const auto* i = std::get_if<WheelModeChange::Inversion>(&change.value))
    return fmt::format("Inversion({})", i->inverted);
  // The two other alternatives are ruled out above, so this get cannot throw for a valid variant.
  // A new alternative needs its own branch before it.
  const auto& both = std::get<WheelModeChange::ResolutionAndInversion>(change.value);
  // Only this form has more than one field, so the alternate flag changes nothing for the two
  // others.
  if (alternate) {
    return fmt::format("ResolutionAndInversion {{\n    resolution: {},\n    inverted: {},\n}}", to_string(both.resolution),
                       both.inverted);
  }
  return fmt::format("ResolutionAndInversion {{ resolution: {}, inverted: {} }}", to_string(both.resolution),
                     both.inverted);
}

std::optional<HiResWheelEvent> decode_event(const HidppMessage& m) {
  switch (m.function()) {
    case 0:
      // One byte carries two fields: 0x13 gives resolution 1 and 3 periods. The delta is kept as
      // the raw unsigned word from p1-2.
      return HiResWheelEvent{HiResWheelEvent::WheelMovement{static_cast<std::uint8_t>((m.param(0) >> 4) & 0x01),
                                                            static_cast<std::uint8_t>(m.param(0) & 0x0F),
                                                            be16(m.param(1), m.param(2))}};
    // The other bits of p0 are masked off, so the state is 0 or 1 and no report is refused for
    // them.
    case 1: return HiResWheelEvent{HiResWheelEvent::RatchetSwitch{static_cast<std::uint8_t>(m.param(0) & 0x01)}};
    default: return std::nullopt;
  }
}

HiResWheelObservation observe_hires_wheel(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                          std::uint8_t feature_index) {
  return channel::observation::observe<HiResWheelEvent>(std::move(channel), device_index, feature_index,
                                                        &decode_event);
}

}  // namespace quillfen::hidpp::feature::hires_wheel

/*
 * Reads and writes the settings of single controls and decodes the feature's notifications, with
 * shared helpers that pick fields out of the parameter bytes. Read replies and write echoes go
 * through one decoder that is handed a different flag reader for each. Of the two notification
 * decoders, decode_event checks the report's addressing itself, while decode_notification, the one
 * given to the observation, looks only at the function and parameters.
 */
#include "hidpp/feature/reprog_controls.hpp"

#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::reprog_controls {

namespace {

// `i` is a byte offset, not a word index, so a word may start at an odd byte such as p1 or p3.
std::uint16_t word(const HidppMessage& m, std::size_t i) { return be16(m.param(i), m.param(i + 1)); }

DivertedButtons diverted(const HidppMessage& m) { return {{word(m, 0), word(m, 2), word(m, 4), word(m, 6)}}; }
// The casts read the words as two's complement: 0xFFFE becomes -2.
RawXy raw_xy(const HidppMessage& m) {
  return {static_cast<std::int16_t>(word(m, 0)), static_cast<std::int16_t>(word(m, 2))};
}
// p0 of 0x13 gives 3 periods and high_resolution 1; the delta follows unaligned at p1.
RawWheel raw_wheel(const HidppMessage& m) {
  return {static_cast<std::uint8_t>(m.param(0) & 0x0F), static_cast<std::uint8_t>((m.param(0) >> 4) & 0x01),
          word(m, 1)};
}

// Value bit `bit`, valid bit `bit + 1`.
std::uint8_t encode_flag(const Flag& f, int bit) {
  if (!f) return 0;
  // The valid bit separates a written false from a flag left alone: for bit 2, true gives 0x0C,
  // false 0x08 and none 0.
  return static_cast<std::uint8_t>((*f ? 1u << bit : 0u) | 1u << (bit + 1));
}

// Yields true or false for every byte, never none, as the valid bit is not consulted.
Flag read_flag(std::uint8_t byte, int bit) { return ((byte >> bit) & 1) != 0; }

// Inverse of encode_flag: a clear valid bit gives none, whatever the value bit says.
Flag echo_flag(std::uint8_t byte, int bit) {
  if (((byte >> (bit + 1)) & 1) == 0) return std::nullopt;
  return ((byte >> bit) & 1) != 0;
}

// Both flag readers share a signature so that either fits here; only the meaning of the flag bits
// changes with it, not the layout.
ControlReporting decode(const HidppMessage& m, Flag (*flag)(std::uint8_t, int)) {
  ControlReporting r;
  r.cid = word(m, 0);
  const std::uint8_t flags = m.param(2);
  r.divert = flag(flags, 0);
  r.persist = flag(flags, 2);
  r.raw_xy = flag(flags, 4);
  r.force_raw_xy = flag(flags, 6);
  // Parameters of a short message end at p2, before the remap and the second flags byte. Both
  // extended flags become false rather than none, with either reader, and remap stays none.
  if (m.is_short()) {
    r.analytics = false;
    r.raw_wheel = false;
    return r;
  }
  // Zero and none are the same on the wire, so a remap of 0 that was written comes back as none.
  if (const auto remap = word(m, 3); remap != 0) r.remap = remap;
  r.analytics = flag(m.param(5), 0);
  r.raw_wheel = flag(m.param(5), 2);
  return r;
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
  // The initialisers follow the member order of ControlInfo; p8 lands in extra_flags, the high
  // byte of flags_word().
  co_return ControlInfo{word(m, 0),  word(m, 2),  m.param(4), m.param(5),
                        m.param(6), m.param(7), m.param(8)};
}

std::array<std::uint8_t, 16> encode_set_reporting(std::uint16_t cid, const ControlReporting& r) {
  std::array<std::uint8_t, 16> p{};
  p[0] = static_cast<std::uint8_t>(cid >> 8);
  p[1] = static_cast<std::uint8_t>(cid);
  // Each flag owns two neighbouring bits, so the parts never overlap: divert true and raw_xy
  // false, the rest unset, give 0x03 | 0x20 = 0x23.
  p[2] = static_cast<std::uint8_t>(encode_flag(r.divert, 0) | encode_flag(r.persist, 2) | encode_flag(r.raw_xy, 4) |
                                   encode_flag(r.force_raw_xy, 6));
  const std::uint16_t remap = r.remap.value_or(0);
  p[3] = static_cast<std::uint8_t>(remap >> 8);
  p[4] = static_cast<std::uint8_t>(remap);
  p[5] = static_cast<std::uint8_t>(encode_flag(r.analytics, 0) | encode_flag(r.raw_wheel, 2));
  return p;
}

ControlReporting decode_reporting(const HidppMessage& reply) { return decode(reply, &read_flag); }

ControlReporting decode_reporting_echo(const HidppMessage& reply) { return decode(reply, &echo_flag); }

asio::awaitable<std::expected<ControlReporting, Error>> get_reporting(FeatureHandle handle, std::uint16_t cid) {
  auto reply = co_await handle.call(2, {static_cast<std::uint8_t>(cid >> 8), static_cast<std::uint8_t>(cid), 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return decode_reporting(reply->message);
}

// `reporting` is taken by value so that the coroutine owns it; a reference could dangle before the
// awaitable is run.
asio::awaitable<std::expected<ControlReporting, Error>> set_reporting(FeatureHandle handle, std::uint16_t cid,
                                                                      ControlReporting reporting) {
  auto reply = co_await handle.call_long(3, encode_set_reporting(cid, reporting));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return decode_reporting_echo(reply->message);
}

std::optional<ReprogControlsEvent> decode_event(const HidppMessage& m, std::uint8_t device_index,
                                                std::uint8_t feature_index) {
  // A reply carries the software id of its request, so a non-zero id means this is not a
  // notification.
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
      // Entries are three bytes apart: the last, i = 4, takes its id from p12-13 and its value
      // from p14.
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
    // Covers p0 to p5 only, the same bytes decode_event puts in its first two entries.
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

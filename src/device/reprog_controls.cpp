#include "device/reprog_controls.hpp"

namespace quillfen::device::reprog_controls {

namespace {

// Value bit `bit`, valid bit `bit + 1`.
std::uint8_t encode_flag(const Flag& f, int bit) {
  if (!f) return 0;
  return static_cast<std::uint8_t>((*f ? 1u << bit : 0u) | 1u << (bit + 1));
}

Flag read_flag(std::uint8_t byte, int bit) { return ((byte >> bit) & 1) != 0; }

Flag echo_flag(std::uint8_t byte, int bit) {
  if (((byte >> (bit + 1)) & 1) == 0) return std::nullopt;
  return ((byte >> bit) & 1) != 0;
}

std::uint8_t at(std::span<const std::uint8_t> p, std::size_t i) { return i < p.size() ? p[i] : 0; }

ControlReporting decode(std::span<const std::uint8_t> p, bool short_reply, Flag (*flag)(std::uint8_t, int)) {
  ControlReporting r;
  r.cid = static_cast<std::uint16_t>(at(p, 0) << 8 | at(p, 1));
  const std::uint8_t flags = at(p, 2);
  r.divert = flag(flags, 0);
  r.persist = flag(flags, 2);
  r.raw_xy = flag(flags, 4);
  r.force_raw_xy = flag(flags, 6);
  if (short_reply) {
    r.analytics = false;
    r.raw_wheel = false;
    return r;
  }
  if (const auto remap = static_cast<std::uint16_t>(at(p, 3) << 8 | at(p, 4)); remap != 0) r.remap = remap;
  r.analytics = flag(at(p, 5), 0);
  r.raw_wheel = flag(at(p, 5), 2);
  return r;
}

std::array<std::uint8_t, 16> message_params(const hidpp::HidppMessage& m) {
  std::array<std::uint8_t, 16> p{};
  const std::size_t n = m.is_short() ? 3 : 16;
  for (std::size_t i = 0; i < n; ++i) p[i] = m.param(i);
  return p;
}

}  // namespace

std::uint16_t flags_word(const ControlInfo& info) noexcept {
  return static_cast<std::uint16_t>(info.flags | info.extra_flags << 8);
}

std::array<std::uint8_t, 16> encode_write(std::uint16_t cid, const ControlReporting& r) {
  std::array<std::uint8_t, 16> p{};
  p[0] = static_cast<std::uint8_t>(cid >> 8);
  p[1] = static_cast<std::uint8_t>(cid);
  p[2] = static_cast<std::uint8_t>(encode_flag(r.divert, 0) | encode_flag(r.persist, 2) | encode_flag(r.raw_xy, 4) |
                                   encode_flag(r.force_raw_xy, 6));
  const std::uint16_t remap = r.remap.value_or(0);
  p[3] = static_cast<std::uint8_t>(remap >> 8);
  p[4] = static_cast<std::uint8_t>(remap);
  p[5] = static_cast<std::uint8_t>(encode_flag(r.analytics, 0) | encode_flag(r.raw_wheel, 2));
  return p;
}

ControlReporting decode_read(std::span<const std::uint8_t> params, bool short_reply) {
  return decode(params, short_reply, &read_flag);
}

ControlReporting decode_echo(std::span<const std::uint8_t> params, bool short_reply) {
  return decode(params, short_reply, &echo_flag);
}

asio::awaitable<std::expected<std::uint8_t, hidpp::Error>> control_count(const FeatureHandle& feature) {
  co_return co_await hidpp::feature::reprog_controls::get_count(feature);
}

asio::awaitable<std::expected<ControlInfo, hidpp::Error>> control_info(const FeatureHandle& feature,
                                                                       std::uint8_t index) {
  co_return co_await hidpp::feature::reprog_controls::get_control_info(feature, index);
}

asio::awaitable<std::expected<ControlReporting, hidpp::Error>> read_reporting(const FeatureHandle& feature,
                                                                              std::uint16_t cid) {
  auto reply = co_await feature.call(2, {static_cast<std::uint8_t>(cid >> 8), static_cast<std::uint8_t>(cid), 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto p = message_params(reply->message);
  co_return decode_read(p, reply->message.is_short());
}

asio::awaitable<std::expected<ControlReporting, hidpp::Error>> write_reporting(const FeatureHandle& feature,
                                                                               std::uint16_t cid,
                                                                               const ControlReporting& reporting) {
  auto reply = co_await feature.call_long(3, encode_write(cid, reporting));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto p = message_params(reply->message);
  co_return decode_echo(p, reply->message.is_short());
}

}  // namespace quillfen::device::reprog_controls

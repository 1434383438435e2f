/*
 * Reads a sensor's DPI choices and current setting, writes a new setting, and decodes the related
 * notifications. The DPI list arrives in pages that are joined into one byte stream; after each
 * page the stream is searched for its terminator, and once that is found the stream is parsed as
 * big-endian words. Replies that break the expected layout end as an unsupported response, while
 * errors of the call itself pass through unchanged.
 */
#include "hidpp/feature/extended_dpi.hpp"

#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::extended_dpi {

namespace {

// A word from here up has its top three bits set and is a range marker, with the step in the low
// 13 bits. DPI values must therefore stay below it.
constexpr std::uint16_t kStepMarker = 0xE000;
constexpr std::uint8_t kPages = 16;
// A long reply has 16 parameters, and the first three repeat the request. The count is odd, so
// words cross page borders.
constexpr std::size_t kBytesPerPage = 13;
constexpr std::uint8_t kMaxLevel = 3;

// The caller must make sure that offset + 1 lies inside the span.
std::uint16_t word_at(std::span<const std::uint8_t> b, std::size_t offset) noexcept {
  return be16(b[offset], b[offset + 1]);
}

std::unexpected<Error> unsupported() { return std::unexpected(Error::unsupported_response()); }

}  // namespace

std::optional<std::size_t> find_terminator(std::span<const std::uint8_t> buffer) noexcept {
  // Steps by whole words, so the zeros in 04 00 00 C8 (1024, then 200) are not taken for a
  // terminator. An odd last byte waits for the next page.
  for (std::size_t i = 0; i + 1 < buffer.size(); i += 2)
    if (buffer[i] == 0 && buffer[i + 1] == 0) return i;
  return std::nullopt;
}

std::expected<std::vector<DpiListEntry>, Error> parse_dpi_list(std::span<const std::uint8_t> buffer) {
  const auto terminator = find_terminator(buffer);
  // A terminator at offset 0 means an empty list, which is refused; this is what gives callers at
  // least one entry.
  if (!terminator || *terminator == 0) return unsupported();
  const std::size_t t = *terminator;

  // The latest value is held back, since only the next word tells whether it stands alone or
  // starts a range. The words 200, 0xE032, 1000, 0 become one range from 200 to 1000 with step 50.
  std::uint16_t pending = word_at(buffer, 0);
  if (pending >= kStepMarker) return unsupported();
  std::vector<DpiListEntry> out;
  if (t == 2) {
    out.push_back(DpiListEntry::single(pending));
    return out;
  }
  // True while pending is the end of a range already stored, so that it is not stored again as a
  // single value.
  bool after_range = false;
  std::size_t b = 2;
  while (b < t) {
    const std::uint16_t entry = word_at(buffer, b);
    if (entry >= kStepMarker) {
      const auto step = static_cast<std::uint16_t>(entry & 0x1FFF);
      // The range's end word must lie wholly before the terminator. A zero step would never get
      // from start to end.
      if (step == 0 || b + 3 >= t) return unsupported();
      const std::uint16_t end = word_at(buffer, b + 2);
      // The end must be a plain value and not below the start; an end equal to the start is
      // accepted.
      if (end >= kStepMarker || end < pending) return unsupported();
      out.push_back(DpiListEntry::range(pending, end, step));
      pending = end;  // a marker right after this range starts at its end
      after_range = true;
      b += 4;
    } else {
      // After 200 to 1000, a plain 1600 stores nothing here, since 1000 is in the range; 1600
      // becomes pending.
      if (!after_range) out.push_back(DpiListEntry::single(pending));
      pending = entry;
      after_range = false;
      b += 2;
    }
  }
  // Stores the last plain value, which no later word has settled. A list that ends in a range has
  // nothing left to store.
  if (!after_range) out.push_back(DpiListEntry::single(pending));
  return out;
}

asio::awaitable<std::expected<std::uint8_t, Error>> get_sensor_count(FeatureHandle handle) {
  auto reply = co_await handle.call(0, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->param(0);
}

asio::awaitable<std::expected<std::vector<DpiListEntry>, Error>> read_dpi_list(FeatureHandle handle) {
  std::vector<std::uint8_t> buffer;
  buffer.reserve(kPages * kBytesPerPage);
  for (std::uint8_t page = 0; page < kPages; ++page) {
    auto reply = co_await handle.call(2, {0, 0, page});
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    // The reply must repeat the request, so a page that belongs elsewhere is not joined to the
    // stream.
    if (reply->param(0) != 0 || reply->param(1) != 0 || reply->param(2) != page) co_return unsupported();
    for (std::size_t i = 0; i < kBytesPerPage; ++i) buffer.push_back(reply->param(3 + i));
    // An entry, or the terminator, may straddle two pages.
    if (find_terminator(buffer)) co_return parse_dpi_list(buffer);
  }
  // Sixteen pages, 208 bytes, came without a terminator.
  co_return unsupported();
}

asio::awaitable<std::expected<SensorDpi, Error>> get_sensor_dpi(FeatureHandle handle, std::uint8_t sensor_index) {
  auto reply = co_await handle.call(5, {sensor_index, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto& r = *reply;
  // The level is checked only where p9 was really sent. One above 3 refuses the whole reply.
  if (r.message.is_long() && r.param(9) > kMaxLevel) co_return unsupported();
  // A short reply reads zeros past p2, so only the index and X survive.
  co_return SensorDpi{r.param(0),           be16(r.param(1), r.param(2)), be16(r.param(3), r.param(4)),
                      be16(r.param(5), r.param(6)), be16(r.param(7), r.param(8)), r.param(9)};
}

asio::awaitable<std::expected<void, Error>> set_sensor_dpi(FeatureHandle handle, std::uint8_t sensor_index,
                                                           std::uint16_t dpi_x, std::uint16_t dpi_y, std::uint8_t level) {
  // Six bytes do not fit the three parameters of a short request, hence the long call; the rest
  // stay zero. Words go out high byte first: 1600 is 0x06, 0x40.
  std::array<std::uint8_t, 16> params{};
  params[0] = sensor_index;
  params[1] = static_cast<std::uint8_t>(dpi_x >> 8);
  params[2] = static_cast<std::uint8_t>(dpi_x & 0xFF);
  params[3] = static_cast<std::uint8_t>(dpi_y >> 8);
  params[4] = static_cast<std::uint8_t>(dpi_y & 0xFF);
  params[5] = level;
  auto reply = co_await handle.call_long(6, params);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, Error>{};
}

std::optional<DpiEvent> decode_event(const HidppMessage& m) {
  switch (m.function()) {
    case 0: {
      DpiEvent::DpiChange e{m.param(0), be16(m.param(1), m.param(2)), be16(m.param(3), m.param(4)), std::nullopt};
      // A level above 3 is only left out here, and the DPI values are still reported.
      if (m.param(5) <= kMaxLevel) e.level = m.param(5);
      return DpiEvent{e};
    }
    case 1: {
      using State = DpiEvent::Function1::State;
      const std::uint8_t p1 = m.param(1);
      const State state = p1 == 0 ? State::Zero : p1 == 1 ? State::One : State::Other;
      return DpiEvent{DpiEvent::Function1{m.param(0), state, be16(m.param(2), m.param(3)), be16(m.param(4), m.param(5))}};
    }
    default:
      return std::nullopt;
  }
}

DpiObservation observe_dpi_events(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                  std::uint8_t feature_index) {
  return channel::observation::observe<DpiEvent>(std::move(channel), device_index, feature_index, &decode_event);
}

}  // namespace quillfen::hidpp::feature::extended_dpi

/*
 * Queries and sets the DPI of sensor 0 through short requests, and expands the packed DPI list of
 * one reply into plain values. `read_dpi_list` copies the list bytes out of the reply and hands
 * them to `parse_dpi_list`, which works on bytes alone and needs no device. A failed call's error
 * is passed on unchanged.
 */
#include "hidpp/feature/adjustable_dpi.hpp"

#include <algorithm>

#include "hidpp/feature/event_bytes.hpp"

namespace quillfen::hidpp::feature::adjustable_dpi {

namespace {

constexpr std::uint16_t kStepMarker = 0xE000;
constexpr std::size_t kListBytes = 14;
// The last offset at which a marker still has room for its range end.
constexpr std::size_t kLastMarkerOffset = 11;

}  // namespace

std::expected<std::vector<std::uint16_t>, Error> parse_dpi_list(std::span<const std::uint8_t, 14> bytes) {
  std::vector<std::uint16_t> values;
  std::size_t offset = 0;
  // Seven plain entries fill all 14 bytes, so a list may also end here without a 0x0000 entry.
  while (offset + 1 < kListBytes) {
    const std::uint16_t entry = be16(bytes[offset], bytes[offset + 1]);
    if (entry == 0) break;
    if (entry < kStepMarker) {
      values.push_back(entry);
      offset += 2;
      continue;
    }
    // For 400, 0xE032, 1600 the step is 0x32 = 50: the loop below adds 450, 500 and so on to 1550,
    // and 1600 is added after it.
    const std::uint32_t step = entry & 0x1FFFu;
    // A zero step would keep the loop below from ending, a marker at offset 12 would have its
    // range end past the list, and a marker with no value before it has no start.
    if (step == 0 || offset > kLastMarkerOffset || values.empty()) return std::unexpected(Error::unsupported_response());
    const std::uint16_t end = be16(bytes[offset + 2], bytes[offset + 3]);
    const std::uint16_t last = values.back();
    if (end < last) return std::unexpected(Error::unsupported_response());
    // Wide arithmetic: a range ending near 0xFFFF must not wrap and loop.
    for (std::uint32_t v = std::uint32_t{last} + step; v < end; v += step) values.push_back(static_cast<std::uint16_t>(v));
    values.push_back(end);  // taken as it is, even at 0xE000 or more
    // Skips the marker and its range end. That end is now the last value, so a marker right after
    // it continues from there.
    offset += 4;
  }
  if (values.empty()) return std::unexpected(Error::unsupported_response());
  // `std::unique` drops only neighbouring duplicates, so the sort must come first. Duplicates
  // arise, for example, when a range ends at its own start.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

asio::awaitable<std::expected<std::uint8_t, Error>> get_sensor_count(FeatureHandle handle) {
  auto reply = co_await handle.call(0, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->param(0);
}

asio::awaitable<std::expected<std::vector<std::uint16_t>, Error>> read_dpi_list(FeatureHandle handle) {
  auto reply = co_await handle.call(1, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // p0 is the sensor index; a short reply's p3 on read as zeros.
  std::array<std::uint8_t, kListBytes> list{};
  for (std::size_t i = 0; i < list.size(); ++i) list[i] = reply->param(i + 1);
  co_return parse_dpi_list(list);
}

asio::awaitable<std::expected<std::uint16_t, Error>> get_sensor_dpi(FeatureHandle handle) {
  auto reply = co_await handle.call(2, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // p0 is skipped here, as the DPI starts at p1.
  co_return be16(reply->param(1), reply->param(2));
}

asio::awaitable<std::expected<void, Error>> set_sensor_dpi(FeatureHandle handle, std::uint16_t dpi) {
  // p0 selects sensor 0; the DPI follows high byte first, so 1600 goes out as 0x06, 0x40.
  auto reply = co_await handle.call(3, {0, static_cast<std::uint8_t>(dpi >> 8), static_cast<std::uint8_t>(dpi & 0xFF)});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, Error>{};
}

}  // namespace quillfen::hidpp::feature::adjustable_dpi

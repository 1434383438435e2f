/*
 * Serves two lighting schemes. In the first, a presence page is read as a bitmap, expanded to zone
 * ids, coloured in groups, and shown by a closing end_frame, with each request awaited. In the
 * second nothing is sent from here: raw_colour_reports builds complete reports for a fixed key
 * table, and the caller writes them in order.
 */
#include "hidpp/feature/per_key_lighting.hpp"

#include <algorithm>

namespace quillfen::hidpp::feature::per_key_lighting {

namespace {

// Zone id of bit 0 on each page. A bitmap covers 14 * 8 = 112 ids, so the pages start at 0, 112
// and 224; on the last one only bits 0 to 30 stay within id 254.
constexpr std::uint8_t kPageFirstId[kPresencePages] = {0, 112, 224};

// 0x8080 key table 0x00..0xE8, 14 slots to a colour report.
constexpr unsigned kKeyCount = 0xE9;
// A slot takes four bytes after an 8-byte header: 8 + 14 * 4 = 64 fills a colour report exactly.
constexpr std::size_t kSlotsPerReport = 14;
constexpr std::size_t kColourReportLen = 64;
constexpr std::size_t kCommitLen = 20;
// Function 3 and 5 with software id 0xA.
constexpr std::uint8_t kColourFunction = 0x3A;
constexpr std::uint8_t kCommitFunction = 0x5A;

}  // namespace

asio::awaitable<std::expected<PresenceBitmap, Error>> get_presence_page(FeatureHandle handle, std::uint8_t page) {
  auto reply = co_await handle.call(0, {0x00, page, 0x00});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  PresenceBitmap bitmap{};
  for (std::size_t i = 0; i < bitmap.size(); ++i) bitmap[i] = reply->param(2 + i);
  co_return bitmap;
}

void append_present_zones(std::uint8_t page, std::span<const std::uint8_t> bitmap, std::vector<std::uint8_t>& out) {
  // The bound keeps the table lookup in range; a page past the last is numbered from 0.
  const unsigned first = page < kPresencePages ? kPageFirstId[page] : 0;
  for (std::size_t i = 0; i < bitmap.size() && i < kPresenceBitmapLen; ++i) {
    for (unsigned k = 0; k < 8; ++k) {
      if ((bitmap[i] >> k & 1u) == 0) continue;
      // Page 1, byte 2, bit 3 gives 112 + 16 + 3 = 131.
      const unsigned id = first + 8 * static_cast<unsigned>(i) + k;
      if (id >= 1 && id <= 254) out.push_back(static_cast<std::uint8_t>(id));
    }
  }
}

asio::awaitable<std::expected<void, Error>> set_zones_colour(FeatureHandle handle, std::uint8_t r, std::uint8_t g,
                                                             std::uint8_t b, std::span<const std::uint8_t> zones) {
  std::array<std::uint8_t, 16> params{r, g, b};
  // Zones past the 13th are dropped without an error, so longer lists must be split by the caller;
  // 3 + 13 fills the 16 parameters.
  std::copy_n(zones.begin(), std::min(zones.size(), kZonesPerWrite), params.begin() + 3);
  auto reply = co_await handle.call_long(6, params);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> end_frame(FeatureHandle handle) {
  auto reply = co_await handle.call_long(7, {});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::expected<void, Error>{};
}

std::vector<std::vector<std::uint8_t>> raw_colour_reports(std::uint8_t device_index, std::uint8_t feature_index,
                                                          std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::vector<std::vector<std::uint8_t>> out;
  // 233 keys make 16 full reports and a 17th that starts at 224 and fills 9 slots.
  for (unsigned first = 0; first < kKeyCount; first += kSlotsPerReport) {
    std::vector<std::uint8_t> report(kColourReportLen, 0x00);
    report[0] = 0x12;
    report[1] = device_index;
    report[2] = feature_index;
    report[3] = kColourFunction;
    report[5] = 0x01;
    report[7] = static_cast<std::uint8_t>(kSlotsPerReport);
    for (unsigned s = 0; s < kSlotsPerReport && first + s < kKeyCount; ++s) {
      report[8 + 4 * s] = static_cast<std::uint8_t>(first + s);
      report[9 + 4 * s] = r;
      report[10 + 4 * s] = g;
      report[11 + 4 * s] = b;
    }
    out.push_back(std::move(report));
  }
  // Goes last, so that writing the vector in order commits after all the colours.
  std::vector<std::uint8_t> commit(kCommitLen, 0x00);
  commit[0] = 0x11;
  commit[1] = device_index;
  commit[2] = feature_index;
  commit[3] = kCommitFunction;
  out.push_back(std::move(commit));
  return out;
}

}  // namespace quillfen::hidpp::feature::per_key_lighting

/*
 * Fetches one page of the gesture list as raw byte pairs, leaving the caller to find the end and
 * advance the offset.
 */
#include "hidpp/feature/gestures.hpp"

namespace quillfen::hidpp::feature::gestures {

asio::awaitable<std::expected<std::array<Entry, kEntriesPerPage>, Error>> get_entries(FeatureHandle handle,
                                                                                        std::uint16_t offset) {
  // The offset counts entries, not bytes, high byte first; the page after offset 0 starts at 8.
  auto reply = co_await handle.call(0, {static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset), 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  std::array<Entry, kEntriesPerPage> entries{};
  // Entry i takes p2i and p2i+1, so eight entries use all 16 parameters of a long reply.
  for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = {reply->param(2 * i), reply->param(2 * i + 1)};
  co_return entries;
}

}  // namespace quillfen::hidpp::feature::gestures

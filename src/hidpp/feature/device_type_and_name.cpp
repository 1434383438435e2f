/*
 * Reads a device's name in pieces and its type in one call. The name takes a length request, then
 * chunk requests whose offset is the number of bytes collected so far, so they must run one after
 * another. A failure at any step drops the partial name.
 */
#include "hidpp/feature/device_type_and_name.hpp"

#include "core/text.hpp"

namespace quillfen::hidpp::feature::device_type_and_name {

asio::awaitable<std::expected<std::string, Error>> get_name(FeatureHandle handle) {
  auto length = co_await handle.call(0, {0, 0, 0});
  if (!length) co_return std::unexpected(std::move(length.error()));
  // One byte, so at most 255. At 0 the loop is skipped and the name is empty.
  const std::size_t wanted = length->param(0);
  std::string name;
  while (name.size() < wanted) {
    // The loop condition keeps the size below 255 here, so the cast to one byte loses nothing.
    auto chunk = co_await handle.call(1, {static_cast<std::uint8_t>(name.size()), 0, 0});
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    const std::size_t n = chunk->message.is_long() ? HidppMessage::kLongParams : HidppMessage::kShortParams;
    // The whole chunk is kept, even past the length: a length of 20 in long chunks is read at
    // offsets 0 and 16 and leaves 32 bytes, whose NUL padding is dropped below.
    for (std::size_t i = 0; i < n; ++i) name.push_back(static_cast<char>(chunk->param(i)));
  }
  while (!name.empty() && name.back() == '\0') name.pop_back();
  if (!core::text::is_utf8(name)) co_return std::unexpected(Error::unsupported_response());
  co_return name;
}

asio::awaitable<std::expected<std::uint8_t, Error>> get_device_type(FeatureHandle handle) {
  auto reply = co_await handle.call(2, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->param(0);
}

}  // namespace quillfen::hidpp::feature::device_type_and_name

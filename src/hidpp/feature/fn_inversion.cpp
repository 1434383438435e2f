/*
 * Reads and writes the Fn inversion flag for two features that differ only in a leading host byte.
 * Both public calls go through one exchange, which shifts the flag positions by variant and
 * decodes the reply the same way for a read and a write.
 */
#include "hidpp/feature/fn_inversion.hpp"

namespace quillfen::hidpp::feature::fn_inversion {

namespace {

asio::awaitable<std::expected<InversionState, Error>> exchange(FeatureHandle handle, Variant variant,
                                                               std::uint8_t function, std::uint8_t host,
                                                               std::uint8_t inversion) {
  const bool multi = variant == Variant::MultiHost;
  // With host 0xFF and inversion on, the multi-host request is FF 01 00; the other variant sends
  // 01 00 00 and ignores host.
  const std::array<std::uint8_t, 3> params = multi ? std::array<std::uint8_t, 3>{host, inversion, 0x00}
                                                   : std::array<std::uint8_t, 3>{inversion, 0x00, 0x00};
  auto reply = co_await handle.call(function, params);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // The reply has the same host byte in front, so the two flags sit at p1-2 instead of p0-1.
  const std::size_t at = multi ? 1 : 0;
  const std::uint8_t inv = reply->param(at);
  const std::uint8_t def = reply->param(at + 1);
  // Any value besides 0 and 1 is refused rather than read as true.
  if (inv > 1 || def > 1) co_return std::unexpected(Error::unsupported_response());
  co_return InversionState{inv == 1, def == 1};
}

}  // namespace

asio::awaitable<std::expected<InversionState, Error>> get_state(FeatureHandle handle, Variant variant,
                                                                std::uint8_t host) {
  co_return co_await exchange(std::move(handle), variant, 0, host, 0x00);
}

asio::awaitable<std::expected<InversionState, Error>> set_state(FeatureHandle handle, Variant variant,
                                                                std::uint8_t host, bool inverted) {
  // The result is what the device reports after the write, which the caller can compare with the
  // requested flag.
  co_return co_await exchange(std::move(handle), variant, 1, host, inverted ? 0x01 : 0x00);
}

}  // namespace quillfen::hidpp::feature::fn_inversion

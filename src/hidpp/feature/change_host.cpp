/*
 * Reads the host count with the current host, and switches hosts. The read waits for a reply
 * through the handle; the switch builds its own report and writes it straight to the channel, so
 * its success means only that the write went through.
 */
#include "hidpp/feature/change_host.hpp"

namespace quillfen::hidpp::feature::change_host {

asio::awaitable<std::expected<HostInfo, Error>> get_host_info(FeatureHandle handle) {
  auto reply = co_await handle.call(0, {0, 0, 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return HostInfo{reply->param(0), reply->param(1)};
}

asio::awaitable<std::expected<void, Error>> set_current_host(FeatureHandle handle, std::uint8_t host) {
  // `handle` is a by-value parameter held in the coroutine frame, so this reference stays valid
  // across the `co_await`.
  const auto& ch = handle.channel;
  MessageKind kind;
  if (ch->short_supported()) {
    kind = MessageKind::Short;
  } else if (ch->long_supported()) {
    kind = MessageKind::Long;
  } else {
    co_return std::unexpected(Error::channel(channel::Error::message_type_not_supported()));
  }
  const auto header = handle.request_header(1);
  const std::array<std::uint8_t, 6> bytes{handle.device_index, handle.feature_index, header.function_byte(), host, 0, 0};
  auto written = co_await ch->write_report(HidppMessage::make(kind, bytes), std::nullopt);
  if (!written) co_return std::unexpected(Error::channel(std::move(written.error())));
  co_return std::expected<void, Error>{};
}

}  // namespace quillfen::hidpp::feature::change_host

#include "hidpp/feature/root.hpp"

namespace quillfen::hidpp::feature::root {

FeatureObject make_object(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                          std::uint8_t /*feature_index*/) {
  // Root always sits at index 0, whatever index it was reported under.
  return FeatureObject{typeid(Root), std::make_shared<Root>(Root{FeatureHandle{std::move(channel), device_index, 0}})};
}

asio::awaitable<std::expected<std::optional<FeatureLookup>, Error>> get_feature(FeatureHandle root, FeatureId id) {
  const auto raw = to_u16(id);
  auto reply = co_await root.call(0, {static_cast<std::uint8_t>(raw >> 8), static_cast<std::uint8_t>(raw & 0xFF), 0});
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (reply->param(0) == 0) co_return std::optional<FeatureLookup>{};
  co_return std::optional<FeatureLookup>{FeatureLookup{reply->param(0), reply->param(1), reply->param(2)}};
}

asio::awaitable<std::expected<std::uint8_t, Error>> get_protocol_version(FeatureHandle root, std::uint8_t ping) {
  // The echo tells our reply from another reader's ping under our header.
  auto reply = co_await v20::request_ping(root.channel, root.request_header(1), ping);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->param(2);
}

}  // namespace quillfen::hidpp::feature::root

/*
 * Lists a device's features: get_count tells how many there are, and get_feature_id turns an index
 * into an id with its details. make_object wraps a handle for the registry of feature objects.
 */
#include "hidpp/feature/feature_set.hpp"

namespace quillfen::hidpp::feature::feature_set {

FeatureObject make_object(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                          std::uint8_t feature_index) {
  // The type id and the shared object must name the same type, so change them together.
  return FeatureObject{typeid(FeatureSet),
                       std::make_shared<FeatureSet>(FeatureSet{FeatureHandle{std::move(channel), device_index, feature_index}})};
}

asio::awaitable<std::expected<std::uint8_t, Error>> get_count(FeatureHandle handle) {
  auto reply = co_await handle.send_short(0, {0, 0, 0}, true);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return reply->param(0);
}

// The id is p0-1, high byte first: 0x22, 0x02 gives 0x2202. The index is sent as given.
asio::awaitable<std::expected<FeatureSetEntry, Error>> get_feature_id(FeatureHandle handle, std::uint8_t index) {
  auto reply = co_await handle.send_short(1, {index, 0, 0}, true);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // A short reply has no p3: its version reads 0.
  co_return FeatureSetEntry{static_cast<std::uint16_t>(reply->param(0) << 8 | reply->param(1)), reply->param(2),
                            reply->param(3)};
}

}  // namespace quillfen::hidpp::feature::feature_set

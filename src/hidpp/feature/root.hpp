// The Root feature (id 0x0000, always at index 0): feature lookup by id and
// the protocol-version ping.
#pragma once

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::root {

// The typed Root object: a plain handle with feature index 0.
struct Root {
  FeatureHandle handle;
};

FeatureObject make_object(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                          std::uint8_t feature_index);

// The feature's index, type and version; none when the device lacks it.
asio::awaitable<std::expected<std::optional<FeatureLookup>, Error>> get_feature(FeatureHandle root, FeatureId id);
// The echoed ping byte.
asio::awaitable<std::expected<std::uint8_t, Error>> get_protocol_version(FeatureHandle root, std::uint8_t ping);

}  // namespace quillfen::hidpp::feature::root

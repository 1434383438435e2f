// The FeatureSet feature (id 0x0001): the feature count and the feature id
// at an index, with which a device's features are enumerated. Both requests
// are idempotent: an identical retry takes over the late reply of a
// timed-out one.
#pragma once

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::feature_set {

struct FeatureSet {
  FeatureHandle handle;
};

FeatureObject make_object(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                          std::uint8_t feature_index);

asio::awaitable<std::expected<std::uint8_t, Error>> get_count(FeatureHandle handle);
asio::awaitable<std::expected<FeatureSetEntry, Error>> get_feature_id(FeatureHandle handle, std::uint8_t index);

}  // namespace quillfen::hidpp::feature::feature_set

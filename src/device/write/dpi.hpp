// Pointer resolution through AdjustableDpi (0x2201) or, on devices without
// it, ExtendedAdjustableDpi (0x2202); sensor 0 only.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "device/error.hpp"
#include "hidpp/device.hpp"
#include "hidpp/feature/extended_dpi.hpp"

namespace quillfen::device::write::dpi {

inline constexpr std::string_view kTarget = "quillfen_device::write::dpi";

struct AdjustableHandle {
  hidpp::feature::FeatureHandle handle;
  explicit AdjustableHandle(hidpp::feature::FeatureHandle h) : handle(std::move(h)) {}
};

// Holds the feature's notification subscription while it lives.
struct ExtendedHandle {
  hidpp::feature::FeatureHandle handle;
  hidpp::feature::extended_dpi::DpiObservation events;
  explicit ExtendedHandle(hidpp::feature::FeatureHandle h);
};

struct DpiFeature {
  struct Adjustable {
    std::shared_ptr<AdjustableHandle> handle;
  };
  struct Extended {
    std::shared_ptr<ExtendedHandle> handle;
  };
  std::variant<Adjustable, Extended> value;

  hidpp::feature::FeatureId id() const noexcept {
    return value.index() == 0 ? hidpp::feature::FeatureId::AdjustableDpi
                              : hidpp::feature::FeatureId::ExtendedAdjustableDpi;
  }
  const hidpp::feature::FeatureHandle& handle() const;
};

struct DpiCapabilities {
  std::uint16_t current = 0;
  std::vector<std::uint16_t> values;  // ascending, distinct
};

// Root getFeature for `feature`: the index, or none when the device lacks it.
asio::awaitable<std::expected<std::optional<std::uint8_t>, DeviceError>> find_feature_index(
    hidpp::device::Device& device, hidpp::feature::FeatureId feature);

asio::awaitable<std::expected<DpiFeature, DeviceError>> resolve_feature(hidpp::device::Device& device);

// Success means the device accepted the value; the read-back only decides
// what is logged.
asio::awaitable<std::expected<void, DeviceError>> write_dpi_verified(
    std::shared_ptr<hidpp::channel::HidppChannel> channel, std::uint8_t index, std::uint16_t dpi);

asio::awaitable<std::expected<std::uint16_t, hidpp::Error>> read_current_dpi(hidpp::device::Device& device,
                                                                             const DpiFeature& feature);

asio::awaitable<std::expected<DpiCapabilities, DeviceError>> read_dpi_capabilities(hidpp::device::Device& device);

// The flat values of the entries, in order; neither sorted nor deduplicated.
std::vector<std::uint16_t> expand_dpi_list(std::span<const hidpp::feature::extended_dpi::DpiListEntry> entries);

// A refused or undecodable list counts as no DPI support.
DeviceError map_dpi_list_error(hidpp::feature::FeatureId feature, const hidpp::Error& error);

}  // namespace quillfen::device::write::dpi

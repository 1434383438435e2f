// Fn-lock, stored by the keyboard as its Fn inversion flag (on = inversion
// 0) in FnInversionForMultiHostDevices (0x40A3, per host) or
// FnInversionWithDefaultState (0x40A2).
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "core/hid/route.hpp"
#include "device/error.hpp"
#include "device/write/lookup.hpp"
#include "hidpp/device.hpp"

namespace quillfen::device::write::fn_lock {

inline constexpr std::string_view kTarget = "quillfen_device::write::fn_lock";

struct MultiHostHandle {
  hidpp::feature::FeatureHandle handle;
  explicit MultiHostHandle(hidpp::feature::FeatureHandle h) : handle(std::move(h)) {}
};
struct DefaultStateHandle {
  hidpp::feature::FeatureHandle handle;
  explicit DefaultStateHandle(hidpp::feature::FeatureHandle h) : handle(std::move(h)) {}
};

struct FnLockFeature {
  struct MultiHost {
    std::shared_ptr<MultiHostHandle> handle;
    std::optional<std::uint8_t> host;
  };
  struct DefaultState {
    std::shared_ptr<DefaultStateHandle> handle;
  };
  std::variant<MultiHost, DefaultState> value;

  hidpp::feature::FeatureId id() const noexcept {
    return value.index() == 0 ? hidpp::feature::FeatureId::FnInversionForMultiHostDevices
                              : hidpp::feature::FeatureId::FnInversionWithDefaultState;
  }
};

struct FnLockState {
  bool on = false;
  bool default_on = false;
  friend bool operator==(const FnLockState&, const FnLockState&) = default;
};

// With an operation the keyboard's current host is asked for (errors of
// that request name the operation); without, the host stays unknown.
asio::awaitable<std::expected<FnLockFeature, DeviceError>> resolve_feature(hidpp::device::Device& device,
                                                                           std::optional<DeviceOperation> host_query);

asio::awaitable<std::expected<FnLockState, DeviceError>> read_state(
    std::shared_ptr<hidpp::channel::HidppChannel> channel, const core::hid::route::DeviceRoute& route);

// The keyboard's default Fn-lock state, from the reply to the write.
asio::awaitable<std::expected<bool, DeviceError>> write_state(std::shared_ptr<hidpp::channel::HidppChannel> channel,
                                                              std::uint8_t index, bool on);

}  // namespace quillfen::device::write::fn_lock

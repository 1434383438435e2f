// FnInversionWithDefaultState (0x40A2) and FnInversionForMultiHostDevices
// (0x40A3): the keyboard's Fn inversion flag and its default, read and
// written. The multi-host feature puts a host byte before the flag.
#pragma once

#include <cstdint>
#include <expected>

#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::fn_inversion {

enum class Variant : std::uint8_t { DefaultState, MultiHost };

// The host byte that names no host.
inline constexpr std::uint8_t kNoHost = 0xFF;

// The two flags of a reply, each 0 or 1 on the wire.
struct InversionState {
  bool inverted = false;
  bool default_inverted = false;
  friend bool operator==(const InversionState&, const InversionState&) = default;
};

// Function 0 with inversion byte 0, or function 1 with `inverted`; `host`
// goes out only on the multi-host feature. The state the reply reports,
// `UnsupportedResponse` when a flag is above 1.
asio::awaitable<std::expected<InversionState, Error>> get_state(FeatureHandle handle, Variant variant,
                                                                std::uint8_t host);
asio::awaitable<std::expected<InversionState, Error>> set_state(FeatureHandle handle, Variant variant,
                                                                std::uint8_t host, bool inverted);

}  // namespace quillfen::hidpp::feature::fn_inversion

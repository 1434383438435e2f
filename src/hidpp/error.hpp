// The HID++ 2.0 error codes and `hidpp::Error`, the error of every HID++ 2.0
// call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/hid/hidpp_error.hpp"
#include "hidpp/channel/error.hpp"
#include "hidpp/debug_form.hpp"

namespace quillfen::hidpp {

namespace v20 {

// The codes live in core, where the device error and the IPC wire name them.
using core::hid::hidpp_error::ErrorCode;
using core::hid::hidpp_error::kErrorCodeCount;
using core::hid::hidpp_error::to_string;

// Codes 0 to 9 as the device sends them; none above.
std::optional<ErrorCode> error_code_from_device(std::uint8_t code) noexcept;

}  // namespace v20

class Error {
 public:
  enum class Kind : std::uint8_t { Channel, Feature, UnsupportedResponse };

  static Error channel(channel::Error e) { return Error(std::move(e)); }
  static Error feature(v20::ErrorCode code) { return Error(code); }
  static Error unsupported_response() { return Error(); }

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  Kind kind() const noexcept { return kind_; }
  // Channel only.
  const channel::Error* channel_error() const noexcept { return channel_ ? &*channel_ : nullptr; }
  // Feature only.
  std::optional<v20::ErrorCode> code() const noexcept {
    return kind_ == Kind::Feature ? std::optional(code_) : std::nullopt;
  }

  // "the HID++ channel returned an error", ...; the payload is not printed.
  std::string_view to_string() const noexcept;
  // `Feature(Busy)`, `Channel(Timeout)`, `UnsupportedResponse`.
  std::string debug(bool alternate = false) const;

 private:
  explicit Error(channel::Error e) : kind_(Kind::Channel), channel_(std::move(e)) {}
  explicit Error(v20::ErrorCode code) : kind_(Kind::Feature), code_(code) {}
  Error() : kind_(Kind::UnsupportedResponse) {}

  Kind kind_;
  v20::ErrorCode code_ = v20::ErrorCode::NoError;
  std::optional<channel::Error> channel_;
};

}  // namespace quillfen::hidpp

template <>
struct fmt::formatter<quillfen::hidpp::Error> : quillfen::hidpp::DebugFormatter<quillfen::hidpp::Error> {};

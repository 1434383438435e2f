/*
 * Converts a device's error byte to a code, and renders an error as a fixed sentence or as debug
 * text with its payload.
 */
#include "hidpp/error.hpp"

#include "hidpp/debug_form.hpp"

namespace quillfen::hidpp {

namespace v20 {

// The range check must precede the cast: 9 becomes a code, 10 gives none.
std::optional<ErrorCode> error_code_from_device(std::uint8_t code) noexcept {
  if (code > 9) return std::nullopt;
  return static_cast<ErrorCode>(code);
}

}  // namespace v20

std::string_view Error::to_string() const noexcept {
  switch (kind_) {
    case Kind::Channel: return "the HID++ channel returned an error";
    case Kind::Feature: return "a HID++2.0 feature returned an error";
    case Kind::UnsupportedResponse: return "the received response from the device is (partly) unsupported";
  }
  return "the received response from the device is (partly) unsupported";
}

std::string Error::debug(bool alternate) const {
  switch (kind_) {
    case Kind::Channel:
      // `channel_` is always set for this kind, and `alternate` passes down so nested payloads
      // indent too.
      return detail::tuple_debug("Channel", channel_->debug(alternate), alternate);
    case Kind::Feature:
      return detail::tuple_debug("Feature", v20::to_string(code_), alternate);
    case Kind::UnsupportedResponse:
      return "UnsupportedResponse";
  }
  return "UnsupportedResponse";
}

}  // namespace quillfen::hidpp

/*
 * Puts transport errors into words and folds both ways the backend reports an absent device into
 * NotConnected, so that callers have one case to test.
 */
#include "hid/transport.hpp"

#include "core/text.hpp"

namespace quillfen::hid::transport {

std::string Error::to_string() const {
  if (const auto* m = std::get_if<Message>(&value_)) return m->text;
  return "the HID device is not connected";
}

std::string Error::debug() const {
  if (const auto* m = std::get_if<Message>(&value_)) return "Message(" + core::text::debug_quote(m->text) + ")";
  return "NotConnected";
}

Error transport_error_from(async_hid::Error error) {
  if (error.is_disconnected() || error.is_not_connected()) return Error::not_connected();
  return Error::message(error.to_string());
}

}  // namespace quillfen::hid::transport

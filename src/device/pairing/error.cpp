/*
 * Renders a pairing error in two forms: a sentence for messages, and a debug form that names the
 * alternative and quotes its text. The first dispatches through a visitor, the second through a
 * chain of type checks, so a new alternative has to be added to both.
 */
#include "device/pairing/error.hpp"

#include "core/text.hpp"
#include "hidpp/debug_form.hpp"

namespace quillfen::device::pairing {

std::string PairingError::to_string() const {
  struct Text {
    std::string operator()(const Hid& e) const { return fmt::format("HID transport error: {}", e.text); }
    std::string operator()(const ReceiverNotFound&) const { return "no supported pairing-capable receiver found"; }
    std::string operator()(const Register& e) const { return fmt::format("receiver register access failed: {}", e.text); }
    std::string operator()(const Timeout&) const { return "pairing timed out"; }
    std::string operator()(const Device& e) const {
      return fmt::format("receiver reported pairing error {}", core::text::hex2(e.code));
    }
    std::string operator()(const Cancelled&) const { return "pairing was cancelled"; }
    std::string operator()(const UnsupportedCommand&) const {
      return "pairing command is not supported by the active receiver";
    }
    std::string operator()(const MalformedNotification& e) const {
      return fmt::format("malformed pairing notification ({})", e.what);
    }
  };
  // The visitor needs an overload for each alternative; one added without it does not compile.
  return std::visit(Text{}, value());
}

// `alternate` reaches only the forms with a payload; the bare names read the same either way.
std::string PairingError::debug(bool alternate) const {
  using core::text::debug_quote;
  if (const auto* e = get_if<Hid>()) return hidpp::detail::tuple_debug("Hid", debug_quote(e->text), alternate);
  if (is<ReceiverNotFound>()) return "ReceiverNotFound";
  if (const auto* e = get_if<Register>()) return hidpp::detail::tuple_debug("Register", debug_quote(e->text), alternate);
  if (is<Timeout>()) return "Timeout";
  // Decimal here, while `to_string` passes the code through `hex2`: code 16 reads 16 in this form.
  if (const auto* e = get_if<Device>()) return hidpp::detail::tuple_debug("Device", std::to_string(e->code), alternate);
  if (is<Cancelled>()) return "Cancelled";
  if (is<UnsupportedCommand>()) return "UnsupportedCommand";
  // The seven checks above leave only this alternative, and the dereference relies on that. A new
  // alternative needs its own check before this line.
  return hidpp::detail::tuple_debug("MalformedNotification", debug_quote(get_if<MalformedNotification>()->what), alternate);
}

}  // namespace quillfen::device::pairing

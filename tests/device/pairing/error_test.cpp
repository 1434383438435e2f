// The pairing error's texts and debug forms, and the passkey's.
#include "device/pairing/error.hpp"

#include <gtest/gtest.h>

#include "device/pairing/passkey.hpp"

namespace quillfen::device::pairing {
namespace {

TEST(PairingErrorText, DisplayAndDebugForms) {
  struct Case {
    PairingError error;
    std::string text;
    std::string debug;
  };
  // The device error code is shown in two bases: the text pads it to two hex digits, the debug
  // form is decimal, so 0x0c becomes 12. An empty register message still leaves the colon and
  // space in the text and an empty pair of quotes in the debug form.
  const std::vector<Case> cases{
      {PairingError::hid("the HID device is not connected"), "HID transport error: the HID device is not connected",
       R"(Hid("the HID device is not connected"))"},
      {PairingError::ReceiverNotFound{}, "no supported pairing-capable receiver found", "ReceiverNotFound"},
      {PairingError::register_failed(""), "receiver register access failed: ", R"(Register(""))"},
      {PairingError::Timeout{}, "pairing timed out", "Timeout"},
      {PairingError::device(0x0c), "receiver reported pairing error 0x0c", "Device(12)"},
      {PairingError::device(31), "receiver reported pairing error 0x1f", "Device(31)"},
      {PairingError::device(0), "receiver reported pairing error 0x00", "Device(0)"},
      {PairingError::Cancelled{}, "pairing was cancelled", "Cancelled"},
      {PairingError::UnsupportedCommand{}, "pairing command is not supported by the active receiver",
       "UnsupportedCommand"},
      {PairingError::MalformedNotification{kPasskeyDigits}, "malformed pairing notification (passkey digits)",
       R"(MalformedNotification("passkey digits"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // The alternate form puts the payload on an indented line of its own with a trailing comma and
  // escapes the inner quote. A variant without payload looks the same in both forms.
  EXPECT_EQ(fmt::format("{:#}", PairingError::register_failed("a\"b")), "Register(\n    \"a\\\"b\",\n)");
  EXPECT_EQ(fmt::format("{:#}", PairingError(PairingError::Timeout{})), "Timeout");
}

// The passkey is read as one decimal number and its low ten bits become marks, highest bit first,
// so there are ten marks whatever the number of digits.
TEST(PairingPasskey, ClickMarksAreBitsNineToZeroAndNoDebugFormShowsTheSecret) {
  using M = ClickMark;
  // 123 = 0b0001111011; 1025 keeps only its low ten bits (1).
  EXPECT_EQ(click_marks("123"), (std::vector<M>{M::Zero, M::Zero, M::Zero, M::One, M::One, M::One, M::One, M::Zero,
                                                M::One, M::One}));
  EXPECT_EQ(click_marks("1025"), (std::vector<M>{M::Zero, M::Zero, M::Zero, M::Zero, M::Zero, M::Zero, M::Zero,
                                                 M::Zero, M::Zero, M::One}));
  // Both variants carry the same digits; the formatted text may give only how many digits and
  // marks there are.
  const Passkey digits{Passkey::Digits{"918273"}};
  const Passkey clicks{Passkey::Clicks{"918273", click_marks("918273")}};
  EXPECT_EQ(fmt::format("{}", digits), "Digits(6 digits)");
  EXPECT_EQ(fmt::format("{}", clicks), "Clicks(6 digits, 10 marks)");
}

}  // namespace
}  // namespace quillfen::device::pairing

// The session errors' display and debug texts, which logs and watchers show.
#include <gtest/gtest.h>

#include "device/host_switch_error.hpp"
#include "device/session/capture.hpp"

namespace quillfen::device {
namespace {

using session::CaptureError;

// The transport error's own detail stays out of the display text, and a device index prints as two
// lower-case hex digits: 1 becomes 0x01 and 255 becomes 0xff.
TEST(SessionErrors, CaptureErrorTexts) {
  const std::pair<CaptureError, std::string> cases[] = {
      {CaptureError::Hid{hid::transport::Error::not_connected()}, "HID transport error"},
      {CaptureError::DeviceNotFound{}, "no connected device matched the capture route"},
      {CaptureError::DeviceUnreachable{0x01}, "device at index 0x01 did not respond to HID++"},
      {CaptureError::DeviceUnreachable{0xFF}, "device at index 0xff did not respond to HID++"},
      {CaptureError::Hidpp{"x"}, "HID++ protocol error: x"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(e.to_string(), text);
  // The text is the general one for a feature error; the Busy code does not appear in it.
  EXPECT_EQ(session::SessionError::from_hidpp(hidpp::Error::feature(hidpp::v20::ErrorCode::Busy)).to_string(),
            "HID++ protocol error: a HID++2.0 feature returned an error");
}

// The display text keeps a message as it is, while the debug text quotes and escapes it: a "b" is
// shown unchanged by the first and with a backslash before each inner quote by the second.
TEST(SessionErrors, HostSwitchErrorTexts) {
  struct Case {
    HostSwitchError error;
    std::string display, debug;
  };
  // Each row pairs one error with both of its texts. The host number is printed as stored, so a 2
  // reads as host 2 in both, without an offset.
  const Case cases[] = {
      {HostSwitchError::Hid{hid::transport::Error::message("gone")}, "HID transport error", "Hid(Message(\"gone\"))"},
      {HostSwitchError::KeyboardNotFound{}, "configured keyboard is not connected", "KeyboardNotFound"},
      {HostSwitchError::TargetNotFound{}, "configured linked device is not connected", "TargetNotFound"},
      {HostSwitchError::Hidpp{"a \"b\""}, "HID++ protocol error: a \"b\"", "Hidpp(\"a \\\"b\\\"\")"},
      {HostSwitchError::TimedOut{"diverting host control"}, "HID++ operation timed out while diverting host control",
       "TimedOut { operation: \"diverting host control\" }"},
      {HostSwitchError::UnsupportedKeyboard{}, "keyboard exposes no reportable host switch controls",
       "UnsupportedKeyboard"},
      {HostSwitchError::HostSlotEmpty{2}, "host 2 is not paired on this device", "HostSlotEmpty { host: 2 }"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace quillfen::device

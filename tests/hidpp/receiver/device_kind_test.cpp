// The one kind table against the emulator's codes, which are written apart
// from it: each column must give back the kind the emulator sent.
#include "hidpp/receiver/device_kind.hpp"

#include <gtest/gtest.h>

#include "kit/emulator/hidpp_device.hpp"

namespace quillfen::hidpp::receiver::device_kind {
namespace {

namespace em = kit::emulator;

TEST(DeviceKindTable, EachColumnReadsTheCodesThatDevicesSend) {
  struct Case {
    em::DeviceKind sent;
    DeviceKind unifying, bolt, device_type;  // as each code reads back
  };
  const Case cases[] = {
      {em::DeviceKind::Keyboard, DeviceKind::Keyboard, DeviceKind::Keyboard, DeviceKind::Keyboard},
      {em::DeviceKind::Mouse, DeviceKind::Mouse, DeviceKind::Mouse, DeviceKind::Mouse},
      {em::DeviceKind::Numpad, DeviceKind::Numpad, DeviceKind::Numpad, DeviceKind::Numpad},
      {em::DeviceKind::Presenter, DeviceKind::Presenter, DeviceKind::Presenter, DeviceKind::Presenter},
      {em::DeviceKind::Remote, DeviceKind::Remote, DeviceKind::Remote, DeviceKind::Remote},
      {em::DeviceKind::Trackball, DeviceKind::Trackball, DeviceKind::Trackball, DeviceKind::Trackball},
      {em::DeviceKind::Touchpad, DeviceKind::Touchpad, DeviceKind::Touchpad, DeviceKind::Touchpad},
      // No Unifying code and no device type of its own.
      {em::DeviceKind::Tablet, DeviceKind::Unknown, DeviceKind::Tablet, DeviceKind::Unknown},
      {em::DeviceKind::Gamepad, DeviceKind::Unknown, DeviceKind::Gamepad, DeviceKind::Gamepad},
      {em::DeviceKind::Joystick, DeviceKind::Unknown, DeviceKind::Joystick, DeviceKind::Joystick},
      {em::DeviceKind::Headset, DeviceKind::Unknown, DeviceKind::Headset, DeviceKind::Headset},
      {em::DeviceKind::Unknown, DeviceKind::Unknown, DeviceKind::Unknown, DeviceKind::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.sent));
    const std::uint8_t unifying = em::unifying_kind_nibble(c.sent);
    const std::uint8_t bolt = em::bolt_kind_nibble(c.sent);
    EXPECT_EQ(from_unifying(unifying_code(unifying)), c.unifying);
    EXPECT_EQ(from_bolt(bolt_code(bolt)), c.bolt);
    EXPECT_EQ(from_device_type(em::device_type_code(c.sent)), c.device_type);
  }
}

}  // namespace
}  // namespace quillfen::hidpp::receiver::device_kind

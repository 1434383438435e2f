/*
 * Pins the texts and numbers that device errors turn into: a display sentence, a debug form on one
 * line or indented, and the ordinals behind tags and enum values. Each table row builds one error
 * and compares both of its texts in full, so a change of wording or number format fails here. The
 * ordinals are checked in both directions, from error to tag and from number back to enum value,
 * including numbers that have no value.
 */
#include "device/error.hpp"

#include <gtest/gtest.h>

namespace quillfen::device {
namespace {

using E = DeviceError;
using core::hid::hidpp_error::ErrorCode;

// display is compared with to_string() and debug with debug() in its one-line form. In the debug
// form an empty variant is its bare name, Hid and Hidpp wrap their text in parentheses, and
// variants with named fields use braces.
struct ErrorCase {
  DeviceError error;
  std::string display;
  std::string debug;
};

TEST(DeviceError, DisplayAndDebugTexts) {
  // The display text pads feature ids to four lower-case hex digits while the debug text prints
  // them in decimal: 0x1B04 reads 0x1b04 in one and 6916 in the other, and 0x0001 reads 0x0001 and
  // 1. A device index is padded to two digits, so 2 becomes 0x02.
  const std::vector<ErrorCase> cases{
      {E::Hid{"gone"}, "HID transport error: gone", R"(Hid("gone"))"},
      {E::DeviceNotFound{}, "no connected device matched the route", "DeviceNotFound"},
      {E::DeviceUnreachable{2}, "device at index 0x02 did not respond to HID++", "DeviceUnreachable { index: 2 }"},
      {E::FeatureUnsupported{0x8071}, "device does not expose HID++ feature 0x8071",
       "FeatureUnsupported { feature_hex: 32881 }"},
      {E::FeatureUnsupported{0x0001}, "device does not expose HID++ feature 0x0001",
       "FeatureUnsupported { feature_hex: 1 }"},
      {E::FeatureUnsupported{0x1B04}, "device does not expose HID++ feature 0x1b04",
       "FeatureUnsupported { feature_hex: 6916 }"},
      {E::EmptyDpiList{}, "device returned no supported DPI values", "EmptyDpiList"},
      {E::Hidpp{"Timeout"}, "HID++ protocol error: Timeout", R"(Hidpp("Timeout"))"},
      {E::HidppFeature{DeviceOperation::ReadDpi, 0x2201, ErrorCode::InvalidArgument},
       "HID++ feature error during ReadDpi for feature 0x2201: InvalidArgument",
       "HidppFeature { operation: ReadDpi, feature_hex: 8705, kind: InvalidArgument }"},
      {E::UnsupportedResponse{DeviceOperation::Lighting, 0x8071},
       "HID++ unsupported response during Lighting for feature 0x8071",
       "UnsupportedResponse { operation: Lighting, feature_hex: 32881 }"},
      {E::RequestTimedOut{DeviceOperation::WritePointerScaling}, "HID++ request timed out during WritePointerScaling",
       "RequestTimedOut { operation: WritePointerScaling }"},
      {E::AgentUnavailable{}, "background agent is unavailable", "AgentUnavailable"},
      {E::InvalidLightValue{"brightness", 420}, "invalid light value for brightness: 420",
       R"(InvalidLightValue { control: "brightness", value: 420 })"},
      {E::LightUnsupported{"temperature"}, "light control is unsupported: temperature",
       R"(LightUnsupported { control: "temperature" })"},
      {E::AmbiguousRawDevice{}, "multiple raw HID devices matched the route", "AmbiguousRawDevice"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(DeviceError, RuntimeInitCarriesTheMessage) {
  DeviceError e = E::RuntimeInit{"no threads"};
  // Just the end of the display text is compared, so the wording before the message is free to
  // change.
  EXPECT_TRUE(e.to_string().ends_with(": no threads")) << e.to_string();
  EXPECT_EQ(e.debug(), R"(RuntimeInit { message: "no threads" })");
}

TEST(DeviceError, AlternateDebugPutsFieldsOnLines) {
  DeviceError e = E::HidppFeature{DeviceOperation::WriteDpi, 0x2201, ErrorCode::Busy};
  // The alternate form indents each field by four spaces and keeps a comma after the last one. Hid
  // follows the same layout with parentheses in place of braces.
  EXPECT_EQ(e.debug(true), "HidppFeature {\n    operation: WriteDpi,\n    feature_hex: 8705,\n    kind: Busy,\n}");
  DeviceError h = E::Hid{"x"};
  EXPECT_EQ(h.debug(true), "Hid(\n    \"x\",\n)");
}

TEST(DeviceError, WireOrdinals) {
  // The tag is the position in the variant, so an alternative inserted ahead of AmbiguousRawDevice
  // would move it away from 13.
  EXPECT_EQ(DeviceError(E::AmbiguousRawDevice{}).tag(), 13);
  EXPECT_EQ(DeviceError(E::Hid{}).tag(), 0);
  // 17 and 10 still convert, while the next number up gives nullopt instead of being cast to an
  // enum value that does not exist.
  EXPECT_EQ(device_operation_from_ordinal(17), DeviceOperation::WritePointerScaling);
  EXPECT_EQ(device_operation_from_ordinal(18), std::nullopt);
  EXPECT_EQ(error_code_from_ordinal(10), ErrorCode::Unrecognized);
  EXPECT_EQ(error_code_from_ordinal(11), std::nullopt);
  EXPECT_EQ(to_string(DeviceOperation::ReadPointerScaling), "ReadPointerScaling");
}

}  // namespace
}  // namespace quillfen::device

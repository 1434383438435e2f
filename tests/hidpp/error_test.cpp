/*
 * Fixes the texts and numeric codes of the error types for the channel, HID++ 2.0 features, HID++
 * 1.0 registers and device opening. An outer error wraps the debug text of the inner one, as in
 * Channel(Timeout), while its to_string gives a general sentence without the inner detail. The
 * comparisons are exact, so a changed word, space or comma in a text fails here.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "hidpp/channel/error.hpp"
#include "hidpp/device.hpp"
#include "hidpp/error.hpp"
#include "hidpp/protocol/v10.hpp"

namespace quillfen::hidpp {
namespace {

using ChannelError = channel::Error;

TEST(ChannelError, DebugTexts) {
  struct Case {
    ChannelError error;
    const char* debug;
  };
  // The raw error shows its first argument without quotes and leaves out the second, \"x\". The
  // parse error's message is quoted and stands beside its offset, and errors without a payload
  // print as the bare name.
  Case cases[] = {
      {ChannelError::implementation(channel::make_raw_error("Os { code: 19, kind: Uncategorized }", "x")),
       "Implementation(Os { code: 19, kind: Uncategorized })"},
      {ChannelError::report_descriptor(channel::descriptor::ParseError::invalid_data(0, "Empty report descriptor")),
       "ReportDescriptor(InvalidData { offset: 0, message: \"Empty report descriptor\" })"},
      {ChannelError::report_descriptor(channel::descriptor::ParseError::out_of_bounds()), "ReportDescriptor(OutOfBounds)"},
      {ChannelError::hidpp_not_supported(), "HidppNotSupported"},
      {ChannelError::message_type_not_supported(), "MessageTypeNotSupported"},
      {ChannelError::invalid_raw_report_length(3), "InvalidRawReportLength(3)"},
      {ChannelError::no_response(), "NoResponse"},
      {ChannelError::timeout(), "Timeout"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.debug(), c.debug);
    // Plain formatting must give the same text as debug().
    EXPECT_EQ(fmt::format("{}", c.error), c.debug);
  }
}

// Each level of nesting adds four spaces, and a comma follows each payload. The 7 inside two
// wrappers therefore sits eight spaces in, while an error without a payload stays on one line.
TEST(ChannelError, AlternateFormPutsThePayloadOnItsOwnLine) {
  EXPECT_EQ(fmt::format("{:#}", ChannelError::invalid_raw_report_length(3)), "InvalidRawReportLength(\n    3,\n)");
  EXPECT_EQ(fmt::format("{:#}", ChannelError::timeout()), "Timeout");
  EXPECT_EQ(fmt::format("{:#}", hidpp::Error::channel(ChannelError::invalid_raw_report_length(7))),
            "Channel(\n    InvalidRawReportLength(\n        7,\n    ),\n)");
}

TEST(HidppError, DisplayAndDebug) {
  auto busy = hidpp::Error::feature(v20::ErrorCode::Busy);
  // The sentence is the same whatever the code; Busy shows up only in the debug text.
  EXPECT_EQ(busy.to_string(), "a HID++2.0 feature returned an error");
  EXPECT_EQ(busy.debug(), "Feature(Busy)");
  auto ch = hidpp::Error::channel(ChannelError::timeout());
  EXPECT_EQ(ch.to_string(), "the HID++ channel returned an error");
  EXPECT_EQ(ch.debug(), "Channel(Timeout)");
  auto un = hidpp::Error::unsupported_response();
  EXPECT_EQ(un.to_string(), "the received response from the device is (partly) unsupported");
  EXPECT_EQ(un.debug(), "UnsupportedResponse");
  EXPECT_EQ(fmt::format("{:#}", busy), "Feature(\n    Busy,\n)");
}

TEST(HidppError, V20CodeNamesAndDeviceRange) {
  // The position in the table is the numeric code, so Busy is 8 and Unrecognized is 10. Reordering
  // the enum breaks the match.
  const char* names[] = {"NoError",          "Unknown",       "InvalidArgument",     "OutOfRange",
                         "HwError",          "LogitechInternal", "InvalidFeatureIndex", "InvalidFunctionId",
                         "Busy",             "Unsupported",   "Unrecognized"};
  for (std::uint8_t i = 0; i <= 10; ++i) EXPECT_EQ(v20::to_string(static_cast<v20::ErrorCode>(i)), names[i]);
  // 9 is the highest code accepted from a device. 10 has a name but is refused as a device byte,
  // so the caller gets an empty optional and not Unrecognized.
  EXPECT_EQ(v20::error_code_from_device(9), v20::ErrorCode::Unsupported);
  EXPECT_FALSE(v20::error_code_from_device(10).has_value());
}

TEST(V10Error, DisplayDebugAndCodes) {
  // Thirteen names in code order, 0x00 to 0x0C. Here 0x0C is the last valid code and 0x0D gives an
  // empty optional.
  const char* names[] = {"Success",     "InvalidSubId",   "InvalidAddress", "InvalidValue",  "ConnectFail",
                         "TooManyDevices", "AlreadyExists", "Busy",          "UnknownDevice", "ResourceError",
                         "RequestUnavailable", "InvalidParamValue", "WrongPinCode"};
  for (std::uint8_t i = 0; i <= 0x0C; ++i) {
    // Asserted first, since the next line dereferences the optional.
    ASSERT_TRUE(protocol::v10::error_code_from_device(i).has_value());
    EXPECT_EQ(protocol::v10::to_string(*protocol::v10::error_code_from_device(i)), names[i]);
  }
  EXPECT_FALSE(protocol::v10::error_code_from_device(0x0D).has_value());

  auto access = protocol::v10::Error::register_access(protocol::v10::ErrorCode::Busy);
  EXPECT_EQ(access.to_string(), "a HID++1.0 register access resulted in an error");
  EXPECT_EQ(access.debug(), "RegisterAccess(Busy)");
  // Channel failures and unsupported responses read the same here as in hidpp::Error; the register
  // access text is the one that differs.
  EXPECT_EQ(protocol::v10::Error::channel(ChannelError::timeout()).to_string(), "the HID++ channel returned an error");
  EXPECT_EQ(protocol::v10::Error::channel(ChannelError::timeout()).debug(), "Channel(Timeout)");
  EXPECT_EQ(protocol::v10::Error::unsupported_response().to_string(),
            "the received response from the device is (partly) unsupported");
}

// The device tests compare failed opens against these same strings, so a change of wording has to
// be made in both places.
TEST(DeviceError, DebugTexts) {
  EXPECT_EQ(device::Error::channel(ChannelError::no_response()).debug(), "Channel(NoResponse)");
  EXPECT_EQ(device::Error::device_not_found().debug(), "DeviceNotFound");
  EXPECT_EQ(device::Error::unsupported_protocol_version().debug(), "UnsupportedProtocolVersion");
}

}  // namespace
}  // namespace quillfen::hidpp

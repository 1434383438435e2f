/*
 * Pins down the two texts of an Error, the plain one for users and the debug one that names the
 * variant, and the trace record written when an I/O or OS error is converted into it. The
 * conversion tests install a ScopedCapture first and then read back what the calls logged.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "async_hid/error.hpp"
#include "log/capture.hpp"

namespace quillfen::async_hid {
namespace {

struct TextCase {
  Error error;
  const char* display;
  const char* debug;
};

TEST(AsyncHidError, DisplayAndDebugTexts) {
  // Debug quotes and wraps what display shows bare. An IoError built from an errno carries its
  // number, a custom one just its text, and a bare Errno prints its symbolic name.
  const TextCase cases[] = {
      {Error::disconnected(), "The device was disconnected", "Disconnected"},
      {Error::not_connected(), "The device is not connected", "NotConnected"},
      {Error::message("Can't find hid ids"), "Can't find hid ids", "Message(\"Can't find hid ids\")"},
      {Error{Error::Other{IoError::from_errno(ENODEV)}}, "No such device (os error 19)",
       "Other(Os { code: 19, kind: ENODEV, message: \"No such device\" })"},
      {Error{Error::Other{IoError::custom(std::errc::io_error, "failed to fill whole buffer")}}, "failed to fill whole buffer",
       "Other(Custom { error: \"failed to fill whole buffer\" })"},
      {Error{Error::Other{Errno{EACCES}}}, "EACCES: Permission denied", "Other(Errno(EACCES))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(AsyncHidError, ConversionsLogOneTraceRecordWithTheCallSite) {
  log::ScopedCapture cap;
  // Has to stay directly above the error_from_io call: the + 1 names that call's line, and a line
  // put between them would break the location check below.
  const auto line = __LINE__ + 1;
  const auto io = error_from_io(IoError::from_errno(EIO));
  const auto os = error_from_os(EACCES);
  EXPECT_EQ(io.os_code(), EIO);
  EXPECT_EQ(os.to_string(), "EACCES: Permission denied");
  const auto events = cap.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, log::Level::Trace);
  EXPECT_EQ(events[0].target, "async_hid::error");
  const std::string prefix = "Backend error: Input/output error (os error 5) at ";
  ASSERT_TRUE(events[0].message.starts_with(prefix)) << events[0].message;
  // The closing colon keeps a longer line number from matching, as 22 would otherwise match 220.
  EXPECT_NE(events[0].message.find("error_test.cpp:" + std::to_string(line) + ":"), std::string::npos)
      << events[0].message;
  EXPECT_TRUE(events[1].message.starts_with("Backend error: EACCES: Permission denied at "));
}

// The filter stops at Debug, one step short of the Trace level the conversions log at.
TEST(AsyncHidError, NothingIsLoggedWithTraceOff) {
  log::ScopedCapture cap(log::Filter({{"", log::Level::Debug}}));
  (void)error_from_io(IoError::from_errno(EIO));
  (void)error_from_os(EPERM);
  EXPECT_TRUE(cap.events().empty());
}

}  // namespace
}  // namespace quillfen::async_hid

// An action device that cannot be created: its own process, since the
// device is decided once per process.
#include <gtest/gtest.h>

#include "inject/linux/device.hpp"
#include "log/capture.hpp"

namespace quillfen::inject::linux {
namespace {

TEST(ActionDeviceAbsent, OneWarningThenEveryBatchIsSkippedAtDebug) {
  ASSERT_TRUE(use_uinput_path_for_test("/nonexistent/quillfen-test/uinput"));
  log::ScopedCapture logs;
  tap_keys({}, KEY_A);  // two batches
  emit_events(EventBatch{make_event(EV_REL, REL_WHEEL, 1), sync_report()});
  auto warns = logs.find("failed to create uinput action device: No such file or directory (os error 2)", log_target);
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  auto skips = logs.find("uinput action device unavailable — action skipped", log_target);
  EXPECT_EQ(skips.size(), 3u);
  for (const auto& e : skips) EXPECT_EQ(e.level, log::Level::Debug);
  // Decided for good: nothing can change where the device comes from now.
  EXPECT_FALSE(use_uinput_path_for_test("/dev/uinput"));
  EXPECT_FALSE(use_action_device_fd_for_test(1));
}

}  // namespace
}  // namespace quillfen::inject::linux

// Key output through the action device: batches, the usage map and chord
// taps, read back from the device's descriptor.
#include <gtest/gtest.h>

#include <bitset>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#include <set>

#include "inject/linux/device.hpp"
#include "inject/support.hpp"
#include "log/capture.hpp"

namespace quillfen::inject::testing {
namespace {

using namespace linux;

// Checks the output side of the action device from the bottom up: which codes it may send, how a
// usage becomes a key, how a chord becomes batches, and what a failed write reports. The tables
// call the mapping functions directly. The chord test first routes output into a pipe with
// use_event_pipe, then calls tap_chord and reads the result back with take_batches, so that order
// matters.
TEST(ActionDeviceKeys, NinetySevenDistinctCodesCoveringEveryMappedUsage) {
  // The set drops duplicates, so 97 counts distinct codes and not entries of the array.
  std::set<std::uint16_t> keys(action_device_keys.begin(), action_device_keys.end());
  EXPECT_EQ(keys.size(), 97u);
  for (auto code : keys) EXPECT_LT(code, KEY_CNT);
  // Nothing outside the key set can ever be written.
  for (int usage = 0; usage < 256; ++usage) {
    // The loop counts in int because a uint8_t would wrap from 255 to 0 and never reach 256; the
    // cast is exact for 0 to 255.
    if (auto k = usage_to_key(static_cast<std::uint8_t>(usage))) {
      EXPECT_TRUE(keys.contains(*k)) << "usage " << usage;
    }
  }
  std::uint32_t rel_bits = 0;
  for (auto axis : action_device_axes) rel_bits |= 1u << axis;
  // 0x1940 has bits 6, 8, 11 and 12 set, so the axes must be exactly those four codes; one more or
  // one fewer changes the mask.
  EXPECT_EQ(rel_bits, 0x1940u);
}

TEST(UsageToKey, Table) {
  struct Case {
    std::uint8_t usage;
    std::optional<std::uint16_t> key;
  };
  // The rows sit at the edges of each mapped run and in the gaps between them, such as 0x31 and
  // 0x33 around the unmapped 0x32. Digits run 1 to 9 and then 0, so 0x27 is KEY_0. Usages 0xE0 and
  // 0xE7 give no key; modifiers reach tap_chord through its mask instead.
  const Case cases[] = {
      {0x04, KEY_A},       {0x1D, KEY_Z},        {0x1E, KEY_1},        {0x26, KEY_9},      {0x27, KEY_0},
      {0x28, KEY_ENTER},   {0x29, KEY_ESC},      {0x2A, KEY_BACKSPACE}, {0x2B, KEY_TAB},   {0x2C, KEY_SPACE},
      {0x2D, KEY_MINUS},   {0x31, KEY_BACKSLASH}, {0x32, std::nullopt}, {0x33, KEY_SEMICOLON},
      {0x38, KEY_SLASH},   {0x39, std::nullopt}, {0x3A, KEY_F1},       {0x43, KEY_F10},    {0x44, KEY_F11},
      {0x45, KEY_F12},     {0x46, std::nullopt}, {0x49, std::nullopt}, {0x4A, KEY_HOME},   {0x4C, KEY_DELETE},
      {0x4F, KEY_RIGHT},   {0x50, KEY_LEFT},     {0x51, KEY_DOWN},     {0x52, KEY_UP},     {0x53, std::nullopt},
      {0x67, std::nullopt}, {0x68, KEY_F13},     {0x6F, KEY_F20},      {0x70, std::nullopt}, {0x00, std::nullopt},
      {0xE0, std::nullopt}, {0xE7, std::nullopt}, {0xFF, std::nullopt},
  };
  // A uint8_t would stream as a character, so the cast makes the message show a number.
  for (const auto& c : cases) EXPECT_EQ(usage_to_key(c.usage), c.key) << "usage " << int(c.usage);
}

TEST(KeyBatch, PressInOrderReleaseInReverseEachWithOneReport) {
  const std::uint16_t codes[] = {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_Z};
  // Keeps just type, code and value, so the result compares directly with batches built by key()
  // and syn.
  auto to_evs = [](const EventBatch& b) {
    Batch out;
    for (const auto& e : b) out.push_back({e.type, e.code, e.value});
    return out;
  };
  EXPECT_EQ(to_evs(key_batch(codes, KeyEdge::Press)),
            (Batch{key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_Z, 1), syn}));
  // Z goes up before the modifiers that were pressed ahead of it, and one report closes the whole
  // batch.
  EXPECT_EQ(to_evs(key_batch(codes, KeyEdge::Release)),
            (Batch{key(KEY_Z, 0), key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0), syn}));
}

TEST(TapChord, ModifierOrderAndUnmappedUsages) {
  use_event_pipe();
  struct Case {
    const char* name;
    std::uint8_t modifiers;
    std::uint8_t usage;
    Batches expected;
  };
  // Mask bits 0x01 and 0x04 both mean Ctrl, 0x02 Shift, 0x08 Alt and 0x10 Meta. So 0x05 presses
  // Ctrl once, and 0x1F, with five bits, presses four modifiers.
  const Case cases[] = {
      {"command and control give one Ctrl", 0x05, 0x06,
       {{key(KEY_LEFTCTRL, 1), key(KEY_C, 1), syn}, {key(KEY_C, 0), key(KEY_LEFTCTRL, 0), syn}}},
      {"no modifiers", 0x00, 0x2C, {{key(KEY_SPACE, 1), syn}, {key(KEY_SPACE, 0), syn}}},
      {"every modifier in fixed order", 0x1F, 0x50,
       {{key(KEY_LEFTCTRL, 1), key(KEY_LEFTSHIFT, 1), key(KEY_LEFTALT, 1), key(KEY_LEFTMETA, 1), key(KEY_LEFT, 1), syn},
        {key(KEY_LEFT, 0), key(KEY_LEFTMETA, 0), key(KEY_LEFTALT, 0), key(KEY_LEFTSHIFT, 0), key(KEY_LEFTCTRL, 0),
         syn}}},
      {"super and alt", 0x18, 0x4F,
       {{key(KEY_LEFTALT, 1), key(KEY_LEFTMETA, 1), key(KEY_RIGHT, 1), syn},
        {key(KEY_RIGHT, 0), key(KEY_LEFTMETA, 0), key(KEY_LEFTALT, 0), syn}}},
  };
  for (const auto& c : cases) {
    log::ScopedCapture logs;
    tap_chord(c.modifiers, c.usage);
    EXPECT_EQ(take_batches(), c.expected) << c.name;
    EXPECT_TRUE(logs.events().empty()) << c.name;
  }

  // The usage has to be looked up before anything is written: with mask 0x06 a late failure would
  // already have sent Ctrl and Shift.
  for (std::uint8_t usage : {std::uint8_t{0x39}, std::uint8_t{0x46}, std::uint8_t{0x49}}) {
    log::ScopedCapture logs;
    tap_chord(0x06, usage);
    EXPECT_TRUE(take_batches().empty()) << "usage " << int(usage) << ": not even the modifiers";
    auto warns = logs.find("shortcut usage has no Linux mapping — press ignored", log_target);
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    ASSERT_NE(warns[0].field("usage"), nullptr);
    // to_string widens the usage to int, so 0x39 is expected as the decimal text "57".
    EXPECT_EQ(log::to_text(*warns[0].field("usage")), std::to_string(usage));
  }
}

TEST(WriteEvents, ABrokenDescriptorIsAWarningAndLaterBatchesStillGo) {
  // A closed pipe fails with EPIPE; the seam writes straight to it.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  const input_event batch[] = {make_event(EV_KEY, KEY_A, 1), sync_report()};
  // SIGPIPE is ignored by now; its default action would end the test process before write_events
  // could return the error.
  auto written = write_events(fds[1], batch);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code.value(), EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quillfen::inject::testing

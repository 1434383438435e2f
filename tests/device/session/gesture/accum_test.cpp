// Captured-input events from diverted-control, raw-motion and thumb-wheel
// reports, with the clock given per report.
#include <gtest/gtest.h>

#include <vector>

#include "device/session/gesture/accum.hpp"

namespace quillfen::device::session::gesture::accum {
namespace {

using core::binding::BindingButton;
using core::binding::GestureDirection;

using namespace std::chrono_literals;
using Form = BindingButton::Form;

// A report is taken when its first byte is this device index and its second is one of the two
// feature indices below.
constexpr std::uint8_t kDevice = 0x02;
constexpr std::uint8_t kReprog = 0x06;
constexpr std::uint8_t kWheel = 0x0B;

// 0x0052 is listed as a gesture source on purpose although no binding belongs to it, for the case
// where a source triggers nothing. The two DPI ids share one binding.
ListenerConfig config() {
  ListenerConfig c;
  c.gesture_sources = {0x00C3, 0x01A0, 0x0052};
  c.gesture_buttons = {{0x0056, BindingButton::control(0x0056)}};
  c.dpi_buttons = {0x00FD, 0x00ED};
  c.buttons = {{0x0053, Form::Back}};
  c.reprog_index = kReprog;
  c.thumbwheel_index = kWheel;
  c.native_resolution = 18;
  c.diverted_resolution = 120;
  c.device_index = kDevice;
  return c;
}

CaptureInput press(BindingButton b) { return CaptureInput::button(CaptureTag::ButtonPress, b); }
CaptureInput release(BindingButton b) { return CaptureInput::button(CaptureTag::ButtonRelease, b); }
// The direction travels in the input's extra byte, beside the tag, and the button in the field
// above them.
CaptureInput swipe(BindingButton b, GestureDirection d) {
  return CaptureInput::button(CaptureTag::Gesture, b, static_cast<std::uint8_t>(d));
}
// Built from raw fields, since the DPI buttons are reported under the code 5 whichever of them is
// held.
const CaptureInput kDpiPress = CaptureInput::make(CaptureTag::ButtonPress, 0, 5, 0);
const CaptureInput kDpiRelease = CaptureInput::make(CaptureTag::ButtonRelease, 0, 5, 0);

std::uint8_t hi(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
std::uint8_t lo(std::uint16_t v) { return static_cast<std::uint8_t>(v); }

// The report lists the controls that are held now, high byte first. A release therefore shows as
// an id that is missing from the next report, and an empty list releases everything.
hidpp::HidppMessage held_report(std::vector<std::uint16_t> ids) {
  std::vector<std::uint8_t> b{kDevice, kReprog, 0x00};
  for (auto id : ids) {
    b.push_back(hi(id));
    b.push_back(lo(id));
  }
  return hidpp::HidppMessage::make_long(b);
}

// The deltas go through unsigned 16-bit values so that negatives keep their two's complement
// bytes: -60 becomes 0xFFC4 and is sent as FF, C4. The 0x10 byte selects function 1, while held
// reports use function 0.
hidpp::HidppMessage motion_report(std::int16_t dx, std::int16_t dy) {
  const auto x = static_cast<std::uint16_t>(dx), y = static_cast<std::uint16_t>(dy);
  const std::uint8_t b[] = {kDevice, kReprog, 0x10, hi(x), lo(x), hi(y), lo(y)};
  return hidpp::HidppMessage::make_long(b);
}

// `at` is an offset from the start of the case, and `events` is the exact sequence that this one
// report must produce.
struct AccumStep {
  hidpp::HidppMessage report;
  std::chrono::milliseconds at;
  std::vector<CaptureInput> events;
};

const BindingButton kGb = Form::GestureButton;
const BindingButton kHp = Form::HapticPanel;
const BindingButton kC56 = BindingButton::control(0x0056);
const BindingButton kBack = Form::Back;

// A swipe is committed by a motion report that arrives late enough after the trigger took over. In
// the third case 0x0056 takes over at 250 ms; the motion at 300 ms is merely added up, and the
// empty one at 410 ms, 160 ms in, commits Down. A release without a committed swipe gives a click
// first. Events of one report follow the binding kinds, not the order of the ids: 0x0053, 0x00FD,
// 0x00C3 gives the gesture button, then DPI, then Back.
TEST(GestureAccumulation, NotificationsBecomeEventsInOrder) {
  struct Case {
    const char* what;
    std::vector<AccumStep> steps;
  };
  const Case cases[] = {
      {"press and release without motion clicks",
       {{held_report({0x00C3}), 0ms, {press(kGb)}},
        {held_report({}), 50ms, {swipe(kGb, GestureDirection::Click), release(kGb)}}}},
      {"a swipe commits once and releases without a click",
       {{held_report({0x00C3}), 0ms, {press(kGb)}},
        {motion_report(60, 0), 100ms, {}},
        {motion_report(0, 0), 200ms, {swipe(kGb, GestureDirection::Right)}},
        {motion_report(0, -300), 300ms, {}},
        {held_report({}), 400ms, {release(kGb)}}}},
      {"the first trigger owns the gesture; motion waits while two are held",
       {{held_report({0x0056, 0x00C3}), 0ms, {press(kGb), press(kC56)}},
        {motion_report(100, 0), 200ms, {}},
        {held_report({0x0056}), 250ms, {swipe(kGb, GestureDirection::Click), release(kGb)}},
        {motion_report(0, 100), 300ms, {}},
        {motion_report(0, 0), 410ms, {swipe(kC56, GestureDirection::Down)}},
        {held_report({}), 500ms, {release(kC56)}}}},
      {"a later trigger does not take over",
       {{held_report({0x0056}), 0ms, {press(kC56)}},
        {held_report({0x0056, 0x00C3}), 10ms, {press(kGb)}},
        {motion_report(100, 0), 200ms, {}},
        {held_report({0x00C3}), 220ms, {swipe(kC56, GestureDirection::Click), release(kC56)}}}},
      {"the haptic panel's first motion is skipped",
       {{held_report({0x01A0}), 0ms, {press(kHp)}},
        {motion_report(100, 0), 200ms, {}},
        {motion_report(-60, 0), 210ms, {swipe(kHp, GestureDirection::Left)}}}},
      {"DPI buttons act as one",
       {{held_report({0x00FD}), 0ms, {kDpiPress}},
        {held_report({0x00FD, 0x00ED}), 10ms, {}},
        {held_report({0x00ED}), 20ms, {}},
        {held_report({}), 30ms, {kDpiRelease}}}},
      {"an all-zero notification releases everything, click first",
       {{held_report({0x0053, 0x00FD, 0x00C3}), 0ms, {press(kGb), kDpiPress, press(kBack)}},
        {held_report({0, 0, 0, 0}), 10ms, {swipe(kGb, GestureDirection::Click), release(kGb), kDpiRelease, release(kBack)}}}},
      {"a source that is no trigger does nothing",
       {{held_report({0x0052}), 0ms, {}}, {motion_report(100, 0), 200ms, {}}, {held_report({}), 210ms, {}}}},
      {"another device's notification is ignored",
       {{hidpp::HidppMessage::make_long(std::array<std::uint8_t, 5>{0x03, kReprog, 0x00, 0x00, 0xC3}), 0ms, {}}}},
  };
  for (const auto& c : cases) {
    const auto cfg = config();
    // The state is fresh for each case but shared by its steps, since presses, ownership and
    // motion carry over from one report to the next.
    AccumulatorState state;
    const auto start = Clock::now();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      std::vector<CaptureInput> got;
      // The callback has run for every event by the time `on_report` returns, so `got` can be
      // compared at once.
      on_report(cfg, state, c.steps[i].report, start + c.steps[i].at, [&](CaptureInput e) { got.push_back(e); });
      EXPECT_EQ(got, c.steps[i].events) << c.what << ", step " << i;
    }
  }
}

// A report with rotation gives a motion, and one without may give a tap. The first row also has
// 0x08 set, as the tap rows do, yet yields the motion alone.
TEST(GestureAccumulation, ThumbWheelReports) {
  struct Case {
    const char* what;
    hidpp::HidppMessage report;
    std::optional<CaptureInput> event;
  };
  // The short form ends before the bytes for touch status and tap, but its rotation must still be
  // read.
  const auto msg = [](std::vector<std::uint8_t> b, bool is_long = true) {
    return is_long ? hidpp::HidppMessage::make_long(b) : hidpp::HidppMessage::make_short(b);
  };
  // The rotation is passed on as raw 16 bits, so 0xFFFB stands for -5. The value holds the native
  // resolution in its low half and the diverted one in its high half: 18 and 120 make 0x00780012.
  const auto motion = [](std::uint16_t rotation) {
    return CaptureInput::make(CaptureTag::ThumbwheelMotion, 0, rotation, 18 | 120 << 16);
  };
  // A tap is a single pulse, with no release to follow.
  const auto tap = CaptureInput::make(CaptureTag::ButtonPulse, 0, 6, 0);
  const Case cases[] = {
      {"backwards rotation", msg({kDevice, kWheel, 0x00, 0xFF, 0xFB, 0, 0, 1, 0x08}), motion(0xFFFB)},
      {"short report", msg({kDevice, kWheel, 0x00, 0x00, 0x03}, false), motion(0x0003)},
      {"tap", msg({kDevice, kWheel, 0x00, 0, 0, 0, 0, 0, 0x08}), tap},
      {"tap while touching", msg({kDevice, kWheel, 0x00, 0, 0, 0, 0, 2, 0x08}), std::nullopt},
      {"status past the known ones counts as none", msg({kDevice, kWheel, 0x00, 0, 0, 0, 0, 5, 0x08}), tap},
      {"no tap", msg({kDevice, kWheel, 0x00, 0, 0, 0, 0, 0, 0x04}), std::nullopt},
      {"another device", msg({0x03, kWheel, 0x00, 0x00, 0x03}), std::nullopt},
      {"a reply's software id", msg({kDevice, kWheel, 0x01, 0x00, 0x03}), std::nullopt},
      {"another function", msg({kDevice, kWheel, 0x10, 0x00, 0x03}), std::nullopt},
  };
  for (const auto& c : cases) {
    AccumulatorState state;
    std::vector<CaptureInput> got;
    on_report(config(), state, c.report, Clock::now(), [&](CaptureInput e) { got.push_back(e); });
    std::vector<CaptureInput> want;
    if (c.event) want.push_back(*c.event);
    EXPECT_EQ(got, want) << c.what;
  }
}

// Unlike a notification with no held controls, which would first give a click for the gesture
// button, this ends the bindings with plain releases.
TEST(GestureAccumulation, ReleaseAllEndsHeldBindingsWithoutAClick) {
  const auto cfg = config();
  AccumulatorState state;
  std::vector<CaptureInput> got;
  const Emit emit = [&](CaptureInput e) { got.push_back(e); };
  const auto t0 = Clock::now();
  on_report(cfg, state, held_report({0x00C3, 0x00FD, 0x0053}), t0, emit);
  got.clear();
  release_all(cfg, state, emit);
  EXPECT_EQ(got, (std::vector<CaptureInput>{release(kGb), kDpiRelease, release(kBack)}));
  got.clear();
  // The next notification starts from nothing held.
  on_report(cfg, state, held_report({}), t0 + 10ms, emit);
  EXPECT_TRUE(got.empty());
  on_report(cfg, state, held_report({0x00C3}), t0 + 20ms, emit);
  EXPECT_EQ(got, (std::vector<CaptureInput>{press(kGb)}));
}

// From the low end a word holds an 8-bit tag, an 8-bit extra, a 16-bit code and a 32-bit value.
// The swipe to the left has tag 0, extra 2 and code 9, hence 0x00090200; a press of control 0x1234
// carries that id in the value.
TEST(CaptureInput, PacksItsFields) {
  struct Case {
    CaptureInput input;
    std::uint64_t word;
  };
  const Case cases[] = {
      {press(BindingButton::control(0x1234)), 0x0000'1234'000D'0001},
      {swipe(kGb, GestureDirection::Left), 0x0000'0000'0009'0200},
      {CaptureInput::make(CaptureTag::ThumbwheelMotion, 0, 0xFFFB, 18 | 120 << 16), 0x0078'0012'FFFB'0002},
      {release(kHp), 0x0000'0000'000A'0004},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.input.word, c.word);
    // The word alone is enough to rebuild the input: tag and value are read back from it.
    EXPECT_EQ(CaptureInput{c.word}.tag(), c.input.tag());
    EXPECT_EQ(CaptureInput{c.word}.value(), static_cast<std::uint32_t>(c.word >> 32));
  }
}

}  // namespace
}  // namespace quillfen::device::session::gesture::accum

// The hook's pure decisions: which devices are kept, and what each read
// event becomes. The grab and the virtual mice meet the kernel in the VM.
#include <gtest/gtest.h>

#include <linux/input.h>

#include "hook/linux/hook.hpp"
#include "hook/linux/scan.hpp"
#include "kit/fs.hpp"

namespace quillfen::hook::linux {
namespace {

using Form = core::binding::BindingButton::Form;

// The baseline that classify keeps: the right vendor, both relative axes and a left button, with
// the touch and property flags left at their defaults.
PointerCaps mouse() {
  PointerCaps c;
  c.vendor = 0x046D;
  c.name = "Logitech MX Master 3";
  c.rel_x = c.rel_y = c.btn_left = true;
  return c;
}

TEST(ScanClassify, KeepsOnlyLogitechRelativePointers) {
  struct Case {
    const char* name;
    // Each change alters one trait of the baseline, so a wrong verdict points at the rule for that
    // trait.
    void (*change)(PointerCaps&);
    ScanVerdict want;
  };
  // The name cases fix the test for our own virtual devices, which must not be picked up as input
  // again: it is a case-sensitive prefix longer than the bare word Quillfen, and a missing name
  // does not rule a device out. A foreign vendor has a verdict of its own; the other rejections
  // share NotManaged.
  const Case cases[] = {
      {"mouse", [](PointerCaps&) {}, ScanVerdict::Keep},
      {"unnamed mouse", [](PointerCaps& c) { c.name.reset(); }, ScanVerdict::Keep},
      {"other vendor", [](PointerCaps& c) { c.vendor = 0x1234; }, ScanVerdict::NotLogitech},
      {"own device", [](PointerCaps& c) { c.name = "Quillfen virtual mouse"; }, ScanVerdict::NotManaged},
      {"name shorter than the prefix", [](PointerCaps& c) { c.name = "Quillfen"; }, ScanVerdict::Keep},
      {"prefix in another case", [](PointerCaps& c) { c.name = "quillfen mouse"; }, ScanVerdict::Keep},
      {"no REL_Y", [](PointerCaps& c) { c.rel_y = false; }, ScanVerdict::NotManaged},
      {"no left button (keyboard)", [](PointerCaps& c) { c.btn_left = false; }, ScanVerdict::NotManaged},
      {"touchpad BTN_TOUCH", [](PointerCaps& c) { c.btn_touch = true; }, ScanVerdict::NotManaged},
      {"touchpad BTN_TOOL_FINGER", [](PointerCaps& c) { c.btn_tool_finger = true; }, ScanVerdict::NotManaged},
      {"multi-touch", [](PointerCaps& c) { c.abs_mt_position_x = true; }, ScanVerdict::NotManaged},
      {"touchscreen", [](PointerCaps& c) { c.prop_direct = true; }, ScanVerdict::NotManaged},
      {"buttonpad", [](PointerCaps& c) { c.prop_buttonpad = true; }, ScanVerdict::NotManaged},
      {"semi-mt", [](PointerCaps& c) { c.prop_semi_mt = true; }, ScanVerdict::NotManaged},
      {"pointing stick", [](PointerCaps& c) { c.prop_pointing_stick = true; }, ScanVerdict::NotManaged},
  };
  for (const auto& k : cases) {
    // A fresh copy for each case, so changes do not add up.
    auto c = mouse();
    k.change(c);
    EXPECT_EQ(classify(c), k.want) << k.name;
  }
}

TEST(ScanMice, MissingOrEmptyDirectoryGivesNothing) {
  // A directory that cannot be opened gives an empty list and no exception, the same as one
  // without mice.
  EXPECT_TRUE(scan_mice("/nonexistent/input").empty());
  kit::TempDir dir;
  kit::write_file(dir.path() + "/mouse0", "");
  EXPECT_TRUE(scan_mice(dir.path()).empty()) << "only event* nodes are opened";
  auto error = install_mouse_hook(std::make_shared<std::function<bool(const HookEvent&)>>(), nullptr,
                                  HookOptions{dir.path(), "/dev/uinput"});
  // The result is false on failure despite the variable's name, and it must be checked before
  // error() is read. Finding no mouse is an install error, not a hook that waits for one.
  ASSERT_FALSE(error);
  // The message is compared whole, and its text names /dev/input whichever directory was scanned.
  EXPECT_EQ(error.error().to_string(),
            "no mouse device found under /dev/input; ensure a pointing device is connected and the process has read "
            "permission (add user to the `input` group or add a udev rule)");
}

TEST(HookTranslate, EventsShownToTheHandler) {
  // There are three outcomes: an event is shown to the handler, dropped is set and the input goes
  // no further, or neither is set and the input passes through unseen. hi_res says whether the
  // device has high-resolution wheels.
  struct Case {
    const char* name;
    std::uint16_t type, code;
    std::int32_t value;
    bool hi_res;
    std::optional<HookEvent> event;
    bool dropped;
  };
  // High-resolution wheels count 120 units to a notch, so 30 becomes 30 / 120 = 0.25 lines and -60
  // becomes -0.5. Such a device also sends the plain notch for the same turn, which is dropped
  // because handling both would scroll twice. Key value 2 is the kernel's autorepeat and counts as
  // pressed. Motion comes one axis at a time, so REL_X -3 gives {-3, 0}.
  const Case cases[] = {
      {"left press", EV_KEY, BTN_LEFT, 1, false, ButtonEvent{Form::LeftClick, true}, false},
      {"right release", EV_KEY, BTN_RIGHT, 0, false, ButtonEvent{Form::RightClick, false}, false},
      {"repeat is a press", EV_KEY, BTN_MIDDLE, 2, false, ButtonEvent{Form::MiddleClick, true}, false},
      {"side", EV_KEY, BTN_SIDE, 1, false, ButtonEvent{Form::Back, true}, false},
      {"back", EV_KEY, BTN_BACK, 1, false, ButtonEvent{Form::Back, true}, false},
      {"extra", EV_KEY, BTN_EXTRA, 1, false, ButtonEvent{Form::Forward, true}, false},
      {"forward", EV_KEY, BTN_FORWARD, 1, false, ButtonEvent{Form::Forward, true}, false},
      {"task", EV_KEY, BTN_TASK, 1, false, ButtonEvent{Form::DpiToggle, true}, false},
      {"0x118 passes", EV_KEY, 0x118, 1, false, std::nullopt, false},
      {"key passes", EV_KEY, KEY_A, 1, false, std::nullopt, false},
      {"x", EV_REL, REL_X, -3, false, MotionEvent{-3, 0}, false},
      {"y", EV_REL, REL_Y, 4, false, MotionEvent{0, 4}, false},
      {"notch", EV_REL, REL_WHEEL, -2, false, ScrollEvent{core::ScrollDelta::lines(0, -2)}, false},
      {"tilt", EV_REL, REL_HWHEEL, 1, false, ScrollEvent{core::ScrollDelta::lines(1, 0)}, false},
      {"hi-res 120", EV_REL, REL_WHEEL_HI_RES, 120, true, ScrollEvent{core::ScrollDelta::lines(0, 1.0)}, false},
      {"hi-res 30", EV_REL, REL_WHEEL_HI_RES, 30, true, ScrollEvent{core::ScrollDelta::lines(0, 0.25)}, false},
      {"hi-res horizontal", EV_REL, REL_HWHEEL_HI_RES, -60, true, ScrollEvent{core::ScrollDelta::lines(-0.5, 0)}, false},
      {"notch beside hi-res dropped", EV_REL, REL_WHEEL, 1, true, std::nullopt, true},
      {"tilt beside hi-res dropped", EV_REL, REL_HWHEEL, 1, true, std::nullopt, true},
      {"hi-res on a plain wheel passes", EV_REL, REL_WHEEL_HI_RES, 120, false, std::nullopt, false},
      {"dial passes", EV_REL, REL_DIAL, 1, true, std::nullopt, false},
      {"msc passes", EV_MSC, MSC_SCAN, 9, false, std::nullopt, false},
  };
  for (const auto& k : cases) {
    auto t = translate(k.type, k.code, k.value, k.hi_res);
    // Exact comparison works for the scroll amounts because 0.25, 0.5 and 1.0 have exact binary
    // forms.
    EXPECT_EQ(t.event, k.event) << k.name;
    // Checked apart from the event, since an empty event alone does not tell a dropped input from
    // one that passes.
    EXPECT_EQ(t.dropped, k.dropped) << k.name;
  }
}

}  // namespace
}  // namespace quillfen::hook::linux

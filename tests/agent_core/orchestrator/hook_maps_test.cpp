/*
 * Checks how the configuration, the foreground application, the window under the pointer and the
 * active device key combine into one HookMaps value. The tests pass these four inputs to
 * build_hook_maps and compare the tap bindings, the gesture maps and the pointer target that come
 * out. The last test covers the other half of the path, where install_hook_maps puts a finished
 * value into a shared table that readers hold a handle to.
 */
#include "agent_core/orchestrator/hook_maps.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillfen::agent_core::orchestrator {
namespace {

using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::BindingButton;
using core::binding::ButtonBindingTable;
using core::binding::ButtonDirectionTables;
using core::binding::GestureDirection;
using core::config::Config;
using core::config::MouseProfileTarget;
using hook::linux::pointer::PointerTarget;
using hook::linux::pointer::PointerWindow;
using F = BindingButton::Form;
using K = ActionKind;
using D = GestureDirection;
using Kind = PointerTarget::Kind;

const std::string kMouseKey = "serial:mouse1";

// Leaves the application unset when the string is empty, which is how a desktop or an unidentified
// window is modelled below. The numbers are the process id first, then the window: 7, 9 gives pid
// 7 and window 9.
PointerWindow pointer(Kind kind, std::string app = {}, std::uint32_t pid = 0, std::uint64_t window = 0) {
  PointerWindow w;
  w.target = PointerTarget{kind, pid, window};
  if (!app.empty()) w.app = hook::ForegroundApp::from_id(std::move(app));
  return w;
}

const PointerWindow kUnknownWindow = pointer(Kind::Unknown);

Binding action(K k) { return Binding(k); }

// The expected bindings of a device that configures none, written out by hand so that a changed
// default in the tested code fails the comparison.
ButtonBindingTable defaults() {
  ButtonBindingTable t;
  for (auto [b, k] : std::initializer_list<std::pair<F, K>>{
           {F::LeftClick, K::LeftClick},
           {F::RightClick, K::RightClick},
           {F::MiddleClick, K::MiddleClick},
           {F::Back, K::MouseBack},
           {F::Forward, K::MouseForward},
           {F::DpiToggle, K::CycleDpiPresets},
           {F::Thumbwheel, K::None},
           {F::ThumbwheelScrollUp, K::HorizontalScrollLeft},
           {F::ThumbwheelScrollDown, K::HorizontalScrollRight},
           {F::GestureButton, K::MissionControl},
           {F::HapticPanel, K::ShowActionsRing},
           {F::WheelTiltLeft, K::HorizontalScrollLeft},
           {F::WheelTiltRight, K::HorizontalScrollRight},
       }) {
    t.emplace(b, action(k));
  }
  return t;
}

TEST(HookMaps, NoActiveDeviceHoldsTheThirteenDefaults) {
  // A missing device key still yields working defaults, unlike a disabled device, which gets empty
  // maps.
  HookMaps maps = build_hook_maps(Config{}, std::nullopt, kUnknownWindow, std::nullopt);
  EXPECT_EQ(maps.device_key, std::nullopt);
  EXPECT_EQ(maps.tap_bindings, defaults());
  EXPECT_TRUE(maps.gesture_maps.empty());
  // Not the core default binding: the gesture button taps MissionControl.
  EXPECT_EQ(maps.tap_bindings.at(F::GestureButton), action(K::MissionControl));
}

TEST(HookMaps, DisabledDeviceRemapsNothingAndUnknownDeviceGetsDefaults) {
  Config config;
  config.devices[kMouseKey].enabled = false;
  // This binding must not survive: the disabled flag wins over configured buttons and also keeps
  // the defaults out.
  config.devices[kMouseKey].bindings[F::Back] = action(K::Copy);
  EXPECT_EQ(build_hook_maps(config, std::nullopt, kUnknownWindow, kMouseKey), empty_hook_maps());

  HookMaps unknown = build_hook_maps(config, std::nullopt, kUnknownWindow, std::string("serial:other"));
  // The key is carried into the maps even though the configuration has no table for it.
  EXPECT_EQ(unknown.device_key, "serial:other");
  EXPECT_EQ(unknown.tap_bindings, defaults());
  EXPECT_TRUE(unknown.gesture_maps.empty());
}

TEST(HookMaps, GestureMapsAndClickFill) {
  Config config;
  auto& b = config.devices[kMouseKey].bindings;
  // A gesture map without a Click gets the button's default tap: MiddleClick and MissionControl
  // for the first two, and None for control 0x00E0, which has no default. DpiToggle brings its own
  // Click, so Redo must stay in place of CycleDpiPresets.
  b[F::MiddleClick] = Binding::gestures({{D::Up, K::Copy}});
  b[F::GestureButton] = Binding::gestures({{D::Left, K::Paste}});
  b[F::DpiToggle] = Binding::gestures({{D::Down, K::Undo}, {D::Click, K::Redo}});
  b[BindingButton::control(0x00E0)] = Binding::gestures({{D::Right, K::Cut}});
  // A long press is not a gesture map, so it must come through unchanged, with nothing filled in.
  b[F::Forward] = Binding::long_press({K::Copy, K::Paste});

  HookMaps maps = build_hook_maps(config, std::nullopt, kUnknownWindow, kMouseKey);
  EXPECT_EQ(maps.tap_bindings.at(F::MiddleClick), Binding::gestures({{D::Up, K::Copy}, {D::Click, K::MiddleClick}}));
  EXPECT_EQ(maps.tap_bindings.at(F::GestureButton),
            Binding::gestures({{D::Left, K::Paste}, {D::Click, K::MissionControl}}));
  EXPECT_EQ(maps.tap_bindings.at(F::DpiToggle), Binding::gestures({{D::Down, K::Undo}, {D::Click, K::Redo}}));
  EXPECT_EQ(maps.tap_bindings.at(BindingButton::control(0x00E0)),
            Binding::gestures({{D::Right, K::Cut}, {D::Click, K::None}}));
  EXPECT_EQ(maps.tap_bindings.at(F::Forward), Binding::long_press({K::Copy, K::Paste}));
  // Only the hook's own buttons swipe through the hook, without the filled Click.
  ButtonDirectionTables want{{F::MiddleClick, {{D::Up, K::Copy}}}};
  // GestureButton, DpiToggle and control 0x00E0 also have gestures, yet they appear only in the
  // tap bindings.
  EXPECT_EQ(maps.gesture_maps, want);
}

// Which application's bindings apply, and which target is in force, by
// profile mode and pointer kind. The device binds Back to a gesture map;
// "editor" overrides it with Copy, "term" with Paste.
TEST(HookMaps, ProfileFollowsPointerOrFocus) {
  Config base;
  base.devices[kMouseKey].bindings[F::Back] = Binding::gestures({{D::Up, K::NextTab}});
  base.devices[kMouseKey].per_app_bindings["editor"][F::Back] = K::Copy;
  base.devices[kMouseKey].per_app_bindings["term"][F::Back] = K::Paste;

  // No Click is configured for Back, so the default MouseBack is filled in. Seeing this value
  // means that no per-application binding was applied.
  const Binding device_back = Binding::gestures({{D::Up, K::NextTab}, {D::Click, K::MouseBack}});
  struct Case {
    const char* name;
    MouseProfileTarget mode;
    std::optional<std::string> foreground;
    PointerWindow pointer;
    Binding back;
    PointerTargetInForce target;
  };
  // Where the foreground is "editor" and the pointer is over "term", the result names the source:
  // Copy comes from the focus, Paste from the pointer. Unsupported and Unknown both fall back to
  // the foreground application, but only Unknown leaves a target in force.
  const Case cases[] = {
      {"focused ignores the pointer", MouseProfileTarget::Focused, "editor", pointer(Kind::Window, "term", 7, 9),
       action(K::Copy), std::nullopt},
      {"window brings its application", MouseProfileTarget::Pointer, "editor", pointer(Kind::Window, "term", 7, 9),
       action(K::Paste), PointerTarget{Kind::Window, 7, 9}},
      {"desktop uses the device's own bindings", MouseProfileTarget::Pointer, "editor", pointer(Kind::NoWindow),
       device_back, PointerTarget{Kind::NoWindow, 0, 0}},
      {"unidentified keeps the foreground application", MouseProfileTarget::Pointer, "editor", kUnknownWindow,
       action(K::Copy), PointerTarget{Kind::Unknown, 0, 0}},
      {"unavailable: foreground application, no target", MouseProfileTarget::Pointer, "term",
       pointer(Kind::Unsupported), action(K::Paste), std::nullopt},
      {"no application at all", MouseProfileTarget::Pointer, std::nullopt, kUnknownWindow, device_back,
       PointerTarget{Kind::Unknown, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied afresh for each row, so one row's profile mode cannot reach the next.
    Config config = base;
    config.app_settings.mouse_profile_target = c.mode;
    HookMaps maps = build_hook_maps(config, c.foreground, c.pointer, kMouseKey);
    EXPECT_EQ(maps.tap_bindings.at(F::Back), c.back);
    // A per-application single action takes Back out of the hook's gestures.
    EXPECT_EQ(maps.gesture_maps.contains(F::Back), c.back.gesture_map() != nullptr);
    EXPECT_EQ(maps.pointer_target, c.target);
  }
}

TEST(HookMaps, ExecutablePathFindsItsExeTable) {
  Config config;
  // The table key is "exe:" plus the lower-cased file name, so the path C:\Apps\TOOL.EXE below
  // resolves to "exe:tool.exe".
  config.devices[kMouseKey].per_app_bindings["exe:tool.exe"][F::Forward] = K::Save;
  // With an unsupported pointer the foreground id decides in either profile mode.
  HookMaps maps = build_hook_maps(config, std::string("C:\\Apps\\TOOL.EXE"), pointer(Kind::Unsupported), kMouseKey);
  EXPECT_EQ(maps.tap_bindings.at(F::Forward), action(K::Save));
}

TEST(HookMaps, InstallReplacesTheValueReadersSee) {
  HookMapsLock lock = make_shared_table<HookMaps>();
  HookMapsLock reader = lock;  // a hook thread's handle
  HookMaps maps = build_hook_maps(Config{}, std::nullopt, kUnknownWindow, kMouseKey);
  install_hook_maps(lock, maps);
  // The reader's handle was copied before any install, so seeing the new maps proves that an
  // install swaps the content behind the shared handle and not the handle itself.
  EXPECT_EQ(reader->copy(), maps);
  install_hook_maps(lock, empty_hook_maps());
  EXPECT_EQ(reader->read([](const HookMaps& m) { return m.tap_bindings.size(); }), 0u);
}

}  // namespace
}  // namespace quillfen::agent_core::orchestrator

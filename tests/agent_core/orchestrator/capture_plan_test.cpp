/*
 * Checks how a configuration and a device list turn into two results: a capture plan with an entry
 * for each eligible device, and a key table for one keyboard. Tests fill a Plan, change a binding,
 * a device or the pointer, and build again from freshly assembled inputs. The two results share
 * out a keyboard's controls, so a control the key table takes must be missing from the plan's
 * buttons. The last test feeds both into watch channels, where a value is published only if it
 * differs from the one held.
 */
#include "agent_core/orchestrator/capture_plan.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_core/orchestrator/state.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::orchestrator {
namespace {

using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::BindingButton;
using core::binding::ButtonDirectionTables;
using core::binding::DirectionActionTable;
using core::binding::GestureDirection;
using core::config::Config;
using core::hid::route::DeviceRoute;
using device::session::ControlButton;
using device::session::GestureCaptureRequest;
using hook::linux::pointer::PointerTarget;
using hook::linux::pointer::PointerWindow;
using F = BindingButton::Form;
using K = ActionKind;
using D = GestureDirection;

// The full table an untouched gesture button gets, and the base that fills the gaps of a partly
// configured gesture map.
const DirectionActionTable kDefaultGestures{
    {D::Up, K::MissionControl}, {D::Down, K::ShowDesktop}, {D::Left, K::PrevTab},
    {D::Right, K::NextTab},     {D::Click, K::AppExpose},
};
const PointerWindow kUnidentified{std::nullopt, PointerTarget::of(PointerTarget::Kind::Unknown)};

// Makes a device that qualifies for a plan entry: online, with a serial and a route. The slot also
// feeds the serial, so slot 4 gives "SN4"; a test that needs a missing serial or route resets it
// afterwards.
ManagedDevice device(std::string key, std::uint8_t slot, std::uint8_t kind = 0, bool online = true) {
  ManagedDevice d{};
  d.key = std::move(key);
  d.serial = "SN" + std::to_string(slot);
  d.route = DeviceRoute{DeviceRoute::Bolt{"uid", slot}};
  d.online = online;
  d.kind = static_cast<decltype(d.kind)>(kind);
  d.slot = slot;
  // Comes back in the plan entry as rearm_generation.
  d.capture_generation = 3;
  return d;
}

// Goes in as the kind argument of device(), which casts it to the field's own type. Mouse tests
// leave the argument at 0.
constexpr std::uint8_t keyboard = 1;

// Owns all that the builders read, so a test can edit one field and build again to see its effect.
struct Plan {
  Config config;
  std::vector<ManagedDevice> devices;
  std::optional<std::string> foreground;
  PointerWindow pointer = kUnidentified;

  // Passes no repeat gate. The test for repeated warnings builds its own PlanInputs to supply one.
  PlanInputs inputs() const { return PlanInputs{config, devices, foreground, pointer, nullptr}; }
  std::vector<CapturePlanEntry> build() const { return build_capture_plan(inputs()); }
  // For tests with a single device. ASSERT_EQ cannot be used in a function that returns a value,
  // and EXPECT_EQ lets execution go on, so an empty plan gives a default request instead of
  // reaching front().
  GestureCaptureRequest mouse() const {
    auto plan = build();
    EXPECT_EQ(plan.size(), 1u);
    return plan.empty() ? GestureCaptureRequest{} : plan.front().capture.device;
  }
};

// The key equals the plan's name for serial "SN1", and config entries under "serial:sn1" apply to
// this device.
Plan one_mouse() {
  Plan p;
  p.devices.push_back(device("serial:sn1", 1));
  return p;
}

// Results are compared as vectors, so the expected list must follow the plan's order. In the cases
// here that is ascending control id.
std::vector<ControlButton> buttons(std::initializer_list<std::pair<std::uint16_t, F>> list) {
  std::vector<ControlButton> out;
  for (auto [cid, b] : list) out.push_back({cid, b});
  return out;
}

TEST(CapturePlan, EmptyConfigurationMouse) {
  Plan p = one_mouse();
  auto plan = p.build();
  ASSERT_EQ(plan.size(), 1u);
  const CapturePlanEntry& e = plan[0];
  // With nothing bound, 0xC3 is still diverted as a gesture source and 0x1A0 as a plain button,
  // while the thumb wheel is left alone.
  EXPECT_EQ(e.capture.device.gesture_sources, std::vector<std::uint16_t>{0xC3});
  EXPECT_TRUE(e.capture.device.gesture_buttons.empty());
  EXPECT_EQ(e.capture.device.buttons, buttons({{0x1A0, F::HapticPanel}}));
  EXPECT_FALSE(e.capture.device.thumbwheel);
  EXPECT_EQ(e.capture.device_key, "serial:sn1");
  EXPECT_EQ(e.capture.rearm_generation, 3u);
  EXPECT_EQ(e.bindings.config_key, "serial:sn1");
  EXPECT_EQ(e.bindings.gesture_sources, (ButtonDirectionTables{{F::GestureButton, kDefaultGestures}}));
  // The value with nothing configured. A later test sets 15, and that difference alone diverts the
  // wheel.
  EXPECT_EQ(e.bindings.thumbwheel_sensitivity, 14);
}

// Both lists are compared in each case because a binding can move a control between them. Copy on
// the gesture button takes 0xC3 out of gesture_sources and into buttons; swipes on the haptic
// panel move 0x1A0 the other way.
TEST(CapturePlan, WhatABindingDiverts) {
  struct Case {
    const char* name;
    F button;
    Binding binding;
    bool capture_mouse_events;
    std::vector<ControlButton> buttons;
    std::vector<std::uint16_t> gesture_sources;
  };
  // What remains when the binding under test adds no button of its own.
  const auto panel = buttons({{0x1A0, F::HapticPanel}});
  // Back stands for four control ids, so one binding diverts all four under the same button. A
  // binding to the default action adds nothing: tilt left at HorizontalScrollLeft leaves the panel
  // alone, while Copy adds 0x5B. None on the gesture button is not the same as no binding, since
  // it drops 0xC3 from both lists.
  const Case cases[] = {
      {"Back to Copy", F::Back, K::Copy, true,
       buttons({{0x53, F::Back}, {0xBD, F::Back}, {0xCE, F::Back}, {0xDB, F::Back}, {0x1A0, F::HapticPanel}}),
       {0xC3}},
      {"Back to Copy, mouse events not captured", F::Back, K::Copy, false, panel, {0xC3}},
      {"Back to a gesture map belongs to the hook", F::Back, Binding::gestures({{D::Up, K::Copy}}), true, panel,
       {0xC3}},
      {"Back long press", F::Back, Binding::long_press({K::MouseBack, K::Copy}), true,
       buttons({{0x53, F::Back}, {0xBD, F::Back}, {0xCE, F::Back}, {0xDB, F::Back}, {0x1A0, F::HapticPanel}}),
       {0xC3}},
      {"tilt left at its default", F::WheelTiltLeft, K::HorizontalScrollLeft, true, panel, {0xC3}},
      {"tilt left to Copy", F::WheelTiltLeft, K::Copy, true, buttons({{0x5B, F::WheelTiltLeft}, {0x1A0, F::HapticPanel}}),
       {0xC3}},
      {"gesture button to a single action", F::GestureButton, K::Copy, true,
       buttons({{0xC3, F::GestureButton}, {0x1A0, F::HapticPanel}}), {}},
      {"gesture button to None", F::GestureButton, K::None, true, panel, {}},
      {"haptic panel swipes", F::HapticPanel, Binding::gestures({{D::Up, K::Copy}}), true, {}, {0xC3, 0x1A0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = one_mouse();
    p.config.app_settings.capture_mouse_events = c.capture_mouse_events;
    p.config.devices["serial:sn1"].bindings[c.button] = c.binding;
    GestureCaptureRequest got = p.mouse();
    EXPECT_EQ(got.buttons, c.buttons);
    EXPECT_EQ(got.gesture_sources, c.gesture_sources);
  }
}

// Gestures on the DPI control land in gesture_buttons under three control ids, whereas those on
// the haptic panel land in gesture_sources. The bindings side has one table for the button, shared
// by the three ids.
TEST(CapturePlan, DpiToggleGesturesAndThumbWheel) {
  Plan p = one_mouse();
  auto& entry = p.config.devices["serial:sn1"];
  entry.bindings[F::DpiToggle] = Binding::gestures({{D::Up, K::Copy}});
  auto plan = p.build();
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0].capture.device.gesture_buttons,
            buttons({{0xC4, F::DpiToggle}, {0xED, F::DpiToggle}, {0xFD, F::DpiToggle}}));
  // Only Up was configured, so the other four directions come from the defaults: a swipe down
  // still means ShowDesktop.
  DirectionActionTable completed = kDefaultGestures;
  completed[D::Up] = K::Copy;
  EXPECT_EQ(plan[0].bindings.gesture_sources.at(F::DpiToggle), completed);
  EXPECT_FALSE(plan[0].capture.device.thumbwheel);

  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; converting one picks
    // its DeviceEntry instance.
    void (*change)(core::config::DeviceEntry&);
  };
  // Each change is made alone on a fresh mouse and must divert the wheel by itself. Binding scroll
  // up to ScrollUp counts as a change too.
  const Case wheel_cases[] = {
      {"thumb wheel bound", [](auto& e) { e.bindings[F::Thumbwheel] = K::Copy; }},
      {"scroll up rebound", [](auto& e) { e.bindings[F::ThumbwheelScrollUp] = K::ScrollUp; }},
      {"scroll down rebound", [](auto& e) { e.bindings[F::ThumbwheelScrollDown] = K::ScrollDown; }},
      {"sensitivity", [](auto& e) { e.thumbwheel_sensitivity = *core::config::ThumbwheelSensitivity::try_new(15); }},
  };
  for (const Case& c : wheel_cases) {
    SCOPED_TRACE(c.name);
    Plan q = one_mouse();
    c.change(q.config.devices["serial:sn1"]);
    EXPECT_TRUE(q.mouse().thumbwheel);
  }
}

// Diverting a DPI control takes it from its firmware (the MX Master's
// wheel-mode shift), so the plan asks for it only when a press would act.
TEST(CapturePlan, DpiControlsOnlyWhenAPressWouldAct) {
  struct Case {
    const char* name;
    void (*change)(core::config::DeviceEntry&);
    bool diverted;
  };
  // The default action, CycleDpiPresets, does nothing without presets, so it diverts only once a
  // list such as {800, 1600} exists. None diverts as well, which takes the control from the
  // firmware and leaves the press without effect.
  const Case cases[] = {
      {"nothing configured", [](auto&) {}, false},
      {"bound to its default", [](auto& e) { e.bindings[F::DpiToggle] = K::CycleDpiPresets; }, false},
      {"presets to cycle", [](auto& e) { e.dpi_presets = {800, 1600}; }, true},
      {"bound to another action", [](auto& e) { e.bindings[F::DpiToggle] = K::Copy; }, true},
      {"bound to nothing", [](auto& e) { e.bindings[F::DpiToggle] = K::None; }, true},
      {"long press", [](auto& e) { e.bindings[F::DpiToggle] = Binding::long_press({K::CycleDpiPresets, K::Copy}); },
       true},
      {"gestures", [](auto& e) { e.bindings[F::DpiToggle] = Binding::gestures({{D::Up, K::Copy}}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = one_mouse();
    c.change(p.config.devices["serial:sn1"]);
    p.config.devices["serial:other"].dpi_presets = {400};  // not this mouse's
    EXPECT_EQ(p.mouse().dpi_buttons, c.diverted);
  }
}

// Six devices go in and three come out, in list order. Being offline, disabled or without a route
// each drops a device.
TEST(CapturePlan, WhichDevicesGetAnEntry) {
  Plan p;
  p.devices.push_back(device("serial:sn1", 1));
  p.devices.push_back(device("serial:sn2", 2, 0, false));  // offline
  p.devices.push_back(device("serial:sn3", 3));            // disabled
  p.config.devices["serial:sn3"].enabled = false;
  ManagedDevice no_route = device("serial:sn4", 4);
  no_route.route.reset();
  p.devices.push_back(no_route);
  ManagedDevice by_unit = device("cfg", 5);
  by_unit.serial.reset();
  // Without a serial the four bytes name the device, as lower-case hex. The key "cfg" does not
  // appear in the result.
  by_unit.unit_id = {0x0A, 0x0B, 0x0C, 0x0D};
  p.devices.push_back(by_unit);
  ManagedDevice stable = device("cfg2", 6);
  stable.serial.reset();
  // A default unit id counts as none, so the name falls back to the receiver and slot 6.
  stable.unit_id = {};
  p.devices.push_back(stable);

  std::vector<std::string> keys;
  for (const auto& e : p.build()) keys.push_back(e.capture.device_key);
  // The id form lower-cases the serial; without a serial or unit the
  // receiver key names the device stably.
  EXPECT_EQ(keys, (std::vector<std::string>{"serial:sn1", "unit:0a0b0c0d", "receiver:uid:slot:6"}));
}

// Follows one keyboard through both builders. The tilt binding and the key binding both want 0x5B;
// the key table wins, so that the control is not claimed twice.
TEST(KeyTable, KeyboardKeysAndHandOver) {
  Plan p;
  p.devices.push_back(device("serial:kb", 1, keyboard));
  auto& b = p.config.devices["serial:kb"].bindings;
  b[BindingButton::control(0x00E0)] = K::Copy;
  b[BindingButton::control(0x00E1)] = K::None;                           // not bound
  // One of the two actions is not None, so the key still has something to do.
  b[BindingButton::control(0x00E2)] = Binding::long_press({K::None, K::Paste});  // counts
  // Left out with a warning, whereas the None binding on 0xE1 is left out without one.
  b[BindingButton::control(0x00D1)] = K::Copy;                           // reserved
  b[F::WheelTiltLeft] = K::Copy;  // the keyboard's own plan entry diverts 0x5B
  b[BindingButton::control(0x5B)] = K::Paste;  // ... but its key table takes it

  // Has to exist before the build, since the refusal is logged during it.
  log::ScopedCapture cap;
  std::optional<KeyTable> table = build_key_table(p.inputs());
  ASSERT_TRUE(table);
  // This name is the device's key. The serial here is "SN1", from which the plan would derive
  // "serial:sn1" instead.
  EXPECT_EQ(table->device_key, "serial:kb");
  EXPECT_EQ(table->keys, (std::map<std::uint16_t, BindingButton>{{0x5B, BindingButton::control(0x5B)},
                                                                 {0xE0, BindingButton::control(0xE0)},
                                                                 {0xE2, BindingButton::control(0xE2)}}));
  auto warns = cap.find("binding names a control Quillfen never diverts as a key — left native");
  ASSERT_EQ(warns.size(), 1u);
  // 0xD1 in decimal.
  EXPECT_EQ(log::to_text(*warns[0].field("cid")), "209");
  EXPECT_EQ(log::to_text(*warns[0].field("key")), "serial:kb");

  // Every rebuild meets the refusal again: told once, DEBUG after.
  log::RepeatGate told;
  // One gate spans the three rebuilds, which is how the second and third know the refusal was
  // already told. It lowers the level but drops no event, hence three matches.
  const PlanInputs gated{p.config, p.devices, p.foreground, p.pointer, &told};
  cap.sink().clear();
  for (int rebuild = 0; rebuild < 3; ++rebuild) (void)build_key_table(gated);
  warns = cap.find("binding names a control Quillfen never diverts as a key — left native");
  ASSERT_EQ(warns.size(), 3u);
  EXPECT_EQ(warns[0].level, log::Level::Warn);
  EXPECT_EQ(warns[1].level, log::Level::Debug);
  EXPECT_EQ(warns[2].level, log::Level::Debug);

  cap.sink().clear();
  auto plan = p.build();
  ASSERT_EQ(plan.size(), 1u);
  // Without the hand-over, 0x5B would be listed here as well. The key table does not hold 0x1A0,
  // so the panel stays.
  EXPECT_EQ(plan[0].capture.device.buttons, buttons({{0x1A0, F::HapticPanel}}));
  auto released = cap.find("controls left to the keyboard session");
  ASSERT_EQ(released.size(), 1u);
  // Only 0x5B counts. The table also holds 0xE0 and 0xE2, but the plan had not asked for those.
  EXPECT_EQ(log::to_text(*released[0].field("released")), "1");
  EXPECT_EQ(log::to_text(*released[0].field("route")), "slot 1 on receiver uid");
}

// If a reserved control is the only one bound, there is no table and no log event, unlike above,
// where other keys were bound beside it. Between two keyboards, an online one is preferred even
// when it comes later in the list.
TEST(KeyTable, ReservedOnlyOrDisconnected) {
  {
    Plan p;
    p.devices.push_back(device("serial:kb", 1, keyboard));
    p.config.devices["serial:kb"].bindings[BindingButton::control(0x00D2)] = K::Copy;
    log::ScopedCapture cap;
    EXPECT_FALSE(build_key_table(p.inputs()));
    EXPECT_TRUE(cap.events().empty());
  }
  Plan p;
  p.devices.push_back(device("serial:away", 1, keyboard, false));
  p.devices.push_back(device("serial:here", 2, keyboard));
  for (const char* k : {"serial:away", "serial:here"}) {
    p.config.devices[k].bindings[BindingButton::control(0x00E0)] = K::Copy;
  }
  EXPECT_EQ(build_key_table(p.inputs())->device_key, "serial:here");
  EXPECT_TRUE(build_key_table(p.inputs())->online);
  // With neither online, the table still exists and goes to the keyboard listed first.
  p.devices[1].online = false;
  EXPECT_EQ(build_key_table(p.inputs())->device_key, "serial:away");
  // The table says so: its session is armed when the keyboard comes back.
  EXPECT_FALSE(build_key_table(p.inputs())->online);
}

// The publish functions return whether the new value differed from the one in the channel. The
// steps therefore depend on their order, as each compares with what the last successful publish
// left there.
TEST(CapturePlan, PublishesOnlyOnAChange) {
  auto [tx, rx] = rt::watch<CapturePlan>(empty_capture_plan());
  Plan none;
  // A plan built from no devices equals the channel's starting value.
  EXPECT_FALSE(publish_capture_plan(tx, none.build()));
  Plan p = one_mouse();
  EXPECT_TRUE(publish_capture_plan(tx, p.build()));
  EXPECT_TRUE(rx.has_changed());
  // Clears the mark left by the first publish; otherwise the check after the second one would
  // still see it.
  rx.mark_seen();
  EXPECT_FALSE(publish_capture_plan(tx, p.build()));
  EXPECT_FALSE(rx.has_changed());

  // The target's numbers count only for a window.
  Plan window = one_mouse();
  window.pointer = PointerWindow{hook::ForegroundApp::from_id("x"), PointerTarget{PointerTarget::Kind::Window, 1, 2}};
  EXPECT_TRUE(publish_capture_plan(tx, window.build()));
  // The application stays "x" and only the window number changes.
  window.pointer.target.window = 3;
  EXPECT_TRUE(publish_capture_plan(tx, window.build()));

  // A device's raised generation makes its entry differ.
  p.devices[0].capture_generation = 4;
  EXPECT_TRUE(publish_capture_plan(tx, p.build()));

  // Starts without a table, so publishing none is no change.
  auto [ktx, krx] = rt::watch<KeyTableValue>();
  EXPECT_FALSE(publish_key_table(ktx, std::nullopt));
  Plan kb;
  kb.devices.push_back(device("serial:kb", 1, keyboard));
  kb.config.devices["serial:kb"].bindings[BindingButton::control(0x00E0)] = K::Copy;
  EXPECT_TRUE(publish_key_table(ktx, build_key_table(kb.inputs())));
  EXPECT_FALSE(publish_key_table(ktx, build_key_table(kb.inputs())));
  // The keyboard going away and coming back each publish the table again.
  kb.devices[0].online = false;
  // The online flag is part of the compared value, so the same keys with the flag flipped count as
  // a new table.
  EXPECT_TRUE(publish_key_table(ktx, build_key_table(kb.inputs())));
  kb.devices[0].online = true;
  EXPECT_TRUE(publish_key_table(ktx, build_key_table(kb.inputs())));
  EXPECT_TRUE(publish_key_table(ktx, std::nullopt));
}

}  // namespace
}  // namespace quillfen::agent_core::orchestrator

/*
 * Works out which controls the session of each online device diverts and what their input does,
 * and which keys one keyboard diverts. `build_capture_plan` builds the key table first and hands
 * it to `build_plan_entry` for every device, so a control the key table already holds on the same
 * route is not asked for twice. The builders only read their `PlanInputs`. The two publish
 * functions compare by value inside the watch's callback and swap in a new shared value only on a
 * difference, so readers are not woken for an identical rebuild.
 */
#include "agent_core/orchestrator/capture_plan.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "agent_core/orchestrator/hook_maps.hpp"
#include "agent_core/orchestrator/state.hpp"
#include "core/text.hpp"
#include "log/log.hpp"

namespace quillfen::agent_core::orchestrator {

namespace {

using core::binding::Action;
using core::binding::ActionKind;
using core::binding::Binding;
using core::binding::BindingButton;
using core::binding::ButtonBindingTable;
using core::binding::ButtonDirectionTables;
using core::binding::DirectionActionTable;
using device::session::ControlButton;
using device::session::GestureCaptureRequest;

using F = BindingButton::Form;
using core::hid::route::RouteId;
using core::hid::route::RouteKey;

// Several control ids may stand for one button: 0x53, 0xBD, 0xCE and 0xDB are all `Back`, so one
// `Back` binding that differs from the default asks for all four.
struct CandidateControl {
  std::uint16_t cid;
  F button;
};

constexpr std::array<CandidateControl, 9> mouse_controls{{
    {0x52, F::MiddleClick},
    {0x53, F::Back},
    {0xBD, F::Back},
    {0xCE, F::Back},
    {0xDB, F::Back},
    {0x56, F::Forward},
    {0xCF, F::Forward},
    {0x5B, F::WheelTiltLeft},
    {0x5D, F::WheelTiltRight},
}};

// The result points into `s`, so the string must outlive every use of it.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

bool is_keyboard(const ManagedDevice& d) { return d.kind == core::config::DeviceKind::Keyboard; }

bool is_reserved_key(std::uint16_t cid) {
  return std::find(std::begin(reserved_key_cids), std::end(reserved_key_cids), cid) != std::end(reserved_key_cids);
}

// A long-press binding always asks for its control; any other only when
// its tap action differs from `reference`.
bool differs_from(const Binding& binding, const Action& reference) {
  return binding.long_press_pair() != nullptr || binding.tap_action() != reference;
}

// Tries the sources in order: the serial number, lower-cased so that its spelling does not change
// the key, then the unit id, then the route's stable key, then the device's own key. A unit id of
// four zero bytes counts as absent. Text that does not parse as a route key falls through to the
// next source, so an empty result means that none was usable.
std::optional<std::string> identity_key(const ManagedDevice& d) {
  const RouteKey key = d.route_key();
  const bool has_serial = d.serial && !d.serial->empty();
  const std::array<std::uint8_t, 4>& unit = d.unit_id;
  if (has_serial || unit != std::array<std::uint8_t, 4>{}) {
    RouteId id = has_serial ? RouteId{RouteId::Serial{core::text::to_ascii_lower(*d.serial)}} : RouteId{RouteId::Unit{unit}};
    if (auto text = core::hid::route::parse_route_key(id.to_string())) return text;
  }
  if (auto stable = key.stable_key()) return stable;
  return core::hid::route::parse_route_key(d.key);
}

// Drops the items whose control id is a key of the table and gives how many went, so that the
// caller can log one total over three lists.
template <class T>
std::size_t remove_keys(std::vector<T>& list, const KeyTable& table, auto cid_of) {
  const std::size_t before = list.size();
  std::erase_if(list, [&](const T& item) { return table.keys.contains(cid_of(item)); });
  return before - list.size();
}

}  // namespace

std::optional<KeyTable> build_key_table(const PlanInputs& in) {
  struct Candidate {
    const ManagedDevice* device;
    ButtonBindingTable tap_bindings;
    std::map<std::uint16_t, BindingButton> keys;
    std::vector<std::uint16_t> refused;
  };
  std::vector<Candidate> candidates;
  for (const ManagedDevice& d : in.devices) {
    // Offline keyboards stay in the running here, because the choice below falls back to one when
    // no candidate is online.
    if (!is_keyboard(d) || !d.route || in.config.device_disabled(d.key)) continue;
    // Keyboards always follow the focused application.
    Candidate c{&d, build_tap_bindings(in.config, d.key, view(in.foreground_app_id)), {}, {}};
    for (const auto& [button, binding] : c.tap_bindings) {
      const std::optional<core::binding::Cid> cid = button.cid();
      if (!cid) continue;
      // A key with neither a tap action nor a long press has nothing to do, so it is not taken
      // from the keyboard.
      if (!binding.long_press_pair() && binding.tap_action().kind() == ActionKind::None) continue;
      if (is_reserved_key(cid->value)) {
        // Refusals are held with the candidate and logged only for the keyboard that is chosen.
        c.refused.push_back(cid->value);
      } else {
        c.keys.emplace(cid->value, button);
      }
    }
    // A keyboard left without a key to divert is no candidate, even when it had refused ones.
    if (!c.keys.empty()) candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return std::nullopt;
  // Device order decides between equals: with A offline, B online and C online, B is chosen; with
  // all three offline, A is.
  auto chosen = std::find_if(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.device->online; });
  if (chosen == candidates.end()) chosen = candidates.begin();
  // Every rebuild meets the same refusal: told once per device and control.
  for (std::uint16_t cid : chosen->refused) {
    const auto level = log::repeat_level(in.repeats, chosen->device->key, core::text::hex4(cid), log::Level::Warn);
    QF_LOG(level, kTarget, "binding names a control Quillfen never diverts as a key — left native",
           {{"cid", cid}, {"key", chosen->device->key}});
  }
  // The route was checked before the candidate was added, so it can be dereferenced here.
  return KeyTable{chosen->device->key, *chosen->device->route, std::move(chosen->keys),
                  std::move(chosen->tap_bindings), chosen->device->online};
}

std::optional<CapturePlanEntry> build_plan_entry(const PlanInputs& in, const ManagedDevice& device,
                                                 const KeyTable* key_table) {
  if (!device.online || in.config.device_disabled(device.key) || !device.route) return std::nullopt;
  std::optional<std::string> id_key = identity_key(device);
  if (!id_key) return std::nullopt;

  const core::config::AppSettings& settings = in.config.app_settings;
  // Keyboards follow the foreground application and carry no pointer target; other devices go
  // through the pointer's choice.
  ProfileChoice choice = is_keyboard(device)
                             ? ProfileChoice{in.foreground_app_id, std::nullopt}
                             : choose_pointer_profile(settings, in.foreground_app_id, in.pointer_context);
  // This view points into `choice`, whose `app_id` must therefore stay in place until the last
  // lookup.
  const std::optional<std::string_view> app = view(choice.app_id);
  // Three readings of the same profile: `tap` has an entry for every named button, which the `at`
  // calls below rely on; `hook_gestures` covers only the three hook buttons; `effective` holds
  // what the configuration gives, so a button may be absent from it.
  ButtonBindingTable tap = build_tap_bindings(in.config, device.key, app);
  ButtonDirectionTables hook_gestures = build_gesture_maps(in.config, device.key, app);
  const ButtonBindingTable effective = in.config.bindings_for(device.key, app);

  // A map fills the directions it leaves out from the gesture button's own.
  const Binding default_map = core::binding::default_binding(F::GestureButton);
  ButtonDirectionTables sources;
  for (F button : {F::DpiToggle, F::GestureButton, F::HapticPanel}) {
    auto it = effective.find(button);
    // A button without a configured binding uses its own default, which may itself be a gesture
    // map.
    const Binding binding = it != effective.end() ? it->second : core::binding::default_binding(button);
    const DirectionActionTable* map = binding.gesture_map();
    // A button bound to a plain action is no gesture source; its tap is judged further down.
    if (!map) continue;
    DirectionActionTable complete = *map;
    // `emplace` leaves a direction that is already present alone, so the binding's own action wins
    // over the default.
    for (const auto& [direction, action] : *default_map.gesture_map()) complete.emplace(direction, action);
    sources.emplace(button, std::move(complete));
  }
  const bool gesture_source = sources.contains(F::GestureButton);
  const bool panel_source = sources.contains(F::HapticPanel);

  GestureCaptureRequest capture;
  if (gesture_source) capture.gesture_sources.push_back(gesture_button_cid);
  if (panel_source) capture.gesture_sources.push_back(haptic_panel_cid);
  if (sources.contains(F::DpiToggle)) {
    for (std::uint16_t cid : dpi_toggle_cids) capture.gesture_buttons.push_back({cid, F::DpiToggle});
  }
  // A diverted DPI control no longer does its firmware job (on some mice
  // that is the wheel-mode shift), so take it only when its press would act:
  // presets to cycle, another binding, or gestures.
  const auto entry = in.config.devices.find(device.key);
  const bool has_presets = entry != in.config.devices.end() && !entry->second.dpi_presets.empty();
  capture.dpi_buttons = has_presets || sources.contains(F::DpiToggle) ||
                        differs_from(tap.at(F::DpiToggle), core::binding::default_tap_action(F::DpiToggle));

  // Decides whether a button's control is worth taking. Middle, back and forward are left out when
  // mouse capture is off, and a gesture map on one of them belongs to the hook maps, so it is not
  // diverted here as well. Other cases depend on whether the binding differs from `reference`.
  auto diverted = [&](F button, const Action& reference) {
    const bool hook_button = button == F::MiddleClick || button == F::Back || button == F::Forward;
    if (hook_button && !settings.capture_mouse_events) return false;
    if (hook_gestures.contains(button)) return false;
    auto it = tap.find(button);
    return it != tap.end() && differs_from(it->second, reference);
  };
  for (const CandidateControl& c : mouse_controls) {
    // The reference is the button's default tap, so a button bound to what it does anyway stays
    // native.
    if (diverted(c.button, core::binding::default_tap_action(c.button))) capture.buttons.push_back({c.cid, c.button});
  }
  // Measured against no action, so any tap action takes the control. When the button is a gesture
  // source its control is already in the request and must not be added again.
  if (!gesture_source && diverted(F::GestureButton, ActionKind::None)) {
    capture.buttons.push_back({gesture_button_cid, F::GestureButton});
  }
  if (!panel_source && diverted(F::HapticPanel, ActionKind::None)) {
    capture.buttons.push_back({haptic_panel_cid, F::HapticPanel});
  }

  auto tap_kind = [&](F button) { return tap.at(button).tap_action().kind(); };
  // The device's own sensitivity wins over the application-wide one.
  const std::uint8_t sensitivity = [&] {
    if (entry != in.config.devices.end() && entry->second.thumbwheel_sensitivity) {
      return entry->second.thumbwheel_sensitivity->get();
    }
    return settings.thumbwheel_sensitivity.get();
  }();
  // The wheel is left alone only when everything matches: no tap action, up on
  // `HorizontalScrollLeft`, down on `HorizontalScrollRight` and a sensitivity of 14. A sensitivity
  // of 15 alone is enough to capture it.
  capture.thumbwheel = tap_kind(F::Thumbwheel) != ActionKind::None ||
                       tap_kind(F::ThumbwheelScrollUp) != ActionKind::HorizontalScrollLeft ||
                       tap_kind(F::ThumbwheelScrollDown) != ActionKind::HorizontalScrollRight || sensitivity != 14;

  // Only an entry on the keyboard's own route can clash with the key table; there the key table
  // keeps the control and the entry gives it up.
  if (key_table && key_table->route == *device.route) {
    std::size_t released = 0;
    released += remove_keys(capture.buttons, *key_table, [](const ControlButton& b) { return b.cid; });
    released += remove_keys(capture.gesture_buttons, *key_table, [](const ControlButton& b) { return b.cid; });
    released += remove_keys(capture.gesture_sources, *key_table, [](std::uint16_t cid) { return cid; });
    if (released != 0) {
      QF_DEBUG(kTarget, "controls left to the keyboard session",
               {{"released", released}, {"route", device.route->to_string()}});
    }
  }

  return CapturePlanEntry{
      CaptureFields{std::move(*id_key), std::move(capture), *device.route, device.capture_generation},
      BindingFields{device.key, choice.target, std::move(tap), std::move(sources), sensitivity},
  };
}

std::vector<CapturePlanEntry> build_capture_plan(const PlanInputs& in) {
  // Built once for the whole list, so every entry is checked against the same table.
  std::optional<KeyTable> key_table = build_key_table(in);
  std::vector<CapturePlanEntry> plan;
  for (const ManagedDevice& d : in.devices) {
    if (auto entry = build_plan_entry(in, d, key_table ? &*key_table : nullptr)) plan.push_back(std::move(*entry));
  }
  return plan;
}

bool publish_capture_plan(CapturePlanWatch::Sender& watch, std::vector<CapturePlanEntry> plan) {
  CapturePlan replaced;  // destroyed after the watch's lock
  return watch.send_if_modified([&](CapturePlan& current) {
    // A value not yet set counts as different, so the first plan goes out even when it is empty.
    if (current && *current == plan) return false;
    replaced = std::exchange(current, std::make_shared<const std::vector<CapturePlanEntry>>(std::move(plan)));
    return true;
  });
}

bool publish_key_table(KeyTableWatch::Sender& watch, std::optional<KeyTable> table) {
  KeyTableValue replaced;
  return watch.send_if_modified([&](KeyTableValue& current) {
    // No table matches a null value, so the loss of the keyboard is published once and not again
    // on later rebuilds.
    const bool same = table ? current && *current == *table : !current;
    if (same) return false;
    replaced = std::exchange(current, table ? std::make_shared<const KeyTable>(std::move(*table)) : nullptr);
    return true;
  });
}

// The result holds references, so it must be used up before the orchestrator's state changes.
PlanInputs plan_inputs(const Orchestrator& o) {
  return PlanInputs{o.config(), o.devices(), o.foreground_app_id(), o.pointer_context(), &o.repeats()};
}

std::optional<KeyTable> build_key_table(const Orchestrator& o) { return build_key_table(plan_inputs(o)); }

void refresh_capture_plan(Orchestrator& o) {
  publish_capture_plan(o.shared_.capture_plan, build_capture_plan(plan_inputs(o)));
}

}  // namespace quillfen::agent_core::orchestrator

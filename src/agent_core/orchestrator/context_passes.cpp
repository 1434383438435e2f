/*
 * Carries a change of the foreground application, the pointer window or the camera into the
 * orchestrator and its snapshot. The first two store the new context before they rebuild, because
 * the rebuilds read it back from the orchestrator; the other order would produce tables for the
 * old profile. The camera pass leaves the bindings alone and hands new states to the light
 * workers.
 */
#include "agent_core/orchestrator/context_passes.hpp"

#include <algorithm>
#include <array>

#include "agent_core/hardware/light/workers.hpp"
#include "agent_core/orchestrator/capture_plan.hpp"
#include "agent_core/orchestrator/hook_maps.hpp"
#include "agent_core/orchestrator/input_tables.hpp"
#include "agent_core/orchestrator/state.hpp"
#include "core/text.hpp"
#include "log/log.hpp"

namespace quillfen::agent_core::orchestrator {

namespace {

using core::text::eq_ignore_ascii_case;
using hook::linux::pointer::PointerTarget;

constexpr std::array<std::string_view, 3> own_app_ids{"org.quillfen.quillfen", "org.quillfen.overlay",
                                                       "org.quillfen.agent"};
constexpr std::array<std::string_view, 4> own_executables{"quillfen", "quillfen-agent", "quillfen-desktop",
                                                          "quillfen-overlay"};

// The size test comes first because the subtraction would wrap on a string shorter than the
// suffix.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && eq_ignore_ascii_case(s.substr(s.size() - suffix.size()), suffix);
}

bool any_equal_ci(std::string_view s, auto const& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view x) { return eq_ignore_ascii_case(s, x); });
}

core::binding::ApplicationTargetWire wire(const hook::ForegroundApp& app) { return {app.id, app.display_name}; }

}  // namespace

// Kinds other than a window are reduced to the bare kind, so two such contexts compare equal
// whatever else their targets hold.
std::optional<hook::linux::pointer::PointerTarget> effective_target(const hook::linux::pointer::PointerWindow& w) {
  using hook::linux::pointer::PointerTarget;
  if (w.target.kind == PointerTarget::Kind::Unsupported) return std::nullopt;
  if (w.target.kind != PointerTarget::Kind::Window) return PointerTarget::of(w.target.kind);
  return w.target;
}

bool is_own_interface(std::string_view app_id) {
  std::string_view base = app_id;
  // The suffix has four characters, so a length of five leaves at least one:
  // "org.quillfen.agent-dev" is compared as "org.quillfen.agent".
  if (app_id.size() >= 5 && (ends_with_ci(app_id, "-dev") || ends_with_ci(app_id, ".dev"))) {
    base = app_id.substr(0, app_id.size() - 4);
  }
  if (any_equal_ci(base, own_app_ids)) return true;
  const std::size_t slash = app_id.find_last_of("/\\");
  const std::string_view file = slash == std::string_view::npos ? app_id : app_id.substr(slash + 1);
  // For "/opt/Quillfen-Agent.EXE" the name compared is "Quillfen-Agent", which matches. The
  // development suffix is not removed on this path, so "quillfen-dev.exe" does not match.
  if (file.size() < 5 || !ends_with_ci(file, ".exe")) return false;
  return any_equal_ci(file.substr(0, file.size() - 4), own_executables);
}

bool publish_foreground_app(observable::Observable& snapshot, const std::optional<hook::ForegroundApp>& app) {
  std::optional<core::binding::ApplicationTargetWire> next;
  if (app) next = wire(*app);
  return snapshot.update([&](ipc::AgentSnapshot& s) {
    if (s.current_app == next) return false;
    if (next && !is_own_interface(next->path)) {
      // Removing the old entry first moves a known application to the front instead of listing it
      // twice. With twelve entries, a known one leaves eleven and the insert makes twelve again; a
      // new one makes thirteen and the last is cut.
      std::erase_if(s.recent_apps, [&](const auto& entry) { return entry.path == next->path; });
      s.recent_apps.insert(s.recent_apps.begin(), *next);
      if (s.recent_apps.size() > recent_apps_limit) s.recent_apps.resize(recent_apps_limit);
    }
    // Moved only now, since the list above copies from `next`. One of our own interfaces still
    // becomes the current application, though it does not enter the recent ones.
    s.current_app = std::move(next);
    return true;
  });
}

namespace {

void rebuild_hook_maps(Orchestrator& o) {
  install_hook_maps(o.shared().hook_maps, build_hook_maps(o.config(), o.foreground_app_id(), o.pointer_context(),
                                                          o.active_device_key()));
}

}  // namespace

bool switch_foreground_application(Orchestrator& o, const std::optional<hook::ForegroundApp>& app) {
  std::optional<std::string> id;
  if (app) id = app->id;
  // Published before the id is compared, so a change that keeps the id can still reach the
  // snapshot without a profile switch.
  publish_foreground_app(o.snapshot_, app);
  if (id == o.foreground_app_id()) return false;
  o.set_foreground_app_id(std::move(id));
  rebuild_hook_maps(o);
  rebuild_input_tables(o);
  return true;
}

std::optional<hook::linux::pointer::PointerTarget> apply_pointer_context(Orchestrator& o,
                                                                         hook::linux::pointer::PointerWindow context) {
  if (context == o.pointer_context()) return std::nullopt;
  // Must be read before the new context replaces the old one.
  const auto old_target = effective_target(o.pointer_context());
  o.set_pointer_context(std::move(context));
  // The context is stored even when the profile ignores it, so a later rebuild finds the current
  // one.
  if (o.config().app_settings.mouse_profile_target == core::config::MouseProfileTarget::Focused) return std::nullopt;
  rebuild_hook_maps(o);
  refresh_capture_plan(o);
  // A context can change in its application alone: the tables are rebuilt, but there is no new
  // target to send.
  if (same_target(old_target, effective_target(o.pointer_context()))) return std::nullopt;
  return o.pointer_context().target;
}

void apply_camera_state(Orchestrator& o, bool active) {
  const std::optional<bool> previous = o.camera_active();
  // The previous state is empty until the first report, so that report is applied even when the
  // camera is off.
  if (previous == active) return;
  o.set_camera_active(active);
  o.snapshot_.set_camera_active(active);
  o.clear_manual_light_power();
  std::uint64_t lights = 0;
  for (const ManagedDevice& d : o.devices()) {
    if (!d.online || !d.route || !d.light) continue;
    const core::config::DeviceEntry* entry = o.device_table(d);
    if (!entry || !entry->light || !entry->light->auto_camera) continue;
    // Works on a copy, so the configured settings keep their own power value.
    core::config::LightSettings state = *entry->light;
    state.enabled = active;
    state.auto_camera = true;
    hardware::light::dispatch_light_reapply(o.shared().light, d.route, state, *d.light);
    ++lights;
  }
  QF_INFO(kTarget, "applied camera-linked light state",
          {{"previous", core::text::debug_option(previous, [](bool b) { return b ? "true" : "false"; })},
           {"active", active},
           {"lights", lights}});
}

}  // namespace quillfen::agent_core::orchestrator

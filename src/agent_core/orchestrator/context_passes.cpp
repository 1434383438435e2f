#include "agent_core/orchestrator/context_passes.hpp"

#include <algorithm>
#include <array>

#include "core/text.hpp"

namespace quillfen::agent_core::orchestrator {

namespace {

using core::text::eq_ignore_ascii_case;

constexpr std::array<std::string_view, 3> own_app_ids{"org.quillfen.quillfen", "org.quillfen.overlay",
                                                       "org.quillfen.agent"};
constexpr std::array<std::string_view, 4> own_executables{"quillfen", "quillfen-agent", "quillfen-desktop",
                                                          "quillfen-overlay"};

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && eq_ignore_ascii_case(s.substr(s.size() - suffix.size()), suffix);
}

bool any_equal_ci(std::string_view s, auto const& list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view x) { return eq_ignore_ascii_case(s, x); });
}

core::binding::ApplicationTargetWire wire(const hook::ForegroundApp& app) { return {app.id, app.display_name}; }

}  // namespace

std::optional<hook::linux::pointer::PointerTarget> effective_target(const hook::linux::pointer::PointerWindow& w) {
  using hook::linux::pointer::PointerTarget;
  if (w.target.kind == PointerTarget::Kind::Unsupported) return std::nullopt;
  if (w.target.kind != PointerTarget::Kind::Window) return PointerTarget::of(w.target.kind);
  return w.target;
}

bool is_own_interface(std::string_view app_id) {
  std::string_view base = app_id;
  if (app_id.size() >= 5 && (ends_with_ci(app_id, "-dev") || ends_with_ci(app_id, ".dev"))) {
    base = app_id.substr(0, app_id.size() - 4);
  }
  if (any_equal_ci(base, own_app_ids)) return true;
  const std::size_t slash = app_id.find_last_of("/\\");
  const std::string_view file = slash == std::string_view::npos ? app_id : app_id.substr(slash + 1);
  if (file.size() < 5 || !ends_with_ci(file, ".exe")) return false;
  return any_equal_ci(file.substr(0, file.size() - 4), own_executables);
}

bool publish_foreground_app(observable::Observable& snapshot, const std::optional<hook::ForegroundApp>& app) {
  std::optional<core::binding::ApplicationTargetWire> next;
  if (app) next = wire(*app);
  return snapshot.update([&](ipc::AgentSnapshot& s) {
    if (s.current_app == next) return false;
    if (next && !is_own_interface(next->path)) {
      std::erase_if(s.recent_apps, [&](const auto& entry) { return entry.path == next->path; });
      s.recent_apps.insert(s.recent_apps.begin(), *next);
      if (s.recent_apps.size() > recent_apps_limit) s.recent_apps.resize(recent_apps_limit);
    }
    s.current_app = std::move(next);
    return true;
  });
}

}  // namespace quillfen::agent_core::orchestrator

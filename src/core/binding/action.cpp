/*
 * Builds and inspects action values and normalises the application targets they open. The named
 * factories pair a kind with the payload type that belongs to it, while the public one-argument
 * constructor accepts payload-free kinds and aborts on the rest. The typed accessors look at the
 * payload's type, not at the kind. Application targets come through from_wire, which trims both
 * texts and fills in a missing display name from the path.
 */
#include "core/binding/action.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/text.hpp"

namespace quillfen::core::binding {

// The table is indexed by kind number, so the matching position is the kind: "SetDpiPreset" is
// found at 38.
std::optional<ActionKind> parse_action_kind(std::string_view name) noexcept {
  for (std::size_t i = 0; i < action_kind_names.size(); ++i) {
    if (action_kind_names[i] == name) return static_cast<ActionKind>(i);
  }
  return std::nullopt;
}

std::string_view to_string(ApplicationTargetError error) noexcept {
  switch (error) {
    case ApplicationTargetError::EmptyPath: return "application path must not be empty";
  }
  return {};
}

namespace {

// The name shown for a target that gives none: the last ordinary component of
// the path without its last extension, or the whole path when it has no
// ordinary last component ("/", a trailing "..").
std::string derived_display_name(std::string_view path) {
  std::string_view last;
  std::size_t pos = 0;
  // The bound includes path.size() because a trailing slash puts pos there; the empty component is
  // then skipped, so "/opt/tool/" leaves last at "tool".
  while (pos <= path.size()) {
    const std::size_t slash = path.find('/', pos);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    const std::string_view component = path.substr(pos, end - pos);
    if (!component.empty() && component != ".") last = component;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (last.empty() || last == "..") return std::string(path);
  const std::size_t dot = last.rfind('.');
  // A leading dot doesn't start an extension: ".profile" stays whole, while "a.tar.gz" becomes
  // "a.tar".
  if (dot == std::string_view::npos || dot == 0) return std::string(last);
  return std::string(last.substr(0, dot));
}

}  // namespace

std::expected<ApplicationTarget, ApplicationTargetError> ApplicationTarget::from_wire(
    ApplicationTargetWire wire) {
  // path and given are views into wire, so wire must stay unchanged until the strings below are
  // built. Trimming before the test makes a whitespace-only path fail as EmptyPath.
  const std::string_view path = text::trim(wire.path);
  if (path.empty()) return std::unexpected(ApplicationTargetError::EmptyPath);
  const std::string_view given = text::trim(wire.display_name);
  std::string display = given.empty() ? derived_display_name(path) : std::string(given);
  return ApplicationTarget(std::string(path), std::move(display));
}

Action::Action(ActionKind kind) : kind_(kind) {
  if (has_payload(kind)) {
    std::fprintf(stderr, "quillfen: action %s built without its payload\n", name(kind).data());
    std::abort();
  }
}

Action Action::set_dpi_preset(std::uint8_t index) { return {ActionKind::SetDpiPreset, index}; }
Action Action::custom_shortcut(KeyChord chord) { return {ActionKind::CustomShortcut, chord}; }
Action Action::hold_shortcut(KeyChord chord) { return {ActionKind::HoldShortcut, chord}; }
Action Action::type_text(std::string text) { return {ActionKind::TypeText, std::move(text)}; }
Action Action::run_apple_script(std::string script) {
  return {ActionKind::RunAppleScript, std::move(script)};
}
Action Action::run_shell_command(std::string command) {
  return {ActionKind::RunShellCommand, std::move(command)};
}
Action Action::workflow(std::vector<WorkflowStep> steps) {
  return {ActionKind::Workflow, std::move(steps)};
}
Action Action::open_application(ApplicationTarget target) {
  return {ActionKind::OpenApplication, std::move(target)};
}

std::optional<std::uint8_t> Action::dpi_preset() const noexcept {
  if (const auto* v = std::get_if<std::uint8_t>(&payload_)) return *v;
  return std::nullopt;
}
const KeyChord* Action::chord() const noexcept { return std::get_if<KeyChord>(&payload_); }
// Three kinds store a string, so the caller needs kind() to tell typed text from a script or a
// command. The pointer refers into this action.
const std::string* Action::text() const noexcept { return std::get_if<std::string>(&payload_); }
const std::vector<WorkflowStep>* Action::steps() const noexcept {
  return std::get_if<std::vector<WorkflowStep>>(&payload_);
}
const ApplicationTarget* Action::target() const noexcept {
  return std::get_if<ApplicationTarget>(&payload_);
}

}  // namespace quillfen::core::binding

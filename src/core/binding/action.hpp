// Bindable actions: what a control, a keyboard shortcut or an Actions Ring
// slot does when it fires. The kind numbers travel over IPC and into the
// configuration, so the order below is fixed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/binding/shortcut.hpp"
#include "core/toml/toml.hpp"

namespace quillfen::core::binding {

enum class ActionKind : std::uint8_t {
  None = 0,
  LeftClick = 1,
  RightClick = 2,
  MiddleClick = 3,
  MouseBack = 4,
  MouseForward = 5,
  Copy = 6,
  Paste = 7,
  Cut = 8,
  Undo = 9,
  Redo = 10,
  SelectAll = 11,
  Find = 12,
  Save = 13,
  BrowserBack = 14,
  BrowserForward = 15,
  NewTab = 16,
  CloseTab = 17,
  ReopenTab = 18,
  NextTab = 19,
  PrevTab = 20,
  ReloadPage = 21,
  MissionControl = 22,
  AppExpose = 23,
  PreviousDesktop = 24,
  NextDesktop = 25,
  ShowDesktop = 26,
  LaunchpadShow = 27,
  LockScreen = 28,
  Screenshot = 29,
  CaptureRegion = 30,
  PlayPause = 31,
  NextTrack = 32,
  PrevTrack = 33,
  VolumeUp = 34,
  VolumeDown = 35,
  MuteVolume = 36,
  CycleDpiPresets = 37,
  SetDpiPreset = 38,
  ToggleSmartShift = 39,
  ScrollUp = 40,
  ScrollDown = 41,
  HorizontalScrollLeft = 42,
  HorizontalScrollRight = 43,
  CustomShortcut = 44,
  Sleep = 45,
  TypeText = 46,
  RunAppleScript = 47,
  RunShellCommand = 48,
  Workflow = 49,
  ShowActionsRing = 50,
  OpenApplication = 51,
  HoldShortcut = 52,
};

inline constexpr std::size_t action_kind_count = 53;

// Configuration names, indexed by kind number.
inline constexpr std::array<std::string_view, action_kind_count> action_kind_names{
    "None",           "LeftClick",       "RightClick",      "MiddleClick",
    "MouseBack",      "MouseForward",    "Copy",            "Paste",
    "Cut",            "Undo",            "Redo",            "SelectAll",
    "Find",           "Save",            "BrowserBack",     "BrowserForward",
    "NewTab",         "CloseTab",        "ReopenTab",       "NextTab",
    "PrevTab",        "ReloadPage",      "MissionControl",  "AppExpose",
    "PreviousDesktop", "NextDesktop",    "ShowDesktop",     "LaunchpadShow",
    "LockScreen",     "Screenshot",      "CaptureRegion",   "PlayPause",
    "NextTrack",      "PrevTrack",       "VolumeUp",        "VolumeDown",
    "MuteVolume",     "CycleDpiPresets", "SetDpiPreset",    "ToggleSmartShift",
    "ScrollUp",       "ScrollDown",      "HorizontalScrollLeft", "HorizontalScrollRight",
    "CustomShortcut", "Sleep",           "TypeText",        "RunAppleScript",
    "RunShellCommand", "Workflow",       "ShowActionsRing", "OpenApplication",
    "HoldShortcut",
};

static_assert(static_cast<std::size_t>(ActionKind::HoldShortcut) + 1 == action_kind_count);
static_assert(action_kind_names[static_cast<std::size_t>(ActionKind::SetDpiPreset)] == "SetDpiPreset");
static_assert(action_kind_names[static_cast<std::size_t>(ActionKind::CustomShortcut)] == "CustomShortcut");
static_assert(action_kind_names[static_cast<std::size_t>(ActionKind::TypeText)] == "TypeText");
static_assert(action_kind_names[static_cast<std::size_t>(ActionKind::Workflow)] == "Workflow");
static_assert(action_kind_names[static_cast<std::size_t>(ActionKind::HoldShortcut)] == "HoldShortcut");

constexpr std::string_view name(ActionKind kind) noexcept {
  return action_kind_names[static_cast<std::size_t>(kind)];
}

// Exact, case-sensitive lookup of a configuration name.
std::optional<ActionKind> parse_action_kind(std::string_view name) noexcept;

// The eight kinds that carry a payload.
constexpr bool has_payload(ActionKind kind) noexcept {
  switch (kind) {
    case ActionKind::SetDpiPreset:
    case ActionKind::CustomShortcut:
    case ActionKind::HoldShortcut:
    case ActionKind::TypeText:
    case ActionKind::RunAppleScript:
    case ActionKind::RunShellCommand:
    case ActionKind::Workflow:
    case ActionKind::OpenApplication:
      return true;
    default:
      return false;
  }
}

// What `OpenApplication` opens, as written in the configuration.
struct ApplicationTargetWire {
  std::string path;
  std::string display_name;  // empty when the file omits it
  friend bool operator==(const ApplicationTargetWire&, const ApplicationTargetWire&) = default;
};

enum class ApplicationTargetError : std::uint8_t { EmptyPath = 0 };

// "application path must not be empty".
std::string_view to_string(ApplicationTargetError error) noexcept;

// A normalised target: both texts non-empty and trimmed.
class ApplicationTarget {
 public:
  static std::expected<ApplicationTarget, ApplicationTargetError> from_wire(ApplicationTargetWire wire);

  const std::string& path() const noexcept { return path_; }
  const std::string& display_name() const noexcept { return display_name_; }

  friend bool operator==(const ApplicationTarget&, const ApplicationTarget&) = default;

 private:
  ApplicationTarget(std::string path, std::string display_name)
      : path_(std::move(path)), display_name_(std::move(display_name)) {}
  std::string path_;
  std::string display_name_;
};

// One step of a workflow; the variant index is the step's number.
namespace workflow {
struct TypeText {
  std::string text;
  friend bool operator==(const TypeText&, const TypeText&) = default;
};
struct PressKey {
  KeyChord chord;
  friend bool operator==(const PressKey&, const PressKey&) = default;
};
struct Delay {
  std::uint64_t millis = 0;
  friend bool operator==(const Delay&, const Delay&) = default;
};
struct RunAppleScript {
  std::string script;
  friend bool operator==(const RunAppleScript&, const RunAppleScript&) = default;
};
struct RunShellCommand {
  std::string command;
  friend bool operator==(const RunShellCommand&, const RunShellCommand&) = default;
};
}  // namespace workflow

using WorkflowStep = std::variant<workflow::TypeText, workflow::PressKey, workflow::Delay,
                                  workflow::RunAppleScript, workflow::RunShellCommand>;

enum class WorkflowStepKind : std::uint8_t {
  TypeText = 0,
  PressKey = 1,
  Delay = 2,
  RunAppleScript = 3,
  RunShellCommand = 4,
};
inline constexpr std::size_t workflow_step_kind_count = 5;
inline constexpr std::array<std::string_view, workflow_step_kind_count> workflow_step_names{
    "TypeText", "PressKey", "Delay", "RunAppleScript", "RunShellCommand"};
static_assert(std::variant_size_v<WorkflowStep> == workflow_step_kind_count);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(WorkflowStepKind::Delay), WorkflowStep>,
                             workflow::Delay>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(WorkflowStepKind::RunShellCommand),
                                                        WorkflowStep>,
                             workflow::RunShellCommand>);

constexpr WorkflowStepKind kind_of(const WorkflowStep& step) noexcept {
  return static_cast<WorkflowStepKind>(step.index());
}
constexpr std::string_view name(WorkflowStepKind kind) noexcept {
  return workflow_step_names[static_cast<std::size_t>(kind)];
}

// The request the input injector executes. It borrows the texts and steps of
// the action it was made from: use it within one synchronous call and never
// store or queue it.
enum class InjectedKind : std::uint8_t {
  Script = 0,
  ShellCommand = 1,
  WorkflowSteps = 2,
  Nothing = 3,
  MouseButton = 4,
  NamedShortcut = 5,
  Shortcut = 6,
  HeldShortcut = 7,
  ScrollStep = 8,
  Media = 9,
  System = 10,
  // 11 is never produced from an action.
  Text = 12,
  NotInjected = 13,
};

namespace injected {

enum class MouseButtonIndex : std::uint8_t { Left = 0, Right = 1, Middle = 2, Back = 3, Forward = 4 };

enum class MediaFunction : std::uint8_t {
  PlayPause = 0,
  NextTrack = 1,
  PrevTrack = 2,
  VolumeUp = 3,
  VolumeDown = 4,
  MuteVolume = 5,
};

enum class SystemFunction : std::uint8_t {
  MissionControl = 0,
  AppExpose = 1,
  PreviousDesktop = 2,
  NextDesktop = 3,
  ShowDesktop = 4,
  LaunchpadShow = 5,
  LockScreen = 6,
  Screenshot = 7,
  CaptureRegion = 8,
  Sleep = 9,
};

struct Script {
  static constexpr InjectedKind kind = InjectedKind::Script;
  std::string_view source;
};
struct ShellCommand {
  static constexpr InjectedKind kind = InjectedKind::ShellCommand;
  std::string_view command;
};
struct WorkflowSteps {
  static constexpr InjectedKind kind = InjectedKind::WorkflowSteps;
  std::span<const WorkflowStep> steps;
};
struct Nothing {
  static constexpr InjectedKind kind = InjectedKind::Nothing;
};
struct MouseButton {
  static constexpr InjectedKind kind = InjectedKind::MouseButton;
  MouseButtonIndex button;
};
// Index 0..15 into the named-shortcut table (Copy .. ReloadPage).
struct NamedShortcut {
  static constexpr InjectedKind kind = InjectedKind::NamedShortcut;
  std::uint8_t index;
};
struct Shortcut {
  static constexpr InjectedKind kind = InjectedKind::Shortcut;
  KeyChord chord;
};
struct HeldShortcut {
  static constexpr InjectedKind kind = InjectedKind::HeldShortcut;
  KeyChord chord;
};
// +1 right / -1 left; +1 up / -1 down.
struct ScrollStep {
  static constexpr InjectedKind kind = InjectedKind::ScrollStep;
  std::int8_t horizontal;
  std::int8_t vertical;
};
struct Media {
  static constexpr InjectedKind kind = InjectedKind::Media;
  MediaFunction function;
};
struct System {
  static constexpr InjectedKind kind = InjectedKind::System;
  SystemFunction function;
};
struct Text {
  static constexpr InjectedKind kind = InjectedKind::Text;
  std::string_view text;
};
// Carried out by the agent itself (DPI, SmartShift, the ring, opening apps).
struct NotInjected {
  static constexpr InjectedKind kind = InjectedKind::NotInjected;
};

}  // namespace injected

struct InjectedAction {
  using Variant = std::variant<injected::Script, injected::ShellCommand, injected::WorkflowSteps,
                               injected::Nothing, injected::MouseButton, injected::NamedShortcut,
                               injected::Shortcut, injected::HeldShortcut, injected::ScrollStep,
                               injected::Media, injected::System, injected::Text, injected::NotInjected>;
  Variant value;

  InjectedKind kind() const noexcept {
    return std::visit([](const auto& v) { return std::remove_cvref_t<decltype(v)>::kind; }, value);
  }
};

class Action {
 public:
  using Payload = std::variant<std::monostate, std::uint8_t, KeyChord, std::string,
                               std::vector<WorkflowStep>, ApplicationTarget>;

  // `None`.
  Action() noexcept = default;
  // A kind without payload. Giving a payload kind here is a programming
  // error and aborts.
  Action(ActionKind kind);  // NOLINT(google-explicit-constructor)

  static Action set_dpi_preset(std::uint8_t index);
  static Action custom_shortcut(KeyChord chord);
  static Action hold_shortcut(KeyChord chord);
  static Action type_text(std::string text);
  static Action run_apple_script(std::string script);
  static Action run_shell_command(std::string command);
  static Action workflow(std::vector<WorkflowStep> steps);
  static Action open_application(ApplicationTarget target);

  ActionKind kind() const noexcept { return kind_; }
  std::uint8_t number() const noexcept { return static_cast<std::uint8_t>(kind_); }
  const Payload& payload() const noexcept { return payload_; }

  // Typed payload access; none/nullptr when the kind carries another payload.
  std::optional<std::uint8_t> dpi_preset() const noexcept;
  const KeyChord* chord() const noexcept;        // CustomShortcut, HoldShortcut
  const std::string* text() const noexcept;      // TypeText, RunAppleScript, RunShellCommand
  const std::vector<WorkflowStep>* steps() const noexcept;  // Workflow
  const ApplicationTarget* target() const noexcept;         // OpenApplication

  // The injection request; it borrows from this action, so a temporary
  // action cannot give one.
  InjectedAction injection() const& noexcept;
  InjectedAction injection() const&& = delete;

  // The English display label. For `TypeText` it holds the whole text: show
  // it to the user, never log it.
  std::string label() const;
  // The label as log events write it: `TypeText` reads "Type (N characters)".
  std::string log_label() const;

  // Reads one action from a configuration value: a kind name, or a table
  // with one entry, kind name to payload.
  static std::expected<Action, toml::Error> deserialize(const toml::Value& v);

  friend bool operator==(const Action&, const Action&) = default;

 private:
  Action(ActionKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  ActionKind kind_ = ActionKind::None;
  Payload payload_;
};

// The label of a chord, e.g. "Ctrl+Shift+K".
std::string chord_label(std::uint8_t modifiers, std::uint8_t usage);

}  // namespace quillfen::core::binding

// `{}` of an action writes its log-safe label.
template <>
struct fmt::formatter<quillfen::core::binding::Action> : fmt::formatter<std::string_view> {
  auto format(const quillfen::core::binding::Action& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.log_label(), ctx);
  }
};

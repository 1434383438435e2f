// Reading actions and their payloads from configuration values.
#include <array>

#include "core/binding/action.hpp"

namespace quillfen::core::binding {

namespace {

using toml::Error;
using toml::Value;

// The index equals the kind number, which lets deserialize cast the chosen index straight to
// ActionKind. Shapes come from has_payload, the same test deserialize uses to decide whether to
// read a payload: entry 0 is None as Unit, entry 38 is SetDpiPreset as Newtype.
constexpr std::array<toml::Variant, action_kind_count> action_variants = [] {
  std::array<toml::Variant, action_kind_count> out{};
  for (std::size_t i = 0; i < action_kind_count; ++i) {
    out[i] = {action_kind_names[i],
              has_payload(static_cast<ActionKind>(i)) ? toml::Shape::Newtype : toml::Shape::Unit};
  }
  return out;
}();

// The order must follow WorkflowStepKind, because read_step casts the chosen index to it; swapping
// two rows would read one step as another. Delay is a Struct because its payload is a record with
// a named field.
constexpr std::array<toml::Variant, workflow_step_kind_count> step_variants{{
    {"TypeText", toml::Shape::Newtype},
    {"PressKey", toml::Shape::Newtype},
    {"Delay", toml::Shape::Struct},
    {"RunAppleScript", toml::Shape::Newtype},
    {"RunShellCommand", toml::Shape::Newtype},
}};

std::expected<KeyChord, Error> read_chord(const Value& v) {
  auto text = toml::read_string(v);
  if (!text) return std::unexpected(std::move(text.error()));
  auto chord = parse_key_chord(*text);
  // Text that doesn't parse as a chord is reported as an error made from v, the value it was read
  // from.
  if (!chord) return std::unexpected(v.custom(to_string(chord.error())));
  return *chord;
}

std::expected<std::uint64_t, Error> read_delay(const Value& v) {
  static constexpr toml::Field fields[] = {{"millis", toml::Need::Required}};
  static constexpr toml::Record record{"struct variant WorkflowStep::Delay", fields};
  std::uint64_t millis = 0;
  auto done = toml::read_record(v, record, [&](std::size_t, const Value& fv) {
    return toml::assign(millis, toml::read_integer<std::uint64_t>(fv));
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return millis;
}

std::expected<WorkflowStep, Error> read_step(const Value& v) {
  auto chosen = toml::read_variant(v, step_variants);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  // No step is Unit-shaped, so the payload is read for whichever one was chosen.
  const Value& payload = *chosen->payload;
  // Shared by the three steps that hold one string. The tag argument lets S be deduced, as a
  // lambda's template argument can't be given in ordinary call syntax.
  auto text_step = [&]<class S>(std::in_place_type_t<S>) -> std::expected<WorkflowStep, Error> {
    auto text = toml::read_string(payload);
    if (!text) return std::unexpected(std::move(text.error()));
    return WorkflowStep(S{std::move(*text)});
  };
  switch (static_cast<WorkflowStepKind>(chosen->index)) {
    case WorkflowStepKind::TypeText: return text_step(std::in_place_type<workflow::TypeText>);
    case WorkflowStepKind::RunAppleScript: return text_step(std::in_place_type<workflow::RunAppleScript>);
    case WorkflowStepKind::RunShellCommand: return text_step(std::in_place_type<workflow::RunShellCommand>);
    case WorkflowStepKind::PressKey: {
      auto chord = read_chord(payload);
      if (!chord) return std::unexpected(std::move(chord.error()));
      return WorkflowStep(workflow::PressKey{*chord});
    }
    case WorkflowStepKind::Delay: {
      auto millis = read_delay(payload);
      if (!millis) return std::unexpected(std::move(millis.error()));
      return WorkflowStep(workflow::Delay{*millis});
    }
  }
  return std::unexpected(v.custom("unreachable workflow step"));
}

std::expected<ApplicationTargetWire, Error> read_target_wire(const Value& v) {
  static constexpr toml::Field fields[] = {{"path", toml::Need::Required},
                                           {"display_name", toml::Need::Optional}};
  static constexpr toml::Record record{"struct ApplicationTargetWire", fields};
  // display_name stays empty when the table omits it, which from_wire takes as the cue to derive
  // one from the path.
  ApplicationTargetWire wire;
  auto done = toml::read_record(v, record, [&](std::size_t field, const Value& fv) -> std::expected<void, Error> {
    switch (field) {
      // Case labels need constants, so field_index looks the name up at compile time, and
      // reordering the fields table doesn't break the match.
      case toml::field_index(fields, "path"): return toml::assign(wire.path, toml::read_string(fv));
      case toml::field_index(fields, "display_name"): return toml::assign(wire.display_name, toml::read_string(fv));
    }
    return toml::unread_field(fv);
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return wire;
}

}  // namespace

std::expected<Action, Error> Action::deserialize(const Value& v) {
  auto chosen = toml::read_variant(v, action_variants);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  const auto kind = static_cast<ActionKind>(chosen->index);
  // Payload-free kinds leave here, before the payload is dereferenced; the same test keeps the
  // one-argument constructor from aborting.
  if (!has_payload(kind)) return Action(kind);
  const Value& payload = *chosen->payload;
  switch (kind) {
    case ActionKind::SetDpiPreset: {
      auto index = toml::read_integer<std::uint8_t>(payload);
      if (!index) return std::unexpected(std::move(index.error()));
      return set_dpi_preset(*index);
    }
    case ActionKind::CustomShortcut:
    case ActionKind::HoldShortcut: {
      auto chord = read_chord(payload);
      if (!chord) return std::unexpected(std::move(chord.error()));
      // Both chord kinds share this path, so the private constructor takes the kind as chosen; a
      // factory would fix it to one of them.
      return Action(kind, *chord);
    }
    case ActionKind::TypeText:
    case ActionKind::RunAppleScript:
    case ActionKind::RunShellCommand: {
      auto text = toml::read_string(payload);
      if (!text) return std::unexpected(std::move(text.error()));
      return Action(kind, std::move(*text));
    }
    case ActionKind::Workflow: {
      std::vector<WorkflowStep> steps;
      // When read_seq reports failure, the steps gathered so far are dropped, so the caller gets
      // the error rather than a partial workflow.
      auto done = toml::read_seq(payload, [&](const Value& element) -> std::expected<void, Error> {
        auto step = read_step(element);
        if (!step) return std::unexpected(std::move(step.error()));
        steps.push_back(std::move(*step));
        return {};
      });
      if (!done) return std::unexpected(std::move(done.error()));
      return workflow(std::move(steps));
    }
    case ActionKind::OpenApplication: {
      auto wire = read_target_wire(payload);
      if (!wire) return std::unexpected(std::move(wire.error()));
      auto target = ApplicationTarget::from_wire(std::move(*wire));
      // from_wire reports a plain enum value, so it is turned into a configuration error on the
      // payload table here; a path made of spaces ends up on this line.
      if (!target) return std::unexpected(payload.custom(std::string(to_string(target.error()))));
      return open_application(std::move(*target));
    }
    default: break;
  }
  return std::unexpected(v.custom("unreachable action kind"));
}

}  // namespace quillfen::core::binding

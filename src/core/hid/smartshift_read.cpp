/*
 * Reads a SmartShift setting from a parsed TOML value. The record reader hands each field to a
 * callback, which picks the matching field reader and stores the result in one output object; an
 * error ends the read. Buffered values take two paths of their own, one for a mode written as a
 * table and one for arrays that are too long.
 */
#include "core/hid/smartshift.hpp"

#include <iterator>
#include <vector>

#include <fmt/format.h>

namespace quillfen::core::hid::smartshift {

namespace {

// Positions matter: mode_at turns index 0 into Free and anything else into Ratchet, so reordering
// or extending this list means changing mode_at too.
constexpr std::string_view kModeNames[] = {"free", "ratchet"};

SmartShiftMode mode_at(std::size_t index) { return index == 0 ? SmartShiftMode::Free : SmartShiftMode::Ratchet; }

std::string_view kind_word(toml::Kind kind) {
  switch (kind) {
    case toml::Kind::String: return "string";
    case toml::Kind::Integer: return "integer";
    case toml::Kind::Float: return "float";
    case toml::Kind::Boolean: return "boolean";
    case toml::Kind::Datetime: return "datetime";
    case toml::Kind::Array: return "array";
    case toml::Kind::Table: return "table";
  }
  return "value";
}

// The one-entry table form of the mode ({ ratchet = {} }). Buffered content
// must take it as the document does, which the generic enum reader refuses.
std::expected<SmartShiftMode, toml::Error> read_mode_table(const toml::Value& v) {
  const std::vector<toml::Entry> entries = v.entries();
  if (entries.empty()) return std::unexpected(v.custom("wanted exactly 1 element, found 0 elements"));
  if (entries.size() > 1) return std::unexpected(v.custom("wanted exactly 1 element, more than 1 element"));
  auto index = entries.front().key_variant(kModeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  const toml::Value payload = entries.front().value();
  // The payload carries no data, so only an empty table or an empty array passes: { ratchet = {} }
  // and { ratchet = [] } both give Ratchet, while { ratchet = 1 } fails with "expected table,
  // found integer".
  switch (payload.kind()) {
    case toml::Kind::Table:
      if (!payload.entries().empty()) return std::unexpected(payload.custom("expected empty table"));
      break;
    case toml::Kind::Array:
      if (payload.size() != 0) return std::unexpected(payload.custom("expected empty array"));
      break;
    default:
      return std::unexpected(payload.custom(fmt::format("expected table, found {}", kind_word(payload.kind()))));
  }
  return mode_at(*index);
}

std::expected<SmartShiftMode, toml::Error> read_mode(const toml::Value& v) {
  // Only a buffered table takes the special reader; a table that is not buffered still goes to
  // read_unit_variant with the other forms.
  if (v.buffered() && v.kind() == toml::Kind::Table) return read_mode_table(v);
  auto index = toml::read_unit_variant(v, kModeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return mode_at(*index);
}

std::expected<AutoDisengage, toml::Error> read_auto_disengage(const toml::Value& v) {
  auto raw = toml::read_integer<std::uint8_t>(v);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto value = auto_disengage_from_config(*raw);
  // The range check returns plain text, so it is wrapped through v to become a TOML error tied to
  // this value.
  if (!value) return std::unexpected(v.custom(std::move(value.error())));
  return *value;
}

// Two layers: the outer one reports a failed read, the inner one is empty for a valid 0. A 0 is
// therefore a success without a torque.
std::expected<std::optional<TunableTorque>, toml::Error> read_torque(const toml::Value& v) {
  auto raw = toml::read_integer<std::uint8_t>(v);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return tunable_torque_from_config(*raw);
}

}  // namespace

std::expected<SmartShift, toml::Error> read_smartshift(const toml::Value& v) {
  // The order is part of the array form, because the loop below passes an element's position as
  // the field index: mode, then auto_disengage, then tunable_torque.
  static constexpr toml::Field kFields[] = {
      {"mode", toml::Need::Required},
      {"auto_disengage", toml::Need::Required},
      {"tunable_torque", toml::Need::Required},
  };
  static constexpr toml::Record kRecord{"struct SmartShift", kFields};
  SmartShift out;
  auto on_field = [&](std::size_t field, const toml::Value& fv) -> std::expected<void, toml::Error> {
    switch (field) {
      case toml::field_index(kFields, "mode"): return toml::assign(out.mode, read_mode(fv));
      case toml::field_index(kFields, "auto_disengage"):
        return toml::assign(out.auto_disengage, read_auto_disengage(fv));
      case toml::field_index(kFields, "tunable_torque"): return toml::assign(out.tunable_torque, read_torque(fv));
    }
    return toml::unread_field(fv);
  };
  // Elements after the third are ignored in buffered content too.
  if (v.buffered() && v.kind() == toml::Kind::Array && v.size() > std::size(kFields)) {
    // For ["free", 30, 50, 9] this reads the first three elements and never looks at the 9. Arrays
    // of three or fewer go to read_record instead.
    for (std::size_t i = 0; i < std::size(kFields); ++i) {
      if (auto r = on_field(i, v.element(i)); !r) return std::unexpected(std::move(r.error()));
    }
    return out;
  }
  auto done = toml::read_record(v, kRecord, on_field);
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quillfen::core::hid::smartshift

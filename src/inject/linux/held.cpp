/*
 * Counts the holders of each key unit in one shared map and sends an edge only when a unit gains
 * its first holder or loses its last. An update splits both chords into units, changes the counts,
 * compares them with a copy taken before, and emits releases and then presses, all under one lock.
 */
#include "inject/linux/held.hpp"

#include <map>
#include <mutex>

#include "inject/linux/device.hpp"
#include "log/log.hpp"

namespace quillfen::inject::linux {

namespace {

using HeldMap = std::map<KeyUnit, std::uint64_t>;

struct HeldKeys {
  std::mutex mutex;  // taken before the device's write lock, never after
  HeldMap counts;    // an entry exists while its count is at least 1
};

HeldKeys& held_keys() {
  static HeldKeys* held = new HeldKeys;  // leaked: no destructor races a late update
  return *held;
}

std::optional<std::uint16_t> unit_key(const KeyUnit& unit) noexcept {
  switch (unit.kind) {
    case KeyUnit::Kind::Meta: return KEY_LEFTMETA;
    case KeyUnit::Kind::Ctrl: return KEY_LEFTCTRL;
    case KeyUnit::Kind::Shift: return KEY_LEFTSHIFT;
    case KeyUnit::Kind::Alt: return KEY_LEFTALT;
    case KeyUnit::Kind::Key: return usage_to_key(unit.usage);
  }
  return std::nullopt;
}

void emit_unit_edges(const std::vector<KeyUnit>& units, KeyEdge edge) {
  std::vector<std::uint16_t> keys;
  for (const auto& unit : units) {
    if (auto key = unit_key(unit)) {
      keys.push_back(*key);
    } else {
      QF_WARN(log_target, "held shortcut usage has no Linux mapping — edge ignored", {{"usage", unit.usage}});
    }
  }
  // With every unit unmapped there is nothing to send, and key_batch would still produce a lone
  // report.
  if (!keys.empty()) emit_events(key_batch(keys, edge));
}

}  // namespace

std::vector<KeyUnit> chord_units(const core::binding::KeyChord& chord) {
  namespace bit = core::binding::shortcut::modifier;
  std::vector<KeyUnit> units;
  // Command and Control become one Ctrl unit, so a chord with both bits counts as one holder.
  if (chord.modifiers & (bit::Command | bit::Control)) units.push_back(KeyUnit::of(KeyUnit::Kind::Ctrl));
  if (chord.modifiers & bit::Shift) units.push_back(KeyUnit::of(KeyUnit::Kind::Shift));
  if (chord.modifiers & bit::Alt) units.push_back(KeyUnit::of(KeyUnit::Kind::Alt));
  if (chord.modifiers & bit::Super) units.push_back(KeyUnit::of(KeyUnit::Kind::Meta));
  units.push_back(KeyUnit::key(chord.usage));
  return units;
}

void update_held_shortcut(std::optional<core::binding::KeyChord> previous,
                          std::optional<core::binding::KeyChord> next) {
  auto& held = held_keys();
  std::lock_guard lock(held.mutex);
  const auto p = previous ? chord_units(*previous) : std::vector<KeyUnit>{};
  const auto n = next ? chord_units(*next) : std::vector<KeyUnit>{};
  // Compared with the final counts, so a unit in both chords makes no edge: with one holder moving
  // from Ctrl+C to Ctrl+V, Ctrl goes 1, 0, 1 and stays down while C is released and V pressed.
  const HeldMap before = held.counts;

  for (const auto& unit : p) {
    auto it = held.counts.find(unit);
    // A unit nobody holds is skipped, so a stray release cannot take a count below zero.
    if (it == held.counts.end()) continue;
    // Erased with its last holder, since the comparisons below test for presence, not for a count.
    if (it->second == 1) {
      held.counts.erase(it);
    } else {
      --it->second;
    }
  }
  for (const auto& unit : n) ++held.counts[unit];

  std::vector<KeyUnit> released;
  for (const auto& unit : p) {
    if (before.contains(unit) && !held.counts.contains(unit)) released.push_back(unit);
  }
  std::vector<KeyUnit> pressed;
  for (const auto& unit : n) {
    if (!before.contains(unit) && held.counts.contains(unit)) pressed.push_back(unit);
  }
  // Both edges under the lock, so concurrent updates reach the device whole
  // and in the order they took it.
  if (!released.empty()) emit_unit_edges(released, KeyEdge::Release);
  if (!pressed.empty()) emit_unit_edges(pressed, KeyEdge::Press);
}

}  // namespace quillfen::inject::linux

#include "core/hid/smartshift.hpp"

namespace quillfen::core::hid::smartshift {

namespace {

constexpr std::string_view kModeNames[] = {"free", "ratchet"};

std::expected<SmartShiftMode, toml::Error> read_mode(const toml::Value& v) {
  auto index = toml::read_unit_variant(v, kModeNames);
  if (!index) return std::unexpected(std::move(index.error()));
  return *index == 0 ? SmartShiftMode::Free : SmartShiftMode::Ratchet;
}

std::expected<AutoDisengage, toml::Error> read_auto_disengage(const toml::Value& v) {
  auto raw = toml::read_integer<std::uint8_t>(v);
  if (!raw) return std::unexpected(std::move(raw.error()));
  auto value = auto_disengage_from_config(*raw);
  if (!value) return std::unexpected(v.custom(std::move(value.error())));
  return *value;
}

std::expected<std::optional<TunableTorque>, toml::Error> read_torque(const toml::Value& v) {
  auto raw = toml::read_integer<std::uint8_t>(v);
  if (!raw) return std::unexpected(std::move(raw.error()));
  return tunable_torque_from_config(*raw);
}

}  // namespace

std::expected<SmartShift, toml::Error> read_smartshift(const toml::Value& v) {
  static constexpr toml::Field kFields[] = {
      {"mode", toml::Need::Required},
      {"auto_disengage", toml::Need::Required},
      {"tunable_torque", toml::Need::Required},
  };
  static constexpr toml::Record kRecord{"struct SmartShift", kFields};
  SmartShift out;
  auto done = toml::read_record(v, kRecord,
                                [&](std::size_t field, const toml::Value& fv) -> std::expected<void, toml::Error> {
                                  switch (field) {
                                    case 0: return toml::assign(out.mode, read_mode(fv));
                                    case 1: return toml::assign(out.auto_disengage, read_auto_disengage(fv));
                                    default: return toml::assign(out.tunable_torque, read_torque(fv));
                                  }
                                });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quillfen::core::hid::smartshift

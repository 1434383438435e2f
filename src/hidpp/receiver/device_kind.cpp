/*
 * Translates between receiver wire codes and device kinds by scanning one table, with a pointer to
 * member choosing the column to compare.
 */
#include "hidpp/receiver/device_kind.hpp"

namespace quillfen::hidpp::receiver::device_kind {

namespace {

constexpr std::uint8_t kLastDeviceType = 19;

const Row* row_of(std::optional<std::uint8_t> Row::*column, std::uint8_t code) noexcept {
  // An empty cell equals no code, so the tablet row cannot match by accident.
  for (const auto& row : kRows)
    if (row.*column == code) return &row;
  return nullptr;
}

std::uint8_t code_of(std::optional<std::uint8_t> Row::*column, std::uint8_t nibble) noexcept {
  // Only the low four bits count: 0x42 becomes 2 and is kept, while 0x0A has no Unifying row and
  // gives 0.
  nibble &= 0x0F;
  return row_of(column, nibble) ? nibble : 0;
}

DeviceKind kind_of(std::optional<std::uint8_t> Row::*column, std::uint8_t code) noexcept {
  const Row* row = row_of(column, code);
  return row ? row->kind : DeviceKind::Unknown;
}

}  // namespace

std::uint8_t unifying_code(std::uint8_t nibble) noexcept { return code_of(&Row::unifying, nibble); }
std::uint8_t bolt_code(std::uint8_t nibble) noexcept { return code_of(&Row::bolt, nibble); }

DeviceKind from_unifying(std::uint8_t code) noexcept { return kind_of(&Row::unifying, code); }
DeviceKind from_bolt(std::uint8_t code) noexcept { return kind_of(&Row::bolt, code); }

std::optional<DeviceKind> from_device_type(std::uint8_t type) noexcept {
  // Type 7 has no row and gives Unknown; type 20 gives no value.
  if (type > kLastDeviceType) return std::nullopt;
  return kind_of(&Row::device_type, type);
}

}  // namespace quillfen::hidpp::receiver::device_kind

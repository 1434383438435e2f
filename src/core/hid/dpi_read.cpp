/*
 * Reads DPI settings from TOML values; the single-value reader and the list reader both go through
 * read_dpi, so they accept the same numbers.
 */
#include "core/hid/dpi.hpp"

namespace quillfen::core::hid::dpi {

namespace {

std::expected<std::uint16_t, toml::Error> read_dpi(const toml::Value& v) {
  auto wide = toml::read_integer<std::uint32_t>(v);
  if (!wide) return std::unexpected(std::move(wide.error()));
  auto dpi = dpi_from_u32(*wide);
  // 70000 passes the u32 read but not the 16-bit check; v.custom turns that plain message into a
  // toml::Error.
  if (!dpi) return std::unexpected(v.custom(std::move(dpi.error())));
  return *dpi;
}

}  // namespace

std::expected<std::optional<std::uint16_t>, toml::Error> deserialize_optional_dpi(const toml::Value& v) {
  auto dpi = read_dpi(v);
  if (!dpi) return std::unexpected(std::move(dpi.error()));
  return std::optional<std::uint16_t>(*dpi);
}

std::expected<std::vector<std::uint16_t>, toml::Error> deserialize_dpi_list(const toml::Value& v) {
  std::vector<std::uint16_t> out;
  auto done = toml::read_seq(v, [&](const toml::Value& element) -> std::expected<void, toml::Error> {
    auto dpi = read_dpi(element);
    if (!dpi) return std::unexpected(std::move(dpi.error()));
    out.push_back(*dpi);
    return {};
  });
  // An error reported here drops the values gathered so far, so no partial list gets out.
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quillfen::core::hid::dpi

/*
 * Converts parsed TOML values into config value types, passing failures on through
 * `std::expected`. The list and table readers share one pattern: a callback converts one item and
 * adds it to a local container, which is returned only if the whole walk succeeds, so a caller
 * gets no partial result.
 */
#include "core/config/values.hpp"

namespace quillfen::core::config {

std::expected<ScrollResolution, toml::Error> read_scroll_resolution(const toml::Value& v) {
  auto i = toml::read_unit_variant(v, scroll_resolution_names);
  if (!i) return std::unexpected(std::move(i.error()));
  // The index into `scroll_resolution_names` becomes the enumerator, so both must keep the same
  // order: "high" is index 1 and `High` is 1.
  return static_cast<ScrollResolution>(*i);
}

std::expected<std::vector<std::string>, toml::Error> read_text_list(const toml::Value& v) {
  std::vector<std::string> out;
  auto done = toml::read_seq(v, [&](const toml::Value& e) -> std::expected<void, toml::Error> {
    auto s = toml::read_string(e);
    if (!s) return std::unexpected(std::move(s.error()));
    out.push_back(std::move(*s));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<CameraControls, toml::Error> read_camera_controls_table(const toml::Value& v) {
  CameraControls out;
  auto done = toml::read_map(v, [&](const toml::Entry& e) -> std::expected<void, toml::Error> {
    auto n = toml::read_integer<std::int32_t>(e.value());
    if (!n) return std::unexpected(std::move(n.error()));
    // `emplace` does not overwrite, so a name already in the map would keep its first value.
    out.emplace(std::string(e.key()), *n);
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<CameraProfiles, toml::Error> read_camera_profiles_table(const toml::Value& v) {
  CameraProfiles out;
  auto done = toml::read_map(v, [&](const toml::Entry& e) -> std::expected<void, toml::Error> {
    auto controls = read_camera_controls_table(e.value());
    if (!controls) return std::unexpected(std::move(controls.error()));
    out.emplace(std::string(e.key()), std::move(*controls));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quillfen::core::config

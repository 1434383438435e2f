/*
 * Reads the links of a device entry, from the map inwards: read_links takes each link key and
 * hands its table to read_link_config, which passes the overrides to read_link_overrides. Errors
 * travel back up the same path, so one bad override fails the whole map.
 */
#include "core/config/link.hpp"

namespace quillfen::core::config {

namespace {

constexpr toml::Field kLinkFields[] = {{"capabilities"}, {"overrides"}};
// Unknown keys are ignored explicitly for both records here, so a table holding extra keys still
// loads.
constexpr toml::Record kLinkRecord{"struct LinkConfig", kLinkFields, toml::UnknownFields::Ignore};

// These are the route settings that merge_device_entries can write as overrides when two entries
// disagree. A new one needs a field here, a case in the switch and a merge step there.
constexpr toml::Field kOverrideFields[] = {
    {"dpi"}, {"invert_scroll"}, {"scroll_resolution"}, {"lighting"}, {"smartshift"}};
constexpr toml::Record kOverrideRecord{"struct LinkOverrides", kOverrideFields, toml::UnknownFields::Ignore};

consteval std::size_t link_field(std::string_view key) { return toml::field_index(kLinkFields, key); }
consteval std::size_t override_field(std::string_view key) { return toml::field_index(kOverrideFields, key); }

}  // namespace

std::expected<LinkOverrides, toml::Error> read_link_overrides(const toml::Value& v) {
  LinkOverrides out;
  auto done = toml::read_record(v, kOverrideRecord,
                                [&](std::size_t f, const toml::Value& fv) -> std::expected<void, toml::Error> {
                                  switch (f) {
                                    // A plain 16-bit number here: the DPI reader's own range text is not used.
                                    case override_field("dpi"):
                                      return toml::assign(out.dpi, toml::read_integer<std::uint16_t>(fv));
                                    case override_field("invert_scroll"):
                                      return toml::assign(out.invert_scroll, toml::read_bool(fv));
                                    case override_field("scroll_resolution"):
                                      return toml::assign(out.scroll_resolution, read_scroll_resolution(fv));
                                    case override_field("lighting"):
                                      // Uses the same reader as the device's own lighting, so an
                                      // override obeys the same rules: one leading '#' is allowed
                                      // and brightness stops at 100.
                                      return toml::assign(out.lighting, Lighting::deserialize(fv));
                                    case override_field("smartshift"):
                                      return toml::assign(out.smartshift, hid::smartshift::read_smartshift(fv));
                                  }
                                  return toml::unread_field(fv);
                                });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<LinkConfig, toml::Error> read_link_config(const toml::Value& v) {
  LinkConfig out;
  auto done =
      toml::read_record(v, kLinkRecord, [&](std::size_t f, const toml::Value& fv) -> std::expected<void, toml::Error> {
        switch (f) {
          case link_field("capabilities"): return toml::assign(out.capabilities, read_capabilities(fv));
          // A failure inside the nested table is passed on by assign and ends the reading of this
          // link.
          case link_field("overrides"): return toml::assign(out.overrides, read_link_overrides(fv));
        }
        return toml::unread_field(fv);
      });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<Links, toml::Error> read_links(const toml::Value& v) {
  Links out;
  auto done = toml::read_map(v, [&](const toml::Entry& e) -> std::expected<void, toml::Error> {
    auto link = read_link_config(e.value());
    if (!link) return std::unexpected(std::move(link.error()));
    // The link key is stored as written, without being parsed or checked. resolve_device_key later
    // compares it as exact text, so a link spelled differently won't be found. Emplace would keep
    // the first of two equal keys.
    out.emplace(std::string(e.key()), std::move(*link));
    return {};
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace quillfen::core::config

// Short texts a user or the environment hands the agent: key chords and
// keyboard shortcuts, language identifiers and locale tags, QUILLFEN_LOG
// directives, colours, and DPI values as the configuration reads them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/binding/keyboard_shortcut.hpp"
#include "core/binding/shortcut.hpp"
#include "core/color.hpp"
#include "core/hid/dpi.hpp"
#include "core/locale.hpp"
#include "core/toml/toml.hpp"
#include "log/log.hpp"

namespace core = quillfen::core;

namespace {

// Puts the text after "v = " so that the readers get a parsed TOML value: "800" becomes the
// document "v = 800". Text that is not valid TOML there ends the run early.
void dpi_values(std::string_view text) {
  auto doc = core::toml::Document::parse(std::string("v = ") + std::string(text));
  if (!doc) return;
  const auto v = doc->root().find("v");
  if (!v) return;
  (void)core::hid::dpi::deserialize_optional_dpi(*v);
  (void)core::hid::dpi::deserialize_buffered_dpi(*v);
  (void)core::hid::dpi::deserialize_dpi_presets(*v);
  // Only a list the reader accepted is normalized; it is moved out, so `list` is not to be used
  // afterwards.
  if (auto list = core::hid::dpi::deserialize_dpi_list(*v)) (void)core::hid::dpi::normalize_presets(std::move(*list));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // A refused chord still has its error formatted, so the message code sees odd input too.
  if (auto chord = core::binding::parse_key_chord(text); !chord) (void)core::binding::shortcut::to_string(chord.error());
  (void)core::binding::parse_keyboard_shortcut(text);
  if (const auto id = core::locale::parse_language_identifier(text)) {
    // The two formatted texts are compared, not the input, so an accepted spelling may differ from
    // its formatted form.
    const auto again = core::locale::parse_language_identifier(id->to_string());
    if (!again || again->to_string() != id->to_string()) std::abort();
  }
  (void)core::locale::normalize_locale_tag(text);
  (void)core::locale::match_supported_language(text);
  if (const auto filter = quillfen::log::Filter::parse(text)) {
    (void)filter->allows(quillfen::log::Level::Debug, "quillfen_core");
  }
  // `from_env` takes a C string and `text` has no terminator, hence the copy. It stops at the
  // first NUL, or takes everything when `find` returns npos.
  const std::string env(text.substr(0, text.find('\0')));
  (void)quillfen::log::Filter::from_env(env.c_str());
  if (!core::color::RgbColor::parse_hex(text)) (void)core::color::invalid_color_error(text);
  dpi_values(text);
  return 0;
}

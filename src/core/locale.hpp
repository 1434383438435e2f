// The interface language of the process: the configured language when it is
// supported, else the environment's locale when supported, else English.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::core::locale {

struct SupportedLanguage {
  std::string_view code;
  std::string_view name;  // in the language itself
};

inline constexpr std::array<SupportedLanguage, 24> SUPPORTED_LANGUAGES{{
    {"be", "Беларуская"},
    {"cs", "Čeština"},
    {"da", "Dansk"},
    {"de", "Deutsch"},
    {"en", "English"},
    {"es", "Español"},
    {"fr", "Français"},
    {"it", "Italiano"},
    {"nl", "Nederlands"},
    {"nb", "Norsk"},
    {"pl", "Polski"},
    {"pt-PT", "Português"},
    {"pt-BR", "Português - Brasil"},
    {"fi", "Suomi"},
    {"sv", "Svenska"},
    {"tr", "Türkçe"},
    {"el", "Ελληνικά"},
    {"ru", "Русский"},
    {"uk", "Українська"},
    {"ja", "日本語"},
    {"zh-CN", "简体中文"},
    {"zh-HK", "繁體中文（香港）"},
    {"zh-TW", "正體中文（臺灣）"},
    {"ko", "한국어"},
}};

// A Unicode language identifier: language, optional script, optional region
// and variants, each in canonical case ("zh-Hant-TW").
struct LanguageIdentifier {
  std::string language;
  std::optional<std::string> script;
  std::optional<std::string> region;
  std::vector<std::string> variants;

  std::string to_string() const;
  bool operator==(const LanguageIdentifier&) const = default;
};

// Parses `-`/`_`-separated subtags. Extensions and private use are refused,
// as are duplicate variants.
std::optional<LanguageIdentifier> parse_language_identifier(std::string_view text);

// Chooses the language, publishes it and returns nothing.
void detect_ui_language(const std::optional<std::string>& configured);

// The supported code for a language tag, or none.
std::optional<std::string_view> match_supported_language(std::string_view tag);

// The tag part of a locale value: before the first '.' or '@', with '_'
// turned into '-'.
std::string normalize_locale_tag(std::string_view value);

// The published interface language; "en" until the first detection.
std::string_view current_ui_language() noexcept;

}  // namespace quillfen::core::locale

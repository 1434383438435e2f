/*
 * Follows a language tag from its raw text to the UI language that the process publishes. The
 * parser, the matcher and the locale normaliser are first checked alone with tables, then
 * detect_ui_language is run with a configured value and the environment variables. Detection
 * changes process-wide state, so those runs happen in forked children and send their answer back
 * as text.
 */
#include "core/locale.hpp"

#include <gtest/gtest.h>

#include "child.hpp"

namespace quillfen::core::locale {
namespace {

using testing::in_child;
using testing::put_env;

TEST(LanguageIdentifier, ParseCanonicalCase) {
  struct Case {
    std::string_view in;
    std::optional<std::string> out;
  };
  // Both '-' and '_' separate subtags on input, while output uses '-'. Case is rewritten by
  // position: the language becomes lower case, the script title case and the region upper case, so
  // sr_latn_rs becomes sr-Latn-RS. Empty subtags, repeated variants and extensions make the whole
  // tag fail instead of being dropped.
  const Case cases[] = {
      {"en", "en"},
      {"EN-gb", "en-GB"},
      {"zh-hant-tw", "zh-Hant-TW"},
      {"sr_latn_rs", "sr-Latn-RS"},
      {"es-419", "es-419"},
      {"de-CH-1996", "de-CH-1996"},
      {"sl-rozaj-biske-1994", "sl-1994-biske-rozaj"},  // variants sorted
      {"ast", "ast"},
      {"und", "und"},
      {"C", std::nullopt},
      {"", std::nullopt},
      {"e", std::nullopt},
      {"abcd", std::nullopt},  // four letters is a script, never a language
      {"en-", std::nullopt},
      {"-en", std::nullopt},
      {"en--US", std::nullopt},
      {"en-US-u-ca-gregory", std::nullopt},
      {"en-x-private", std::nullopt},
      {"de-1996-1996", std::nullopt},
      {"de-AT.UTF-8", std::nullopt},
      {"12", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto id = parse_language_identifier(c.in);
    // A failed parse is folded into none, so the table can hold refused and accepted tags side by
    // side.
    EXPECT_EQ(id ? std::optional(id->to_string()) : std::nullopt, c.out) << c.in;
  }
  const auto id = parse_language_identifier("zh-Hant-TW");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->language, "zh");
  EXPECT_EQ(id->script, "Hant");
  EXPECT_EQ(id->region, "TW");
}

TEST(MatchSupportedLanguage, Table) {
  struct Case {
    std::string_view tag;
    std::optional<std::string_view> code;
  };
  // Script and region matter just where a language has several supported forms. For Portuguese, BR
  // selects pt-BR and AO falls to pt-PT. For Chinese, Hant alone gives zh-TW, but Hant with HK
  // gives zh-HK, and MO shares zh-HK.
  const Case cases[] = {
      {"de", "de"},
      {"de-AT", "de"},
      {"en-GB", "en"},
      {"FR_ca", "fr"},
      {"pt", "pt-PT"},
      {"pt-PT", "pt-PT"},
      {"pt_BR", "pt-BR"},
      {"pt-Latn-BR", "pt-BR"},
      {"pt-AO", "pt-PT"},
      {"zh", "zh-CN"},
      {"zh-Hans-HK", "zh-CN"},  // script Hans wins over the region
      {"zh-Hant", "zh-TW"},
      {"zh_MO", "zh-HK"},
      {"zh-HK", "zh-HK"},
      {"zh-TW", "zh-TW"},
      {"zh-Hant-HK", "zh-HK"},
      {"zh-SG", "zh-CN"},
      {"no", "nb"},
      {"nn-NO", "nb"},
      {"nb", "nb"},
      {"ja-JP", "ja"},
      {"uk", "uk"},
      {"xx", std::nullopt},
      {"und", std::nullopt},
      {"und-DE", std::nullopt},
      {"C", std::nullopt},
      {"POSIX", std::nullopt},
      {"", std::nullopt},
      {"de.UTF-8", std::nullopt},  // not normalised here
      {"deu", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(match_supported_language(c.tag), c.code) << c.tag;
}

TEST(NormalizeLocaleTag, Table) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  // The text is cut at the first '.' or '@' and '_' becomes '-'. Nothing is validated and case
  // stays as it was, so Zh_hant becomes Zh-hant and a bare .UTF-8 leaves an empty string.
  const Case cases[] = {
      {"de_AT.UTF-8", "de-AT"},
      {"sr_RS@latin", "sr-RS"},
      {"en_US.UTF-8@euro", "en-US"},
      {"C", "C"},
      {"Zh_hant", "Zh-hant"},
      {".UTF-8", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_locale_tag(c.in), c.out);
}

// None unsets a variable, while an empty string sets it to empty; the two are separate inputs.
struct Env {
  std::optional<std::string> language, lc_all, lc_messages, lang;
};

std::string detect_in_child(const std::optional<std::string>& configured, const Env& env) {
  return in_child([&] {
           put_env("LANGUAGE", env.language);
           put_env("LC_ALL", env.lc_all);
           put_env("LC_MESSAGES", env.lc_messages);
           put_env("LANG", env.lang);
           // Read before detection to record the starting language. A fork copies the parent's
           // state, so the "en" expected here also depends on no detection having run in the test
           // process itself.
           std::string before(current_ui_language());
           detect_ui_language(configured);
           return before + ">" + std::string(current_ui_language());
         })
      .value_or("<child failed>");
}

TEST(DetectUiLanguage, ConfiguredThenEnvironment) {
  const auto none = std::nullopt;
  struct Case {
    std::optional<std::string> configured;
    Env env;
    std::string want;
  };
  // The order is configured value, LANGUAGE, LC_ALL, LC_MESSAGES, LANG. An unsupported configured
  // value falls through, so xx with LANG de_DE gives de. A usable variable instead settles the
  // matter even when it matches nothing: LC_ALL=C with LANG=de_DE gives en, not de. LANGUAGE set
  // to :de is not empty, so its blank first part also ends in en.
  const Case cases[] = {
      {none, {none, none, none, "de_AT.UTF-8"}, "de"},
      {none, {"fr:de", none, none, "it_IT"}, "fr"},
      {none, {"xx:de", none, none, "it_IT"}, "en"},  // only the first part counts
      {none, {":de", none, none, "it_IT"}, "en"},
      {none, {"", "es_ES", none, "it_IT"}, "es"},  // empty LANGUAGE is skipped
      {none, {none, "C", none, "de_DE"}, "en"},
      {none, {none, "POSIX", "fr_FR", "de_DE"}, "en"},
      {none, {none, none, "sv_SE.UTF-8", "de_DE"}, "sv"},
      {none, {"\xff", none, none, "ko_KR"}, "ko"},  // not UTF-8: skipped
      {none, {none, none, none, none}, "en"},
      {"pt", {none, none, none, "de_DE"}, "pt-PT"},
      {"pt_BR", {none, none, none, "de_DE"}, "pt-BR"},
      {"zh-Hant", {}, "zh-TW"},
      {"xx", {none, none, none, "de_DE"}, "de"},
      {"de_DE.UTF-8", {none, none, none, "fi_FI"}, "fi"},  // configured text is not normalised
      {"", {none, none, none, "fi_FI"}, "fi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_in_child(c.configured, c.env), "en>" + c.want)
        << c.configured.value_or("<none>") << " LANG=" << c.env.lang.value_or("<unset>");
  }
}

TEST(DetectUiLanguage, RepublishesOnEachRun) {
  const auto got = in_child([] {
    put_env("LANGUAGE", std::nullopt);
    put_env("LC_ALL", std::nullopt);
    put_env("LC_MESSAGES", std::nullopt);
    put_env("LANG", std::nullopt);
    detect_ui_language(std::string("ru"));
    // Copied out before the second run, so that the later result cannot alter the first.
    std::string out(current_ui_language());
    // With nothing configured and no variable set, detection must publish the default again
    // instead of leaving ru in place.
    detect_ui_language(std::nullopt);
    return out + "," + std::string(current_ui_language());
  });
  EXPECT_EQ(got, "ru,en");
}

}  // namespace
}  // namespace quillfen::core::locale

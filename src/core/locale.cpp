/*
 * Picks the interface language and publishes it for the whole process. A tag is split into checked
 * subtags, mapped to one of the supported codes, and the matching table entry is stored in an
 * atomic pointer that readers load. Detection can run again; readers then see the newer entry.
 */
#include "core/locale.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>

#include "core/text.hpp"

namespace quillfen::core::locale {

namespace {

bool all_of(std::string_view s, bool (*pred)(char)) {
  return std::all_of(s.begin(), s.end(), pred);
}
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

// Four letters are left out because that length is the shape of a script subtag.
bool is_language(std::string_view s) {
  return ((s.size() >= 2 && s.size() <= 3) || (s.size() >= 5 && s.size() <= 8)) && all_of(s, is_alpha);
}
bool is_script(std::string_view s) { return s.size() == 4 && all_of(s, is_alpha); }
bool is_region(std::string_view s) {
  return (s.size() == 2 && all_of(s, is_alpha)) || (s.size() == 3 && all_of(s, is_digit));
}
bool is_variant(std::string_view s) {
  if (!all_of(s, is_alnum)) return false;
  return (s.size() >= 5 && s.size() <= 8) || (s.size() == 4 && is_digit(s[0]));
}

std::string title_case(std::string_view s) {
  std::string out = text::to_ascii_lower(s);
  if (!out.empty()) out[0] = text::ascii_upper(out[0]);
  return out;
}

// The published code. Codes are static texts, so a swap of one pointer is
// the whole publication and no old value needs releasing.
std::atomic<const SupportedLanguage*> g_published{nullptr};

// Returns a pointer into the static table, so it stays valid after being published.
const SupportedLanguage* entry_for(std::string_view code) {
  for (const auto& e : SUPPORTED_LANGUAGES) {
    if (e.code == code) return &e;
  }
  return nullptr;
}

}  // namespace

std::string LanguageIdentifier::to_string() const {
  std::string out = language;
  if (script) out += "-" + *script;
  if (region) out += "-" + *region;
  for (const auto& v : variants) out += "-" + v;
  return out;
}

std::optional<LanguageIdentifier> parse_language_identifier(std::string_view text) {
  std::vector<std::string_view> subtags;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last subtag is pushed as well. Empty pieces
  // are kept, which makes "en-" or "en--US" fail the checks below.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-' || text[i] == '_') {
      subtags.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  std::size_t i = 0;
  if (subtags.empty() || !is_language(subtags[0])) return std::nullopt;
  LanguageIdentifier id;
  id.language = text::to_ascii_lower(subtags[i++]);
  // Script and region are each tried once, in this order, and i moves on only on a match.
  // "zh_hant_tw" becomes zh, Hant, TW; in "en-US-Latn" the script comes too late, is tested as a
  // variant and refuses the whole tag.
  if (i < subtags.size() && is_script(subtags[i])) id.script = title_case(subtags[i++]);
  if (i < subtags.size() && is_region(subtags[i])) id.region = text::to_ascii_upper(subtags[i++]);
  for (; i < subtags.size(); ++i) {
    if (!is_variant(subtags[i])) return std::nullopt;
    std::string v = text::to_ascii_lower(subtags[i]);
    if (std::find(id.variants.begin(), id.variants.end(), v) != id.variants.end()) return std::nullopt;
    id.variants.push_back(std::move(v));
  }
  // Sorting makes equality independent of the written order; duplicates were already refused
  // above.
  std::sort(id.variants.begin(), id.variants.end());
  return id;
}

// The returned view points at static text, either a literal or a table code, so it outlives the
// tag passed in.
std::optional<std::string_view> match_supported_language(std::string_view tag) {
  std::string t(tag);
  std::replace(t.begin(), t.end(), '_', '-');
  auto id = parse_language_identifier(t);
  if (!id) return std::nullopt;
  const std::string& lang = id->language;
  if (lang == "nb" || lang == "nn" || lang == "no") return "nb";
  if (lang == "pt") return id->region == "BR" ? "pt-BR" : "pt-PT";
  if (lang == "zh") {
    // Order decides mixed tags: Hans wins over any region, so "zh-Hans-HK" gives zh-CN, while a
    // region wins over Hant, so "zh-Hant-HK" gives zh-HK. A bare "zh" falls to zh-CN.
    if (id->script == "Hans") return "zh-CN";
    if (id->region == "HK" || id->region == "MO") return "zh-HK";
    if (id->region == "TW") return "zh-TW";
    if (id->script == "Hant") return "zh-TW";
    return "zh-CN";
  }
  if (lang == "und") return std::nullopt;
  // Every remaining supported entry is a bare language: match on it alone.
  for (const auto& e : SUPPORTED_LANGUAGES) {
    // Codes with a region, such as "pt-BR", are skipped here. The region of the input is ignored,
    // so "de-AT" matches "de".
    auto supported = parse_language_identifier(e.code);
    if (supported && !supported->script && !supported->region && supported->variants.empty() &&
        supported->language == lang) {
      return e.code;
    }
  }
  return std::nullopt;
}

std::string normalize_locale_tag(std::string_view value) {
  const std::size_t cut = value.find_first_of(".@");
  std::string out(value.substr(0, cut));
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

void detect_ui_language(const std::optional<std::string>& configured) {
  std::optional<std::string_view> chosen;
  if (configured) chosen = match_supported_language(*configured);
  if (!chosen) {
    std::optional<std::string> candidate;
    // The first variable that is non-empty and valid UTF-8 decides alone. If its language is
    // unsupported, as with "C", later variables are not tried and the result is "en".
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
      const char* raw = std::getenv(name);
      if (raw == nullptr) continue;
      const std::string_view value(raw);
      if (value.empty() || !text::is_utf8(value)) continue;
      // LANGUAGE may hold a colon-separated list; only its first item is used, so "de:fr" gives
      // "de".
      candidate = std::string(std::string_view(name) == "LANGUAGE" ? value.substr(0, value.find(':')) : value);
      break;
    }
    if (candidate) chosen = match_supported_language(normalize_locale_tag(*candidate));
  }
  g_published.store(entry_for(chosen.value_or("en")), std::memory_order_release);
}

std::string_view current_ui_language() noexcept {
  // The acquire load pairs with the release store in detect_ui_language.
  const SupportedLanguage* e = g_published.load(std::memory_order_acquire);
  return e != nullptr ? e->code : std::string_view("en");
}

}  // namespace quillfen::core::locale

/*
 * Walks UTF-8 text one sequence at a time and builds quoting, repair, validation and trimming on
 * that walk. decode_utf8 is the shared step: it yields a code point with its length, or the number
 * of bad bytes to skip, and the loops move on by that amount. append_utf8 goes the other way and
 * also supplies the U+FFFD put in place of bad bytes. The ASCII case helpers and code_points look
 * at single bytes and decode nothing.
 */
#include "core/text.hpp"

#include <fmt/format.h>

namespace quillfen::core::text {

namespace {

constexpr bool is_cont(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

}  // namespace

// `pos` must lie inside `bytes`, as the first byte is read without a check. `bad_len` is written
// only on failure.
std::optional<Decoded> decode_utf8(std::string_view bytes, std::size_t pos,
                                   std::size_t* bad_len) noexcept {
  auto fail = [&](std::size_t n) -> std::optional<Decoded> {
    if (bad_len != nullptr) *bad_len = n;
    return std::nullopt;
  };
  const std::size_t avail = bytes.size() - pos;
  const auto b0 = static_cast<unsigned char>(bytes[pos]);
  if (b0 < 0x80) return Decoded{b0, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  // The allowed range of the second byte narrows for E0, ED, F0 and F4, which
  // rules out overlongs, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  // C0 and C1 could only begin overlong forms, so two-byte leads start at C2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return fail(1);
  }
  // Each continuation byte adds six bits. E2 82 AC starts with cp 0x02, grows to 0x82 and ends as
  // 0x20AC with length 3.
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= avail) return fail(i);
    const auto b = static_cast<unsigned char>(bytes[pos + i]);
    // The failing byte is not counted in the bad length, so the caller looks at it again as a
    // possible start. In E2 82 41 the loop stops at i = 2, two bytes are reported bad and 41 still
    // decodes as "A".
    if (i == 1 ? (b < lo || b > hi) : !is_cont(b)) return fail(i);
    cp = (cp << 6) | (b & 0x3F);
  }
  return Decoded{cp, need + 1};
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values past the Unicode range have no UTF-8 form, so U+FFFD is written for
  // them.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC splits into 0x2, 0x02 and 0x2C, which gives the bytes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t bad = 0;
    auto d = decode_utf8(s, pos, &bad);
    if (!d) {
      append_utf8(out, 0xFFFD);
      pos += bad;
      continue;
    }
    const char32_t cp = d->cp;
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          out.append(s.substr(pos, d->len));
        }
    }
    pos += d->len;
  }
  out.push_back('"');
  return out;
}

std::string debug_quote_option(const std::optional<std::string>& s) {
  return debug_option(s, [](const std::string& text) { return debug_quote(text); });
}

std::optional<std::size_t> utf8_error_offset(std::string_view bytes) noexcept {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    auto d = decode_utf8(bytes, pos);
    if (!d) return pos;
    pos += d->len;
  }
  return std::nullopt;
}

bool is_utf8(std::string_view bytes) noexcept { return !utf8_error_offset(bytes); }

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t bad = 0;
    auto d = decode_utf8(bytes, pos, &bad);
    if (d) {
      out.append(bytes.substr(pos, d->len));
      pos += d->len;
    } else {
      append_utf8(out, 0xFFFD);
      pos += bad;
    }
  }
  return out;
}

std::string lossy_utf8(std::span<const std::uint8_t> bytes) {
  return lossy_utf8(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool is_unicode_whitespace(char32_t cp) noexcept {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto d = decode_utf8(s, pos);
    // Ill-formed bytes end the trimming and stay in the result.
    if (!d || !is_unicode_whitespace(d->cp)) break;
    pos += d->len;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    // The bound of four bytes keeps a long run of continuation bytes from being walked back again
    // and again.
    while (start > 0 && end - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    auto d = decode_utf8(s.substr(0, end), start);
    // The sequence must end exactly at `end`. For the bytes 20 80 the step back reaches the space,
    // which decodes with length 1 and not 2, so the stray 80 stops the trimming and the space
    // stays.
    if (!d || start + d->len != end || !is_unicode_whitespace(d->cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_end(trim_start(s)); }

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string to_ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Bytes outside the ASCII letters must match exactly, so accented letters in different case
    // compare as different.
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string hex2(std::uint8_t v) { return fmt::format("0x{:02x}", v); }
std::string hex4(std::uint16_t v) { return fmt::format("0x{:04x}", v); }

std::string_view to_string(ParseIntError e) noexcept {
  switch (e) {
    case ParseIntError::Empty: return "cannot parse integer from empty string";
    case ParseIntError::InvalidDigit: return "invalid digit found in string";
    case ParseIntError::PosOverflow: return "number too large to fit in target type";
    case ParseIntError::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid integer";
}

// Counts the bytes that are not continuation bytes. On ill-formed input a stray lead byte counts
// as one and a stray continuation byte as none.
std::size_t code_points(std::string_view s) noexcept {
  std::size_t n = 0;
  for (const char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace quillfen::core::text

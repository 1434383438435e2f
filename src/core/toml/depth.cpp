#include "core/toml/depth.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillfen::core::toml::depth {

namespace {

class DepthScanner {
 public:
  explicit DepthScanner(std::string_view text) noexcept : s_(text) {}

  std::optional<Position> run() {
    std::size_t table_level = 0;
    for (;;) {
      skip_blank(true);
      if (eof()) return std::nullopt;
      const char c = peek();
      if (c == '[') {
        const bool array_of_tables = peek(1) == '[';
        const Position at = pos();
        advance(array_of_tables ? 2 : 1);
        const Key k = key(0);
        if (k.deep) return k.deep;
        table_level = k.level;
        // The element of an array of tables is a level of its own.
        if (array_of_tables && ++table_level > kMaxNestingDepth) return at;
      } else if (is_key_start(c)) {
        const Key k = key(table_level);
        if (k.deep) return k.deep;
        skip_blank(false);
        if (peek() == '=') advance(1);
        skip_blank(false);
        if (auto deep = value(k.level)) return deep;
      } else {
        advance(1);
      }
      while (!eof() && peek() != '\n') advance(1);
    }
  }

 private:
  struct Key {
    std::size_t level = 0;  // of the last segment
    std::optional<Position> deep;
  };
  struct Frame {
    bool table;  // inline table, else array
    std::size_t level;
  };

  bool eof() const noexcept { return i_ >= s_.size(); }
  char peek(std::size_t ahead = 0) const noexcept {
    return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0';
  }
  Position pos() const noexcept { return Position{line_, column_}; }

  void advance(std::size_t n) noexcept {
    for (; n > 0 && !eof(); --n) {
      const auto c = static_cast<unsigned char>(s_[i_++]);
      if (c == '\n') {
        ++line_;
        column_ = 1;
      } else if ((c & 0xC0) != 0x80) {  // columns count code points
        ++column_;
      }
    }
  }

  static bool is_bare(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  }
  static bool is_key_start(char c) noexcept { return is_bare(c) || c == '"' || c == '\''; }

  // Spaces and tabs; with `lines`, also line ends and comments.
  void skip_blank(bool lines) noexcept {
    while (!eof()) {
      const char c = peek();
      if (c == ' ' || c == '\t') {
        advance(1);
      } else if (lines && (c == '\n' || c == '\r')) {
        advance(1);
      } else if (lines && c == '#') {
        while (!eof() && peek() != '\n') advance(1);
      } else {
        return;
      }
    }
  }

  // A string of any of the four forms, from its opening quote.
  void string() noexcept {
    const char q = peek();
    const bool basic = q == '"';
    if (peek(1) == q && peek(2) == q) {
      advance(3);
      while (!eof()) {
        if (basic && peek() == '\\') {
          advance(2);
        } else if (peek() == q && peek(1) == q && peek(2) == q) {
          advance(3);
          // Up to two more quotes belong to the content.
          for (int k = 0; k < 2 && peek() == q; ++k) advance(1);
          return;
        } else {
          advance(1);
        }
      }
      return;
    }
    advance(1);
    while (!eof() && peek() != '\n') {
      const char c = peek();
      if (c == q) {
        advance(1);
        return;
      }
      advance(basic && c == '\\' && peek(1) != '\n' ? 2 : 1);
    }
  }

  // A dotted key whose first segment sits one level below `base`.
  Key key(std::size_t base) {
    Key k{base, std::nullopt};
    for (;;) {
      skip_blank(false);
      const Position at = pos();
      const char c = peek();
      if (is_bare(c)) {
        while (is_bare(peek())) advance(1);
      } else if (c == '"' || c == '\'') {
        string();
      } else {
        return k;
      }
      if (++k.level > kMaxNestingDepth) {
        k.deep = at;
        return k;
      }
      skip_blank(false);
      if (peek() != '.') return k;
      advance(1);
    }
  }

  // One value at `level`: a scalar or string is passed over, an array or
  // inline table opens a frame.
  void open(std::size_t level, std::vector<Frame>& frames) {
    const char c = peek();
    if (c == '[' || c == '{') {
      advance(1);
      frames.push_back(Frame{c == '{', level});
    } else if (c == '"' || c == '\'') {
      string();
    } else {
      while (!eof()) {
        const char d = peek();
        if (d == ',' || d == ']' || d == '}' || d == '#' || d == '\n' || d == '\r') break;
        advance(1);
      }
    }
  }

  // The value of a key at `level`, with everything nested in it.
  std::optional<Position> value(std::size_t level) {
    std::vector<Frame> frames;
    open(level, frames);
    while (!frames.empty() && !eof()) {
      const Frame f = frames.back();
      skip_blank(true);
      if (eof()) break;
      const char c = peek();
      if (c == ',' || c == '}' || c == ']') {
        advance(1);
        if (c == (f.table ? '}' : ']')) frames.pop_back();
        continue;
      }
      if (f.table) {
        if (!is_key_start(c)) {
          advance(1);
          continue;
        }
        const Key k = key(f.level);
        if (k.deep) return k.deep;
        skip_blank(false);
        if (peek() == '=') advance(1);
        skip_blank(false);
        open(k.level, frames);
      } else {
        if (f.level + 1 > kMaxNestingDepth) return pos();
        open(f.level + 1, frames);
      }
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::uint32_t line_ = 1;
  std::uint32_t column_ = 1;
};

}  // namespace

std::optional<Position> first_too_deep(std::string_view text) { return DepthScanner(text).run(); }

}  // namespace quillfen::core::toml::depth

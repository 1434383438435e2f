/*
 * Parses TOML with toml++ and copies the result into a flat tree of nodes that refer to each other
 * by index. Value and Entry are small handles, a tree pointer plus indices, so they may be used
 * only while the Document that owns the tree lives. The read functions at the end turn such
 * handles into records, sequences and enumerations, and report failures as an Error with position
 * and key path. A buffered flag travels from a Value to the values reached through it and makes
 * some of those reads stricter.
 */
#include "core/toml/toml.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "core/text.hpp"
#include "core/toml/depth.hpp"

namespace quillfen::core::toml {

namespace detail {

// Only the root keeps this parent, and path_of stops its climb there.
inline constexpr std::uint32_t kNoParent = std::numeric_limits<std::uint32_t>::max();

struct KeyInfo {
  std::string text;
  Position pos;
};

// `kind` decides which of the fields mean something; the others keep their defaults. In a table,
// `children` and `keys` run in parallel, and a child's `slot` is its index in both, so the two
// must grow together.
struct Node {
  Kind kind = Kind::Table;
  Position pos;
  std::uint32_t parent = kNoParent;
  std::uint32_t slot = 0;  // index among the parent's children
  std::string text;        // string, or a date-time's text
  std::int64_t integer = 0;
  double real = 0;
  bool boolean = false;
  std::vector<std::uint32_t> children;  // elements, or entry values in file order
  std::vector<KeyInfo> keys;            // tables: the key of each child
};

// The root is node 0 and a parent comes before its children. `at` does not check the index.
struct Tree {
  std::vector<Node> nodes;
  const Node& at(std::uint32_t i) const { return nodes[i]; }
};

}  // namespace detail

namespace {

using detail::KeyInfo;
using detail::kNoParent;
using detail::Node;
using detail::Tree;

Position position_of(const ::toml::source_position& p) {
  if (!p) return {};
  return Position{static_cast<std::uint32_t>(p.line), static_cast<std::uint32_t>(p.column)};
}

bool position_less(const Position& a, const Position& b) {
  // Unknown positions (0) sort last so that they never reorder known ones.
  auto key = [](const Position& p) {
    return std::pair<std::uint64_t, std::uint64_t>{p.line == 0 ? UINT64_MAX : p.line, p.column};
  };
  return key(a) < key(b);
}

std::string format_time(const ::toml::time& t) {
  std::string out = fmt::format("{:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  if (t.nanosecond != 0) {
    // The fraction is padded to nine digits before trailing zeros go, which keeps the leading
    // ones: 1000000 ns becomes "001000000" and then ".001".
    std::string frac = fmt::format("{:09}", t.nanosecond);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  return out;
}

std::string format_date(const ::toml::date& d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string format_date_time(const ::toml::date_time& dt) {
  std::string out = format_date(dt.date) + 'T' + format_time(dt.time);
  if (dt.offset) {
    const int minutes = dt.offset->minutes;
    if (minutes == 0) {
      out += 'Z';
    } else {
      // The sign is taken off first, as both `/` and `%` would carry it. An offset of -330 minutes
      // gives 330, then 5 and 30, and prints as "-05:30".
      const int m = minutes < 0 ? -minutes : minutes;
      out += fmt::format("{}{:02}:{:02}", minutes < 0 ? '-' : '+', m / 60, m % 60);
    }
  }
  return out;
}

// Copies a toml++ tree depth first into the node vector. Adding a node may move the whole vector,
// so no reference to a Node may be kept across a call to build; the methods hold on to the index
// and look the node up again.
class Builder {
 public:
  explicit Builder(Tree& tree) : tree_(tree) {}

  std::uint32_t build(const ::toml::node& n, std::uint32_t parent, std::uint32_t slot) {
    // The index is claimed before any child is built, which puts the root at 0 and parents ahead
    // of their children.
    const auto index = static_cast<std::uint32_t>(tree_.nodes.size());
    tree_.nodes.emplace_back();
    {
      Node& node = tree_.nodes[index];
      node.parent = parent;
      node.slot = slot;
      node.pos = position_of(n.source().begin);
    }
    switch (n.type()) {
      case ::toml::node_type::table: build_table(*n.as_table(), index); break;
      case ::toml::node_type::array: build_array(*n.as_array(), index); break;
      case ::toml::node_type::string: set_scalar(index, Kind::String).text = n.as_string()->get(); break;
      case ::toml::node_type::integer: set_scalar(index, Kind::Integer).integer = n.as_integer()->get(); break;
      case ::toml::node_type::floating_point:
        set_scalar(index, Kind::Float).real = n.as_floating_point()->get();
        break;
      case ::toml::node_type::boolean: set_scalar(index, Kind::Boolean).boolean = n.as_boolean()->get(); break;
      case ::toml::node_type::date: build_datetime(index, format_date(n.as_date()->get())); break;
      case ::toml::node_type::time: build_datetime(index, format_time(n.as_time()->get())); break;
      case ::toml::node_type::date_time:
        build_datetime(index, format_date_time(n.as_date_time()->get()));
        break;
      // A node without a type is stored as a table with no entries.
      case ::toml::node_type::none: set_scalar(index, Kind::Table); break;
    }
    return index;
  }

 private:
  Node& set_scalar(std::uint32_t index, Kind kind) {
    Node& node = tree_.nodes[index];
    node.kind = kind;
    return node;
  }

  void build_table(const ::toml::table& t, std::uint32_t index) {
    tree_.nodes[index].kind = Kind::Table;
    // toml++ keeps keys sorted; the first definition of each key gives the
    // file order back.
    std::vector<std::pair<const ::toml::key*, const ::toml::node*>> entries;
    entries.reserve(t.size());
    for (const auto& [key, node] : t) entries.emplace_back(&key, &node);
    // The sort is stable, so keys with equal or unknown positions stay in the order in which
    // toml++ lists them.
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return position_less(position_of(a.first->source().begin),
                           position_of(b.first->source().begin));
    });
    std::uint32_t slot = 0;
    for (const auto& [key, node] : entries) {
      const std::uint32_t child = build(*node, index, slot++);
      // Looked up only now, because the build call above may have moved the nodes.
      Node& self = tree_.nodes[index];
      self.children.push_back(child);
      self.keys.push_back(KeyInfo{std::string(key->str()), position_of(key->source().begin)});
    }
  }

  void build_array(const ::toml::array& a, std::uint32_t index) {
    tree_.nodes[index].kind = Kind::Array;
    std::uint32_t slot = 0;
    for (const auto& element : a) {
      // The index goes into a local first. Inside the push_back call, `children` would be
      // evaluated before build runs and could be left dangling.
      const std::uint32_t child = build(element, index, slot++);
      tree_.nodes[index].children.push_back(child);
    }
  }

  // A date-time owns one string child under the private key, so that table
  // readers see it as a table of that one entry.
  void build_datetime(std::uint32_t index, std::string text) {
    const auto child = static_cast<std::uint32_t>(tree_.nodes.size());
    tree_.nodes.emplace_back();
    Node& c = tree_.nodes[child];
    c.kind = Kind::String;
    c.parent = index;
    c.slot = 0;
    // This is a copy, since the same text is moved into the parent node below.
    c.text = text;
    // Taken after emplace_back, which may have moved the parent node. The child has no place of
    // its own in the source and borrows the parent's position.
    Node& node = tree_.nodes[index];
    c.pos = node.pos;
    node.kind = Kind::Datetime;
    node.text = std::move(text);
    node.children.push_back(child);
    node.keys.push_back(KeyInfo{std::string(kDatetimeKey), node.pos});
  }

  Tree& tree_;
};

// Climbs from the node to the root and then reverses the segments. For the 2 in `a = [1, 2]` it
// collects index 1, then key "a", and returns "a", 1. The root has an empty path.
std::vector<PathSegment> path_of(const Tree& tree, std::uint32_t index) {
  std::vector<PathSegment> out;
  for (std::uint32_t i = index; tree.at(i).parent != kNoParent; i = tree.at(i).parent) {
    const Node& node = tree.at(i);
    const Node& parent = tree.at(node.parent);
    if (parent.kind == Kind::Array) {
      out.emplace_back(static_cast<std::size_t>(node.slot));
    } else {
      out.emplace_back(parent.keys[node.slot].text);
    }
  }
  std::reverse(out.begin(), out.end());
  return out;
}

bool is_bare_key(std::string_view key) {
  // An empty key has to be quoted, or it would vanish from the path text.
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '_' || c == '-';
  });
}

void append_quoted_key(std::string& out, std::string_view key) {
  out += '"';
  for (char c : key) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// A float printed with no exponent, and with a trailing ".0" when the number
// would otherwise look like an integer: 1e3 is "1000.0", 0.5 is "0.5".
std::string float_text(double d) {
  // Infinities and NaN return early, so they never get the ".0" added below.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[1100];  // the longest fixed form of a double (subnormals) fits
  // Without a precision, to_chars writes the fewest digits that read back as the same double.
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string out(buf, r.ec == std::errc{} ? r.ptr : buf);
  if (out.find('.') == std::string::npos) out += ".0";
  return out;
}

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Float: return "float";
    case Kind::Boolean: return "boolean";
    case Kind::Datetime: return "datetime";
    case Kind::Array: return "array";
    case Kind::Table: return "table";
  }
  return "value";
}

// A linear search; with repeated names the first one wins.
std::optional<std::size_t> index_of(std::span<const std::string_view> names,
                                    std::string_view name) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::nullopt;
}

std::string elements_in_sequence(std::size_t n) {
  return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

}  // namespace

// ---- Error ------------------------------------------------------------

std::string Error::path_text() const {
  std::string out;
  for (const PathSegment& seg : path) {
    if (const auto* index = std::get_if<std::size_t>(&seg)) {
      out += fmt::format("[{}]", *index);
      continue;
    }
    const std::string& key = std::get<std::string>(seg);
    // A dot goes before each key but the first segment, also after an index, as in
    // `servers[0].name`. Indices follow without one.
    if (!out.empty()) out += '.';
    if (is_bare_key(key)) {
      out += key;
    } else {
      append_quoted_key(out, key);
    }
  }
  return out;
}

std::string Error::to_string() const {
  std::string out = message;
  if (!path.empty()) {
    out += " for key `";
    out += path_text();
    out += '`';
  }
  if (position && position->line != 0) {
    out += fmt::format(" at line {} column {}", position->line, position->column);
  }
  return out;
}

// ---- Document ---------------------------------------------------------

Document::Document(std::unique_ptr<detail::Tree> tree) noexcept : tree_(std::move(tree)) {}
// The move operations and the destructor are defined here because unique_ptr needs the complete
// Tree to delete it.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

std::expected<Document, Error> Document::parse(std::string_view text) {
  // This has to come before the parse and the copy: Builder calls itself once for each level of
  // nesting, so the limit also bounds its use of the stack.
  if (const std::optional<Position> deep = depth::first_too_deep(text)) {
    Error err;
    err.kind = ErrorKind::Syntax;
    err.message = fmt::format("nested deeper than {} levels", kMaxNestingDepth);
    err.position = *deep;
    return std::unexpected(std::move(err));
  }
  ::toml::table table;
  try {
    table = ::toml::parse(text);
  } catch (const ::toml::parse_error& e) {
    Error err;
    err.kind = ErrorKind::Syntax;
    // The description is copied, as it belongs to the exception, which ends with this handler.
    err.message = std::string(e.description());
    const Position pos = position_of(e.source().begin);
    if (pos.line != 0) err.position = pos;
    return std::unexpected(std::move(err));
  }
  auto tree = std::make_unique<detail::Tree>();
  // The first node built becomes index 0, on which root() relies.
  Builder(*tree).build(table, kNoParent, 0);
  return Document(std::move(tree));
}

// The handle points at the tree on the heap, so it outlasts a move of the Document but not the end
// of the tree.
Value Document::root() const noexcept { return Value(tree_.get(), 0, false); }

// ---- Value ------------------------------------------------------------

Kind Value::kind() const noexcept { return tree_->at(node_).kind; }
Position Value::position() const noexcept { return tree_->at(node_).pos; }
std::vector<PathSegment> Value::path() const { return path_of(*tree_, node_); }
// Same node with the flag set. element, elements, entries and find pass the flag on, so the
// stricter reading covers everything reached from here.
Value Value::as_buffered() const noexcept { return Value(tree_, node_, true); }

// The four scalar accessors do not check the kind. On a node of another kind they return the
// field's default, except that a date-time also has its text here. The string view points into the
// tree.
std::string_view Value::as_string() const noexcept { return tree_->at(node_).text; }
std::int64_t Value::as_integer() const noexcept { return tree_->at(node_).integer; }
double Value::as_float() const noexcept { return tree_->at(node_).real; }
bool Value::as_bool() const noexcept { return tree_->at(node_).boolean; }

// Zero for anything but an array, tables included.
std::size_t Value::size() const noexcept {
  return kind() == Kind::Array ? tree_->at(node_).children.size() : 0;
}

// Neither kind nor index is checked; on an array, `index` must be below size().
Value Value::element(std::size_t index) const noexcept {
  return Value(tree_, tree_->at(node_).children[index], buffered_);
}

std::vector<Value> Value::elements() const {
  std::vector<Value> out;
  if (kind() != Kind::Array) return out;
  for (std::uint32_t child : tree_->at(node_).children) out.push_back(Value(tree_, child, buffered_));
  return out;
}

std::vector<Entry> Value::entries() const {
  std::vector<Entry> out;
  if (!is_table_like()) return out;
  const Node& n = tree_->at(node_);
  out.reserve(n.children.size());
  for (std::size_t i = 0; i < n.children.size(); ++i) {
    // An Entry keeps the table's index and a slot, from which it finds key and value when asked.
    out.push_back(Entry(tree_, node_, static_cast<std::uint32_t>(i), buffered_));
  }
  return out;
}

std::optional<Value> Value::find(std::string_view key) const {
  if (!is_table_like()) return std::nullopt;
  const Node& n = tree_->at(node_);
  for (std::size_t i = 0; i < n.keys.size(); ++i) {
    if (n.keys[i].text == key) return Value(tree_, n.children[i], buffered_);
  }
  return std::nullopt;
}

// Names what was found, for the "invalid type" and "invalid value" messages. A date-time is called
// a map, in line with its one-entry table form.
std::string Value::unexpected() const {
  const Node& n = tree_->at(node_);
  switch (n.kind) {
    case Kind::String: return "string " + text::debug_quote(n.text);
    case Kind::Integer: return fmt::format("integer `{}`", n.integer);
    case Kind::Float: return fmt::format("floating point `{}`", float_text(n.real));
    case Kind::Boolean: return fmt::format("boolean `{}`", n.boolean);
    case Kind::Array: return "sequence";
    case Kind::Table:
    case Kind::Datetime: return "map";
  }
  return "value";
}

// Common base of the errors about a value. The position is left unset when the line is unknown,
// and the path leads from the root to this value.
Error Value::error(ErrorKind kind, std::string message) const {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  const Position pos = position();
  if (pos.line != 0) e.position = pos;
  e.path = path();
  return e;
}

Error Value::invalid_type(std::string_view expected) const {
  return error(ErrorKind::InvalidType, fmt::format("invalid type: {}, expected {}", unexpected(), expected));
}

// For a value of the right kind whose content is not acceptable, such as an integer out of range;
// invalid_type is for the wrong kind.
Error Value::invalid_value(std::string_view expected) const {
  return error(ErrorKind::InvalidValue,
               fmt::format("invalid value: {}, expected {}", unexpected(), expected));
}

Error Value::invalid_length(std::size_t length, std::string_view expected) const {
  return error(ErrorKind::InvalidLength, fmt::format("invalid length {}, expected {}", length, expected));
}

Error Value::custom(std::string message) const { return error(ErrorKind::Custom, std::move(message)); }

// ---- Entry ------------------------------------------------------------

std::string_view Entry::key() const noexcept { return tree_->at(table_).keys[slot_].text; }
Position Entry::key_position() const noexcept { return tree_->at(table_).keys[slot_].pos; }
Value Entry::value() const noexcept { return Value(tree_, tree_->at(table_).children[slot_], buffered_); }

// Points at the key and not at its value. The path is that of the table with the key added: an
// unknown `x` in table `a` reports `a.x`.
Error Entry::key_error(ErrorKind kind, std::string message) const {
  Error e;
  e.kind = kind;
  e.message = std::move(message);
  const Position pos = key_position();
  if (pos.line != 0) e.position = pos;
  e.path = path_of(*tree_, table_);
  e.path.emplace_back(std::string(key()));
  return e;
}

Error Entry::unknown_field(std::span<const std::string_view> fields) const {
  return key_error(ErrorKind::UnknownField, unknown_field_message(key(), fields));
}

// Returns the index of the entry's key in `names`, which callers use to pick the variant.
std::expected<std::size_t, Error> Entry::key_variant(std::span<const std::string_view> names) const {
  if (auto i = index_of(names, key())) return *i;
  return std::unexpected(key_error(ErrorKind::UnknownVariant, unknown_variant_message(key(), names)));
}

// ---- messages ---------------------------------------------------------

std::string one_of(std::span<const std::string_view> names) {
  // One name gives "`a`", two give "`a` or `b`", three give "one of `a`, `b`, `c`". An empty list
  // gives an empty string, so the message functions below treat that case first.
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: break;
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string unknown_field_message(std::string_view key, std::span<const std::string_view> fields) {
  if (fields.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, one_of(fields));
}

std::string unknown_variant_message(std::string_view name,
                                    std::span<const std::string_view> variants) {
  if (variants.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, one_of(variants));
}

// ---- scalars ----------------------------------------------------------

std::expected<std::string, Error> read_string(const Value& v) {
  if (v.kind() != Kind::String) return std::unexpected(v.invalid_type(expect::string));
  return std::string(v.as_string());
}

std::expected<bool, Error> read_bool(const Value& v) {
  if (v.kind() != Kind::Boolean) return std::unexpected(v.invalid_type(expect::boolean));
  return v.as_bool();
}

namespace detail {

// Both bounds are inclusive. Only integers pass, so 1.0 is an invalid type, while an integer
// beyond the bounds is an invalid value; `name` is the expected text in both messages.
std::expected<std::int64_t, Error> read_integer_in(const Value& v, std::int64_t min,
                                                   std::int64_t max, std::string_view name) {
  if (v.kind() != Kind::Integer) return std::unexpected(v.invalid_type(name));
  const std::int64_t n = v.as_integer();
  if (n < min || n > max) return std::unexpected(v.invalid_value(name));
  return n;
}

// Reads a record from a table by field name or from an array by position. `fn` receives `ctx`, the
// field's index and its value, and its first error ends the read. It is called as fields are met,
// so on failure `ctx` may already be partly filled.
std::expected<void, Error> read_record_impl(const Value& v, const Record& rec, FieldFn fn,
                                            void* ctx) {
  const std::size_t n = rec.fields.size();
  if (v.is_table_like()) {
    std::vector<std::string_view> names;
    names.reserve(n);
    for (const Field& f : rec.fields) names.push_back(f.name);
    std::vector<bool> seen(n, false);
    // Fields reach `fn` in the order of the file and not in that of `rec.fields`.
    for (const Entry& e : v.entries()) {
      const auto index = index_of(names, e.key());
      if (!index) {
        // Unless unknown fields are denied, such an entry is skipped and its value is not looked
        // at.
        if (rec.unknown == UnknownFields::Deny) return std::unexpected(e.unknown_field(names));
        continue;
      }
      // Checked before the call, so `fn` sees a field at most once.
      if (seen[*index]) {
        return std::unexpected(
            e.key_error(ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", e.key())));
      }
      seen[*index] = true;
      if (auto r = fn(ctx, *index, e.value()); !r) return r;
    }
    // Missing fields are looked for only after all entries are read, so an error in a present
    // field is reported first. The error names the first missing required field in the order of
    // `rec.fields`, at the table's own position.
    for (std::size_t i = 0; i < n; ++i) {
      if (!seen[i] && rec.fields[i].need == Need::Required) {
        return std::unexpected(
            v.error(ErrorKind::MissingField, fmt::format("missing field `{}`", rec.fields[i].name)));
      }
    }
    return {};
  }
  if (v.kind() == Kind::Array) {
    const std::size_t size = v.size();
    // Element i belongs to field i. Past the end of the array, optional fields are left untouched,
    // and the first required one fails with its index as the length.
    for (std::size_t i = 0; i < n; ++i) {
      if (i < size) {
        if (auto r = fn(ctx, i, v.element(i)); !r) return r;
      } else if (rec.fields[i].need == Need::Required) {
        return std::unexpected(v.invalid_length(
            i, fmt::format("{} with {} element{}", rec.expecting, n, n == 1 ? "" : "s")));
      }
    }
    // Extra elements are an error only in buffered content. With two fields, [1, 2, 3] then gives
    // "invalid length 3, expected 2 elements in sequence"; otherwise the third element is ignored.
    if (v.buffered() && size > n) return std::unexpected(v.invalid_length(size, elements_in_sequence(n)));
    return {};
  }
  return std::unexpected(v.invalid_type(rec.expecting));
}

// Calls `fn` once for each index below `n`, in order, until one fails. A short array fails only
// after its existing elements were handed over, so `ctx` may be partly filled; surplus elements
// follow the same buffered rule as in records.
std::expected<void, Error> read_fixed_seq_impl(const Value& v, std::size_t n,
                                               std::string_view expecting, ElementFn fn,
                                               void* ctx) {
  if (v.kind() != Kind::Array) return std::unexpected(v.invalid_type(expecting));
  const std::size_t size = v.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= size) return std::unexpected(v.invalid_length(i, expecting));
    if (auto r = fn(ctx, i, v.element(i)); !r) return r;
  }
  if (v.buffered() && size > n) return std::unexpected(v.invalid_length(size, elements_in_sequence(n)));
  return {};
}

}  // namespace detail

// ---- enumerations -------------------------------------------------------

namespace {

std::string_view shape_text(Shape s) {
  switch (s) {
    case Shape::Unit: return "unit variant";
    case Shape::Newtype: return "newtype variant";
    case Shape::Tuple: return "tuple variant";
    case Shape::Struct: return "struct variant";
  }
  return "variant";
}

}  // namespace

namespace {

// Reads an enumeration in one of two forms: a string that names a unit variant, or a table whose
// single key names the variant and whose value is its payload. `shape_of` maps an index in `names`
// to the shape. The payload in the result is empty for unit variants.
template <class ShapeOf>
std::expected<Chosen, Error> read_enum_value(const Value& v,
                                                    std::span<const std::string_view> names,
                                                    ShapeOf shape_of) {
  if (v.kind() == Kind::String) {
    const auto index = index_of(names, v.as_string());
    if (!index) {
      return std::unexpected(
          v.error(ErrorKind::UnknownVariant, unknown_variant_message(v.as_string(), names)));
    }
    const Shape shape = shape_of(*index);
    // A bare name cannot carry a payload, so naming a struct variant this way gives "invalid type:
    // unit variant, expected struct variant".
    if (shape != Shape::Unit) {
      return std::unexpected(v.error(
          ErrorKind::InvalidType, fmt::format("invalid type: unit variant, expected {}", shape_text(shape))));
    }
    return Chosen{*index, std::nullopt};
  }
  // Tests for Table itself, so a date-time is not taken for a table with one key and ends at the
  // last error.
  if (v.kind() == Kind::Table) {
    const std::vector<Entry> entries = v.entries();
    if (entries.empty()) return std::unexpected(v.custom("wanted exactly 1 element, found 0 elements"));
    if (entries.size() > 1) return std::unexpected(v.custom("wanted exactly 1 element, more than 1 element"));
    const Entry& e = entries.front();
    auto index = e.key_variant(names);
    if (!index) return std::unexpected(std::move(index.error()));
    const Value payload = e.value();
    // The payload goes out unread; whether it fits the shape is left to the caller.
    if (shape_of(*index) != Shape::Unit) return Chosen{*index, payload};
    // Buffered content has no unit value to match, so the table form of a
    // name-only kind never reads there.
    if (payload.buffered()) return std::unexpected(payload.invalid_type("unit"));
    // A unit variant in table form needs an empty payload: `{ name = {} }` and `{ name = [] }`
    // both read like the string "name", while `{ name = 1 }` fails with "expected table, found
    // integer".
    switch (payload.kind()) {
      case Kind::Table:
        if (!payload.entries().empty()) return std::unexpected(payload.custom("expected empty table"));
        break;
      case Kind::Array:
        if (payload.size() != 0) return std::unexpected(payload.custom("expected empty array"));
        break;
      default:
        return std::unexpected(payload.custom(fmt::format("expected table, found {}", kind_name(payload.kind()))));
    }
    return Chosen{*index, std::nullopt};
  }
  return std::unexpected(v.custom("wanted string or table"));
}

}  // namespace

std::expected<Chosen, Error> read_variant(const Value& v, std::span<const Variant> variants) {
  std::vector<std::string_view> names;
  names.reserve(variants.size());
  for (const Variant& var : variants) names.push_back(var.name);
  // `names` is filled in the order of `variants`, so the same index finds the shape here and the
  // variant in the result.
  return read_enum_value(v, names, [&](std::size_t i) { return variants[i].shape; });
}

std::expected<std::size_t, Error> read_unit_variant(const Value& v,
                                                    std::span<const std::string_view> names) {
  // With each shape given as Unit, a success never has a payload and the index alone is enough.
  auto r = read_enum_value(v, names, [](std::size_t) { return Shape::Unit; });
  if (!r) return std::unexpected(std::move(r.error()));
  return r->index;
}

}  // namespace quillfen::core::toml

// Typed reading of TOML documents: a parsed document keeps every table's
// entries in file order and the position of every key and value; readers
// built on the helpers below report errors with a kind, the expectation text
// and the key path: "invalid type: string \"x\", expected u8 for key `a.b`".
//
// Writing a record reader (table form in file order, or array form in field
// order; missing required fields reported in declaration order):
//
//   struct SmartShift { Mode mode; std::uint8_t auto_disengage; std::uint8_t torque; };
//
//   std::expected<SmartShift, toml::Error> read_smartshift(const toml::Value& v) {
//     static constexpr toml::Field kFields[] = {
//         {"mode", toml::Need::Required},
//         {"auto_disengage", toml::Need::Required},
//         {"tunable_torque", toml::Need::Required}};
//     static constexpr toml::Record kRecord{"struct SmartShift", kFields};  // unknown keys denied
//     SmartShift out{};
//     auto done = toml::read_record(v, kRecord, [&](std::size_t field, const toml::Value& fv)
//                                                   -> std::expected<void, toml::Error> {
//       using toml::field_index;
//       switch (field) {
//         case field_index(kFields, "mode"): return toml::assign(out.mode, read_mode(fv));
//         case field_index(kFields, "auto_disengage"):
//           return toml::assign(out.auto_disengage, toml::read_integer<std::uint8_t>(fv));
//         case field_index(kFields, "tunable_torque"):
//           return toml::assign(out.torque, toml::read_integer<std::uint8_t>(fv));
//       }
//       return toml::unread_field(fv);
//     });
//     if (!done) return std::unexpected(std::move(done.error()));
//     return out;
//   }
//
// Enumerations: `read_unit_variant` for name-only kinds, `read_variant` when
// some kinds carry a payload; `read_untagged` tries several forms of one value
// under the stricter rules of buffered content and replaces every failure by
// "data did not match any variant of untagged enum {name}".
//
// Every error made from a `Value` carries that value's position and key path;
// readers never add keys themselves.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quillfen::core::toml {

// 1-based line and column of a key or value in the document text.
struct Position {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

enum class ErrorKind : std::uint8_t {
  Syntax,  // the text is not TOML 1.0
  InvalidType,
  InvalidValue,
  InvalidLength,
  UnknownField,
  UnknownVariant,
  MissingField,
  DuplicateField,
  Custom,
};

// One step of a key path: a table key or an array index.
using PathSegment = std::variant<std::string, std::size_t>;

struct Error {
  ErrorKind kind = ErrorKind::Custom;
  // The message alone, e.g. "invalid type: string \"x\", expected u16".
  std::string message;
  std::optional<Position> position;
  // Outermost key first. Empty for the top-level table.
  std::vector<PathSegment> path;

  // `devices."serial:abc".dpi_presets[1]`: bare keys as written, other keys
  // quoted, indices in brackets.
  std::string path_text() const;
  // "{message} for key `{path}` at line {line} column {column}", leaving out
  // the parts that are unknown.
  std::string to_string() const;
};

// Expectation texts that readers name in invalid-type errors.
namespace expect {
inline constexpr std::string_view string = "a string";
inline constexpr std::string_view boolean = "a boolean";
inline constexpr std::string_view map = "a map";
inline constexpr std::string_view sequence = "a sequence";
}  // namespace expect

// The key under which a date-time is presented as a one-entry table.
inline constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";

enum class Kind : std::uint8_t { String, Integer, Float, Boolean, Datetime, Array, Table };

namespace detail {
struct Tree;
}

class Value;
class Entry;

// A view of one value of a `Document`. Cheap to copy; valid while the
// document lives. A date-time is its own kind, but reads as a table with the
// single entry `kDatetimeKey` holding its text (as `entries()` and `find()`
// show), so a reader that wants one takes it as that one-entry table.
class Value {
 public:
  Value() = default;

  Kind kind() const noexcept;
  Position position() const noexcept;
  std::vector<PathSegment> path() const;

  // Inside `read_untagged` the value is read from buffered content: a
  // name-only enumeration kind is accepted only as a string, and an array
  // read as a record or fixed-length sequence must hold no extra elements.
  bool buffered() const noexcept { return buffered_; }
  Value as_buffered() const noexcept;

  // Scalars. Precondition: the matching kind (a date-time gives its text
  // through `as_string`).
  std::string_view as_string() const noexcept;
  std::int64_t as_integer() const noexcept;
  double as_float() const noexcept;
  bool as_bool() const noexcept;

  // Arrays: element count and elements. Zero / precondition failure for
  // other kinds.
  std::size_t size() const noexcept;
  Value element(std::size_t index) const noexcept;
  std::vector<Value> elements() const;

  // Tables (and date-times, see above): entries in file order.
  bool is_table_like() const noexcept { return kind() == Kind::Table || kind() == Kind::Datetime; }
  std::vector<Entry> entries() const;
  std::optional<Value> find(std::string_view key) const;

  // How an error names this value: `string "x"`, "integer `5`",
  // "floating point `1.5`", "boolean `true`", "sequence", "map".
  std::string unexpected() const;

  // Errors placed at this value.
  Error error(ErrorKind kind, std::string message) const;
  Error invalid_type(std::string_view expected) const;   // invalid type: {unexpected}, expected {}
  Error invalid_value(std::string_view expected) const;  // invalid value: {unexpected}, expected {}
  Error invalid_length(std::size_t length, std::string_view expected) const;
  Error custom(std::string message) const;

 private:
  friend class Entry;
  friend class Document;
  Value(const detail::Tree* tree, std::uint32_t node, bool buffered) noexcept
      : tree_(tree), node_(node), buffered_(buffered) {}

  const detail::Tree* tree_ = nullptr;
  std::uint32_t node_ = 0;
  bool buffered_ = false;
};

// Levels of nesting a document may use, counting every table-header and
// dotted-key segment and every array element: far beyond any configuration.
// toml++ and the tree builder recurse once per level, so a hostile file
// nested deeper would exhaust the stack.
inline constexpr std::size_t kMaxNestingDepth = 128;

// A parsed TOML 1.0 document. Movable; values stay valid across moves.
class Document {
 public:
  // Syntax errors carry toml++'s description and the position of the fault;
  // a key or element past `kMaxNestingDepth` is one, placed at that key.
  static std::expected<Document, Error> parse(std::string_view text);

  Value root() const noexcept;

  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

 private:
  explicit Document(std::unique_ptr<detail::Tree> tree) noexcept;
  std::unique_ptr<detail::Tree> tree_;
};

// One entry of a table, in file order.
class Entry {
 public:
  std::string_view key() const noexcept;
  Position key_position() const noexcept;
  Value value() const noexcept;

  // An error placed at the key (its position; the path down to the key).
  Error key_error(ErrorKind kind, std::string message) const;
  // "unknown field `k`, expected ..." for a key outside `fields`.
  Error unknown_field(std::span<const std::string_view> fields) const;
  // The key read as a name-only enumeration value: its index in `names`, or
  // "unknown variant `k`, expected ..." at the key.
  std::expected<std::size_t, Error> key_variant(std::span<const std::string_view> names) const;

 private:
  friend class Value;
  Entry(const detail::Tree* tree, std::uint32_t table, std::uint32_t slot, bool buffered) noexcept
      : tree_(tree), table_(table), slot_(slot), buffered_(buffered) {}

  const detail::Tree* tree_;
  std::uint32_t table_;
  std::uint32_t slot_;
  bool buffered_;
};

// ---- message texts -------------------------------------------------------

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "unknown field `k`, expected ..." ("there are no fields" when empty).
std::string unknown_field_message(std::string_view key, std::span<const std::string_view> fields);
// "unknown variant `k`, expected ..." ("there are no variants" when empty).
std::string unknown_variant_message(std::string_view name,
                                    std::span<const std::string_view> variants);

// ---- scalar readers -------------------------------------------------------

std::expected<std::string, Error> read_string(const Value& v);
std::expected<bool, Error> read_bool(const Value& v);

namespace detail {
std::expected<std::int64_t, Error> read_integer_in(const Value& v, std::int64_t min,
                                                   std::int64_t max, std::string_view name);
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace detail

// An integer of type T ("u8" … "i64" in the expectation). Out of range gives
// "invalid value: integer `N`, expected u8"; another kind an invalid type.
template <std::integral T>
  requires(!std::same_as<T, bool> && sizeof(T) <= 8)
std::expected<T, Error> read_integer(const Value& v) {
  constexpr auto kMin = static_cast<std::int64_t>(std::numeric_limits<T>::min());
  // TOML integers are 64-bit signed, so u64 reads stop at the i64 maximum.
  constexpr std::int64_t kMax = std::is_unsigned_v<T> && sizeof(T) == 8
                                    ? std::numeric_limits<std::int64_t>::max()
                                    : static_cast<std::int64_t>(std::numeric_limits<T>::max());
  auto r = detail::read_integer_in(v, kMin, kMax, detail::integer_name<T>());
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<T>(*r);
}

// Moves a reader's result into `out`; gives its error otherwise. Shortens
// the field callbacks of `read_record`.
template <class T, class U>
std::expected<void, Error> assign(T& out, std::expected<U, Error>&& r) {
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

// ---- sequences and maps -------------------------------------------------

// Each element in order; the first failure stops. Not an array: invalid
// type naming `expecting`. `each(const Value&) -> std::expected<void, Error>`.
template <class F>
std::expected<void, Error> read_seq(const Value& v, F&& each,
                                    std::string_view expecting = expect::sequence) {
  if (v.kind() != Kind::Array) return std::unexpected(v.invalid_type(expecting));
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i) {
    std::expected<void, Error> r = each(v.element(i));
    if (!r) return r;
  }
  return {};
}

// Exactly `n` elements read in order (fewer: "invalid length {k}, expected
// {expecting}"); extra elements are ignored, except in buffered content.
// `expecting` names the whole form: "an array of length 4", "a tuple of size 2".
// `each(std::size_t index, const Value&) -> std::expected<void, Error>`.
template <class F>
std::expected<void, Error> read_fixed_seq(const Value& v, std::size_t n, std::string_view expecting,
                                          F&& each);

// Each entry in file order (a date-time gives its one private entry); not a
// table: invalid type naming `expecting`.
// `each(const Entry&) -> std::expected<void, Error>`.
template <class F>
std::expected<void, Error> read_map(const Value& v, F&& each,
                                    std::string_view expecting = expect::map) {
  if (!v.is_table_like()) return std::unexpected(v.invalid_type(expecting));
  for (const Entry& e : v.entries()) {
    std::expected<void, Error> r = each(e);
    if (!r) return r;
  }
  return {};
}

// ---- records ----------------------------------------------------------

enum class Need : std::uint8_t {
  Optional,  // absent key or missing trailing element: the reader's default
  Required,  // absent key: missing field; missing element: invalid length
};

struct Field {
  std::string_view name;
  Need need = Need::Optional;
};

enum class UnknownFields : std::uint8_t { Deny, Ignore };

struct Record {
  std::string_view expecting;  // "struct SmartShift"
  std::span<const Field> fields;
  UnknownFields unknown = UnknownFields::Deny;
};

// The index of the field named `name`, for the case labels of a record
// reader: a key that is not in `fields` fails to compile, and two keys can
// never swap places when a field is inserted.
consteval std::size_t field_index(std::span<const Field> fields, std::string_view name) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  throw "no field of that name in the record";
}

// After a record reader's switch: a declared field that has no case of its
// own is reported instead of silently dropped.
inline std::expected<void, Error> unread_field(const Value& v) {
  return std::unexpected(v.custom("the reader has no case for this field"));
}

namespace detail {
// The shared walk of `read_record`, with a type-erased callback.
using FieldFn = std::expected<void, Error> (*)(void* ctx, std::size_t field, const Value& v);
std::expected<void, Error> read_record_impl(const Value& v, const Record& rec, FieldFn fn,
                                            void* ctx);
using ElementFn = std::expected<void, Error> (*)(void* ctx, std::size_t index, const Value& v);
std::expected<void, Error> read_fixed_seq_impl(const Value& v, std::size_t n,
                                               std::string_view expecting, ElementFn fn,
                                               void* ctx);
}  // namespace detail

// A record from a table (entries in file order, each value read as its key
// is met; unknown keys denied or skipped; a field met twice is a duplicate
// field; then absent required fields are missing, in declaration order) or
// from an array (element i is field i; an early end fails at the first
// required field left: "invalid length {i}, expected {expecting} with {n}
// elements"; extra elements are ignored, except in buffered content). A
// date-time reads as its one-entry table; any other kind is an invalid type
// naming `rec.expecting`.
// `on_field(std::size_t field, const Value&) -> std::expected<void, Error>`
// is called once per field present; absent fields keep the caller's defaults.
template <class F>
std::expected<void, Error> read_record(const Value& v, const Record& rec, F&& on_field) {
  using Fn = std::remove_reference_t<F>;
  return detail::read_record_impl(
      v, rec,
      [](void* ctx, std::size_t field, const Value& fv) -> std::expected<void, Error> {
        return (*static_cast<Fn*>(ctx))(field, fv);
      },
      const_cast<void*>(static_cast<const void*>(std::addressof(on_field))));
}

template <class F>
std::expected<void, Error> read_fixed_seq(const Value& v, std::size_t n, std::string_view expecting,
                                          F&& each) {
  using Fn = std::remove_reference_t<F>;
  return detail::read_fixed_seq_impl(
      v, n, expecting,
      [](void* ctx, std::size_t index, const Value& ev) -> std::expected<void, Error> {
        return (*static_cast<Fn*>(ctx))(index, ev);
      },
      const_cast<void*>(static_cast<const void*>(std::addressof(each))));
}

// ---- enumerations -------------------------------------------------------

// What a kind carries; named in "invalid type: unit variant, expected
// newtype variant" when a payload kind is written as a bare string.
enum class Shape : std::uint8_t { Unit, Newtype, Tuple, Struct };

struct Variant {
  std::string_view name;
  Shape shape = Shape::Unit;
};

struct Chosen {
  std::size_t index = 0;
  std::optional<Value> payload;  // present for payload kinds
};

// An enumeration value: a string naming a kind, or a table with exactly one
// entry, kind name to payload. A name-only kind in table form needs an empty
// table or empty array as value (not accepted at all in buffered content).
// Unknown names list every kind in order. Other value kinds: "wanted string
// or table".
std::expected<Chosen, Error> read_variant(const Value& v, std::span<const Variant> variants);

// An enumeration whose kinds all carry nothing: the index of the name.
std::expected<std::size_t, Error> read_unit_variant(const Value& v,
                                                    std::span<const std::string_view> names);

// ---- untagged enumerations ---------------------------------------------

// Tries each alternative `(const Value&) -> std::expected<T, Error>` in
// order on the buffered view of `v`; the first success wins. When all fail,
// their errors are dropped and the result is the custom error "data did not
// match any variant of untagged enum {name}" placed at `v`.
template <class T, class... Alternatives>
std::expected<T, Error> read_untagged(const Value& v, std::string_view name,
                                      Alternatives&&... alternatives) {
  const Value b = v.as_buffered();
  std::optional<T> out;
  (void)((
             [&] {
               std::expected<T, Error> r = alternatives(b);
               if (r) out.emplace(std::move(*r));
               return out.has_value();
             }() ||
             ...));
  if (out) return std::move(*out);
  return std::unexpected(
      v.custom(std::string("data did not match any variant of untagged enum ").append(name)));
}

}  // namespace quillfen::core::toml

// The shape shared by the error classes that are one of a fixed list of
// variants. `Variants` declares the variant structs and `Value`, their
// std::variant in tag order; the error class derives from
// `VariantError<Variants>`, so its variants keep their names (`Error::Hid`),
// and adds its own texts.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillfen::core {

template <class Variants>
class VariantError : public Variants {
 public:
  using Value = typename Variants::Value;

  template <class V>
    requires std::is_constructible_v<Value, V&&> && (!std::is_base_of_v<VariantError, std::remove_cvref_t<V>>)
  VariantError(V&& v) : value_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  const Value& value() const noexcept { return value_; }
  std::size_t tag() const noexcept { return value_.index(); }
  template <class V>
  bool is() const noexcept {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&value_);
  }

  friend bool operator==(const VariantError& a, const VariantError& b) { return a.value_ == b.value_; }

 private:
  Value value_;
};

}  // namespace quillfen::core

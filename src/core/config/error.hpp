// The one error type of configuration loading, with the texts users see.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "core/io_error.hpp"
#include "core/toml/toml.hpp"

namespace quillfen::core::config {

// No home directory for the current user.
struct HomeNotFound {
  static constexpr std::string_view text = "could not resolve a home directory for the current user";
  std::string_view to_string() const noexcept { return text; }
  std::string_view debug() const noexcept { return "HomeNotFound"; }
  bool operator==(const HomeNotFound&) const = default;
};

// Holds one alternative at a time, and kind() is derived from the variant index instead of being
// stored, so the two can't drift apart. Adding a failure means adding a struct, a Kind value and a
// Variant entry at matching positions, plus a message in to_string().
class ConfigError {
 public:
  struct ResolvePath {
    HomeNotFound reason;
  };
  struct Read {
    std::filesystem::path path;
    IoError error;
  };
  struct Parse {
    std::filesystem::path path;
    toml::Error source;
  };
  struct ObsoleteField {
    std::filesystem::path path;
    std::string field;
    std::uint32_t version = 0;
  };
  struct ChangedOnDisk {
    std::filesystem::path path;
  };
  struct Write {
    std::filesystem::path path;
    IoError error;
  };
  struct Serialize {
    std::string error;
  };
  struct PreserveFormatting {
    std::filesystem::path path;
    toml::Error error;
  };
  struct UnsupportedSchemaVersion {
    std::filesystem::path path;
    std::uint32_t version = 0;
  };

  // Index order is the variant order.
  enum class Kind : std::uint8_t {
    // kind() casts the index straight to this enum, so reordering either list alone would mislabel
    // errors. Parse, for example, must stay 2 because it is the third variant entry.
    ResolvePath = 0,
    Read = 1,
    Parse = 2,
    ObsoleteField = 3,
    ChangedOnDisk = 4,
    Write = 5,
    Serialize = 6,
    PreserveFormatting = 7,
    UnsupportedSchemaVersion = 8,
  };
  using Variant = std::variant<ResolvePath, Read, Parse, ObsoleteField, ChangedOnDisk, Write, Serialize,
                               PreserveFormatting, UnsupportedSchemaVersion>;

  // Implicit, so code that returns a ConfigError can return an alternative such as Parse directly.
  // The constraint limits it to arguments from which Variant itself can be built.
  template <class T>
  requires std::is_constructible_v<Variant, T&&> ConfigError(T&& v)
      : value_(std::forward<T>(v)) {}  // NOLINT(google-explicit-constructor)

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Variant& value() const noexcept { return value_; }
  template <class T>
  const T* get() const noexcept {
    // Null when another alternative is held. Otherwise the pointer refers into this object and
    // must not outlive it.
    return std::get_if<T>(&value_);
  }

  // The display text, e.g. "could not parse config at /p/config.toml: ...".
  std::string to_string() const;

 private:
  Variant value_;
};

}  // namespace quillfen::core::config

template <>
struct fmt::formatter<quillfen::core::config::ConfigError> : fmt::formatter<std::string_view> {
  // Inheriting the string_view formatter brings its parsing of width and alignment, so a padded
  // field works as for plain text. The temporary string lives until the call has finished writing.
  auto format(const quillfen::core::config::ConfigError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};

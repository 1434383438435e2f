// The error of the HID++ channel layer. It has a debug text only
// (`Timeout`, `Implementation(<inner debug>)`, `InvalidRawReportLength(3)`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "hidpp/channel/descriptor.hpp"
#include "hidpp/channel/raw.hpp"
#include "hidpp/debug_form.hpp"

namespace quillfen::hidpp::channel {

class Error {
 public:
  enum class Kind : std::uint8_t {
    Implementation,
    ReportDescriptor,
    HidppNotSupported,
    MessageTypeNotSupported,
    InvalidRawReportLength,
    NoResponse,
    Timeout,
  };

  static Error implementation(RawErrorPtr inner);
  static Error report_descriptor(descriptor::ParseError inner);
  static Error hidpp_not_supported() { return Error(Kind::HidppNotSupported); }
  static Error message_type_not_supported() { return Error(Kind::MessageTypeNotSupported); }
  static Error invalid_raw_report_length(std::size_t len);
  static Error no_response() { return Error(Kind::NoResponse); }
  static Error timeout() { return Error(Kind::Timeout); }

  // Owned and moved, never copied.
  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;
  ~Error() = default;

  Kind kind() const noexcept { return kind_; }
  // The raw device's error (Implementation), else null.
  const RawError* inner() const noexcept;
  // The parser's error (ReportDescriptor), else null.
  const descriptor::ParseError* descriptor_error() const noexcept;
  // The length (InvalidRawReportLength), else 0.
  std::size_t length() const noexcept;

  std::string debug(bool alternate = false) const;

 private:
  explicit Error(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::variant<std::monostate, RawErrorPtr, descriptor::ParseError, std::size_t> payload_;
};

}  // namespace quillfen::hidpp::channel

template <>
struct fmt::formatter<quillfen::hidpp::channel::Error> : quillfen::hidpp::DebugFormatter<quillfen::hidpp::channel::Error> {};

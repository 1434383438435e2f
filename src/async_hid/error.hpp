// The hidraw component's error, and the conversions that build it from
// operating-system errors.
#pragma once

#include <source_location>
#include <string>
#include <variant>

#include "core/io_error.hpp"

namespace quillfen::async_hid {

// An I/O error: an OS error number, or a message of its own (such as
// "failed to fill whole buffer"). Shows as "No such device (os error 19)" or
// the message.
using IoError = core::IoError;

// `Os { code: 19, kind: ENODEV, message: "No such device" }` or
// `Custom { error: "..." }`.
std::string debug(const IoError& error);

// A bare OS error number; shows as "EACCES: Permission denied".
struct Errno {
  int code = 0;

  std::string to_string() const;
  std::string debug() const;
};

class Error {
 public:
  struct Disconnected {};
  struct NotConnected {};
  struct Message {
    std::string text;
  };
  struct Other {
    std::variant<IoError, Errno> source;
  };
  using Value = std::variant<Disconnected, NotConnected, Message, Other>;

  Error(Value v) : value_(std::move(v)) {}  // NOLINT: implicit by design

  static Error disconnected() { return Error{Disconnected{}}; }
  static Error not_connected() { return Error{NotConnected{}}; }
  static Error message(std::string text) { return Error{Message{std::move(text)}}; }

  const Value& value() const noexcept { return value_; }
  bool is_disconnected() const noexcept { return std::holds_alternative<Disconnected>(value_); }
  bool is_not_connected() const noexcept { return std::holds_alternative<NotConnected>(value_); }
  bool is_message() const noexcept { return std::holds_alternative<Message>(value_); }
  bool is_other() const noexcept { return std::holds_alternative<Other>(value_); }
  // The OS error number behind an `Other`, else 0.
  int os_code() const noexcept;

  // The fixed display text.
  std::string to_string() const;
  // The variant's name with its payload: `Disconnected`, `Message("x")`.
  std::string debug() const;

  friend bool operator==(const Error& a, const Error& b) noexcept {
    return a.debug() == b.debug();
  }

 private:
  Value value_;
};

// Builds `Other` and logs TRACE "Backend error: {} at {}" (target
// `async_hid::error`) with the call site.
Error error_from_io(IoError error, std::source_location at = std::source_location::current());
Error error_from_os(int code, std::source_location at = std::source_location::current());

// The system's name of an error number ("ENOTTY"), or its decimal form.
std::string errno_name(int code);

}  // namespace quillfen::async_hid

/*
 * Turns operating-system failures into the component's error value and renders errors as display
 * or debug text. The two conversion functions wrap an IoError or a bare number in Other, then
 * trace the result with the caller's source location. Rendering visits the variant and hands the
 * payload of Other to that payload's own formatter.
 */
#include "async_hid/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "core/text.hpp"
#include "log/log.hpp"

namespace quillfen::async_hid {

namespace {

// strerrordesc_np returns null for a number glibc doesn't know, so the test also keeps std::string
// from being built from null.
std::string description(int code) {
  if (const char* d = ::strerrordesc_np(code)) return d;
  return fmt::format("Unknown error {}", code);
}

constexpr std::string_view kErrorTarget = "async_hid::error";

void log_conversion(const std::string& text, const std::source_location& at) {
  QF_TRACE(kErrorTarget,
           fmt::format("Backend error: {} at {}:{}:{}", text, at.file_name(), at.line(), at.column()));
}

}  // namespace

std::string errno_name(int code) {
  if (const char* n = ::strerrorname_np(code)) return n;
  return fmt::format("{}", code);
}

std::string debug(const IoError& error) {
  if (error.message.empty() && error.code.category() == std::system_category()) {
    const int code = error.code.value();
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", code, errno_name(code),
                       core::text::debug_quote(description(code)));
  }
  // Reached when the error has a message of its own or its code is outside the system category,
  // where errno names would not apply.
  return fmt::format("Custom {{ error: {} }}", core::text::debug_quote(error.to_string()));
}

std::string Errno::to_string() const { return fmt::format("{}: {}", errno_name(code), description(code)); }

std::string Errno::debug() const { return fmt::format("Errno({})", errno_name(code)); }

int Error::os_code() const noexcept {
  if (const auto* o = std::get_if<Other>(&value_)) {
    if (const auto* io = std::get_if<IoError>(&o->source)) return io->code.value();
    return std::get<Errno>(o->source).code;
  }
  return 0;
}

std::string Error::to_string() const {
  struct V {
    std::string operator()(const Disconnected&) const { return "The device was disconnected"; }
    std::string operator()(const NotConnected&) const { return "The device is not connected"; }
    std::string operator()(const Message& m) const { return m.text; }
    std::string operator()(const Other& o) const {
      return std::visit([](const auto& s) { return s.to_string(); }, o.source);
    }
  };
  return std::visit(V{}, value_);
}

// operator== compares this text, so changing the format changes equality. The same code held as
// IoError and as Errno compares unequal: 19 gives Other(Os {...}) for one and Other(Errno(ENODEV))
// for the other.
std::string Error::debug() const {
  struct V {
    std::string operator()(const Disconnected&) const { return "Disconnected"; }
    std::string operator()(const NotConnected&) const { return "NotConnected"; }
    std::string operator()(const Message& m) const {
      return fmt::format("Message({})", core::text::debug_quote(m.text));
    }
    std::string operator()(const Other& o) const {
      // The qualified name is needed: plain debug would find the member Error::debug first.
      if (const auto* io = std::get_if<IoError>(&o.source)) return fmt::format("Other({})", async_hid::debug(*io));
      return fmt::format("Other({})", std::get<Errno>(o.source).debug());
    }
  };
  return std::visit(V{}, value_);
}

Error error_from_io(IoError error, std::source_location at) {
  Error e{Error::Other{std::move(error)}};
  // Tested first so the display text is built only when trace logging is on.
  if (log::enabled(log::Level::Trace, kErrorTarget)) log_conversion(e.to_string(), at);
  return e;
}

Error error_from_os(int code, std::source_location at) {
  Error e{Error::Other{Errno{code}}};
  if (log::enabled(log::Level::Trace, kErrorTarget)) log_conversion(e.to_string(), at);
  return e;
}

}  // namespace quillfen::async_hid

/*
 * Builds the channel's errors and reads their payloads back. A factory sets the kind and then the
 * payload that belongs to it; kinds without one leave the variant at monostate. The accessors test
 * the type held in the variant, not `kind_`, so asking for the wrong payload gives null or 0
 * instead of throwing.
 */
#include "hidpp/channel/error.hpp"

#include "hidpp/debug_form.hpp"

namespace quillfen::hidpp::channel {

Error Error::implementation(RawErrorPtr inner) {
  Error e(Kind::Implementation);
  e.payload_ = std::move(inner);
  return e;
}

Error Error::report_descriptor(descriptor::ParseError inner) {
  Error e(Kind::ReportDescriptor);
  e.payload_ = std::move(inner);
  return e;
}

Error Error::invalid_raw_report_length(std::size_t len) {
  Error e(Kind::InvalidRawReportLength);
  e.payload_ = len;
  return e;
}

// The pointer is borrowed from `payload_`, so don't keep it beyond this Error.
const RawError* Error::inner() const noexcept {
  const auto* p = std::get_if<RawErrorPtr>(&payload_);
  return p ? p->get() : nullptr;
}

const descriptor::ParseError* Error::descriptor_error() const noexcept {
  return std::get_if<descriptor::ParseError>(&payload_);
}

// A stored length of 0 looks the same as no length; check `kind()` to tell them apart.
std::size_t Error::length() const noexcept {
  const auto* p = std::get_if<std::size_t>(&payload_);
  return p ? *p : 0;
}

// `alternate` reaches the nested parser error, but the raw error's own text is made without it.
std::string Error::debug(bool alternate) const {
  switch (kind_) {
    case Kind::Implementation: {
      const RawError* e = inner();
      return detail::tuple_debug("Implementation", e ? e->debug() : std::string(), alternate);
    }
    case Kind::ReportDescriptor: {
      const auto* d = descriptor_error();
      return detail::tuple_debug("ReportDescriptor", d ? d->debug(alternate) : std::string(),
                                 alternate);
    }
    case Kind::HidppNotSupported:
      return "HidppNotSupported";
    case Kind::MessageTypeNotSupported:
      return "MessageTypeNotSupported";
    case Kind::InvalidRawReportLength:
      return detail::tuple_debug("InvalidRawReportLength", std::to_string(length()), alternate);
    case Kind::NoResponse:
      return "NoResponse";
    case Kind::Timeout:
      return "Timeout";
  }
  return "Implementation";
}

}  // namespace quillfen::hidpp::channel

/*
 * Gives each HID++ 2.0 error code its enumerator name as text.
 */
#include "core/hid/hidpp_error.hpp"

namespace quillfen::core::hid::hidpp_error {

std::string_view to_string(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::NoError: return "NoError";
    case ErrorCode::Unknown: return "Unknown";
    case ErrorCode::InvalidArgument: return "InvalidArgument";
    case ErrorCode::OutOfRange: return "OutOfRange";
    case ErrorCode::HwError: return "HwError";
    case ErrorCode::LogitechInternal: return "LogitechInternal";
    case ErrorCode::InvalidFeatureIndex: return "InvalidFeatureIndex";
    case ErrorCode::InvalidFunctionId: return "InvalidFunctionId";
    case ErrorCode::Busy: return "Busy";
    case ErrorCode::Unsupported: return "Unsupported";
    case ErrorCode::Unrecognized: return "Unrecognized";
  }
  // Reached only by a value above 10, which a cast to the enum can produce. The switch has no
  // default, so a compiler can still warn about an enumerator without a case.
  return "Unrecognized";
}

}  // namespace quillfen::core::hid::hidpp_error

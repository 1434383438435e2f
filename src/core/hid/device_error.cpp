/*
 * Turns device errors into text in two forms and converts stored ordinals back into enumerators.
 * `to_string` builds a sentence for people, while `debug` prints the alternative's name with its
 * fields, on one line or indented. Both visit the same variant, so a new alternative needs a
 * handler in each before the code compiles. The debug form relies on two small formatters, one for
 * named fields and one for a single text.
 */
#include "core/hid/device_error.hpp"

#include <fmt/format.h>

#include "core/overloaded.hpp"
#include "core/text.hpp"

namespace quillfen::core::hid::device_error {

namespace {

// Indexed by the enumerator's ordinal, so the order must follow `DeviceOperation`. A name left out
// at the end would compile and print as empty text.
constexpr std::array<std::string_view, kDeviceOperationCount> kOperationNames{
    "ResolveFeature", "DumpFeatures",   "ReadDpi",       "ReadDpiCapabilities", "WriteDpi",
    "ReadSmartShift", "WriteSmartShift", "Lighting",     "ReadWheelMode",       "WriteWheelMode",
    "ReadBacklight",  "WriteBacklight", "WriteFnLock",   "Light",               "PlayHaptic",
    "ReadFnLock",     "ReadPointerScaling", "WritePointerScaling"};

// `Name { a: 1, b: 2 }`, or one field per indented line.
std::string struct_debug(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields,
                         bool alternate) {
  // Field values go in exactly as given, so callers must quote text themselves. An index of 255
  // gives `DeviceUnreachable { index: 255 }`; the alternate form puts each field on its own line,
  // indented by four spaces and followed by a comma, with no newline after the closing brace.
  std::string out(name);
  if (!alternate) {
    out += " { ";
    bool first = true;
    for (const auto& [k, v] : fields) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("{}: {}", k, v);
    }
    out += " }";
    return out;
  }
  out += " {\n";
  for (const auto& [k, v] : fields) out += fmt::format("    {}: {},\n", k, v);
  out += "}";
  return out;
}

std::string tuple_debug(std::string_view name, const std::string& text, bool alternate) {
  // Unlike `struct_debug`, this quotes the text itself, so callers pass the raw message.
  if (!alternate) return fmt::format("{}({})", name, core::text::debug_quote(text));
  return fmt::format("{}(\n    {},\n)", name, core::text::debug_quote(text));
}

}  // namespace

std::string_view to_string(DeviceOperation op) noexcept {
  auto i = static_cast<std::size_t>(op);
  // A value outside the table, possible after a cast, prints as "?" instead of reading past the
  // end.
  return i < kOperationNames.size() ? kOperationNames[i] : std::string_view("?");
}

std::optional<DeviceOperation> device_operation_from_ordinal(std::uint8_t ordinal) noexcept {
  // The range is checked before the cast, so an ordinal from a newer or damaged source gives none
  // and not an enumerator without a name.
  if (ordinal >= kDeviceOperationCount) return std::nullopt;
  return static_cast<DeviceOperation>(ordinal);
}

std::optional<hidpp_error::ErrorCode> error_code_from_ordinal(std::uint8_t ordinal) noexcept {
  // `Unrecognized` serves as the upper bound and is itself accepted. It has to stay the highest
  // enumerator, since a code placed after it would be rejected here.
  if (ordinal > static_cast<std::uint8_t>(hidpp_error::ErrorCode::Unrecognized)) return std::nullopt;
  return static_cast<hidpp_error::ErrorCode>(ordinal);
}

DeviceError DeviceError::not_connected(std::optional<std::string_view> name) {
  // The result is an ordinary `Hid` error, so `to_string` puts "HID transport error: " in front of
  // this message.
  if (name) return DeviceError(Hid{fmt::format("the HID device {} is not connected", *name)});
  return DeviceError(Hid{"the HID device is not connected"});
}

std::string DeviceError::to_string() const {
  return std::visit(
      Overloaded{
          [](const Hid& v) { return fmt::format("HID transport error: {}", v.message); },
          [](const DeviceNotFound&) { return std::string("no connected device matched the route"); },
          [](const DeviceUnreachable& v) {
            // The width of 4 includes the `0x` prefix, which leaves two digits: index 1 prints as
            // `0x01`.
            return fmt::format("device at index {:#04x} did not respond to HID++", v.index);
          },
          [](const FeatureUnsupported& v) {
            // Here the width of 6 leaves four digits, so feature 5 prints as `0x0005`.
            return fmt::format("device does not expose HID++ feature {:#06x}", v.feature_hex);
          },
          [](const EmptyDpiList&) { return std::string("device returned no supported DPI values"); },
          [](const Hidpp& v) { return fmt::format("HID++ protocol error: {}", v.message); },
          [](const HidppFeature& v) {
            return fmt::format("HID++ feature error during {} for feature {:#06x}: {}", v.operation,
                               v.feature_hex, hidpp_error::to_string(v.kind));
          },
          [](const UnsupportedResponse& v) {
            return fmt::format("HID++ unsupported response during {} for feature {:#06x}", v.operation,
                               v.feature_hex);
          },
          [](const RequestTimedOut& v) { return fmt::format("HID++ request timed out during {}", v.operation); },
          [](const RuntimeInit& v) {
            return fmt::format("could not initialise the async runtime: {}", v.message);
          },
          [](const AgentUnavailable&) { return std::string("background agent is unavailable"); },
          [](const InvalidLightValue& v) {
            return fmt::format("invalid light value for {}: {}", v.control, v.value);
          },
          [](const LightUnsupported& v) { return fmt::format("light control is unsupported: {}", v.control); },
          [](const AmbiguousRawDevice&) { return std::string("multiple raw HID devices matched the route"); },
      },
      value());
}

std::string DeviceError::debug(bool alternate) const {
  // The namespace is spelled out because a plain `to_string` would find the member function of
  // `DeviceError` first.
  auto op = [](DeviceOperation o) { return std::string(device_error::to_string(o)); };
  return std::visit(
      Overloaded{
          [&](const Hid& v) { return tuple_debug("Hid", v.message, alternate); },
          [](const DeviceNotFound&) { return std::string("DeviceNotFound"); },
          [&](const DeviceUnreachable& v) {
            return struct_debug("DeviceUnreachable", {{"index", std::to_string(v.index)}}, alternate);
          },
          [&](const FeatureUnsupported& v) {
            // Numbers are decimal in this form despite the field's name: feature 0x2201 prints as
            // `feature_hex: 8705`, while `to_string` shows it in hexadecimal.
            return struct_debug("FeatureUnsupported", {{"feature_hex", std::to_string(v.feature_hex)}}, alternate);
          },
          [](const EmptyDpiList&) { return std::string("EmptyDpiList"); },
          [&](const Hidpp& v) { return tuple_debug("Hidpp", v.message, alternate); },
          [&](const HidppFeature& v) {
            // The operation and kind are passed without quotes, so they read as enumerator names
            // and not as strings.
            return struct_debug("HidppFeature",
                                {{"operation", op(v.operation)},
                                 {"feature_hex", std::to_string(v.feature_hex)},
                                 {"kind", std::string(hidpp_error::to_string(v.kind))}},
                                alternate);
          },
          [&](const UnsupportedResponse& v) {
            return struct_debug("UnsupportedResponse",
                                {{"operation", op(v.operation)}, {"feature_hex", std::to_string(v.feature_hex)}},
                                alternate);
          },
          [&](const RequestTimedOut& v) {
            return struct_debug("RequestTimedOut", {{"operation", op(v.operation)}}, alternate);
          },
          [&](const RuntimeInit& v) {
            // The message is a named field here, so it goes through `struct_debug` and needs
            // quoting first, unlike the messages of `Hid` and `Hidpp`.
            return struct_debug("RuntimeInit", {{"message", core::text::debug_quote(v.message)}}, alternate);
          },
          [](const AgentUnavailable&) { return std::string("AgentUnavailable"); },
          [&](const InvalidLightValue& v) {
            return struct_debug("InvalidLightValue",
                                {{"control", core::text::debug_quote(v.control)}, {"value", std::to_string(v.value)}},
                                alternate);
          },
          [&](const LightUnsupported& v) {
            return struct_debug("LightUnsupported", {{"control", core::text::debug_quote(v.control)}}, alternate);
          },
          [](const AmbiguousRawDevice&) { return std::string("AmbiguousRawDevice"); },
      },
      value());
}

}  // namespace quillfen::core::hid::device_error

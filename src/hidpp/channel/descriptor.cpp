/*
 * Turns the bytes of a HID report descriptor into a list of input reports, then judges from that
 * list whether short and long HID++ reports are present. Parsing is one pass: global items change
 * a state that lasts, local items gather usages for the next main item, and an Input item joins
 * both into a field of the report with the current id. Output and Feature items add no report but
 * count in the check against mixing numbered and unnumbered ones. The first error ends the pass,
 * so a partial result is never returned.
 */
#include "hidpp/channel/descriptor.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "hidpp/message.hpp"

namespace quillfen::hidpp::channel::descriptor {

// Only InvalidData carries details, so `alternate` changes the layout of that kind alone.
std::string ParseError::debug(bool alternate) const {
  switch (kind) {
    case Kind::InvalidData:
      if (alternate)
        return fmt::format("InvalidData {{\n    offset: {},\n    message: {},\n}}", offset,
                           core::text::debug_quote(message));
      return fmt::format("InvalidData {{ offset: {}, message: {} }}", offset,
                         core::text::debug_quote(message));
    case Kind::OutOfBounds:
      return "OutOfBounds";
    case Kind::MismatchingReportId:
      return "MismatchingReportId";
  }
  return "OutOfBounds";
}

namespace {

// Lasts across main items and is what Push saves and Pop restores. An empty `report_id` means no
// Report ID item is in force.
struct Globals {
  std::uint16_t usage_page = 0;
  std::optional<std::uint8_t> report_id;
};

struct Locals {
  std::vector<Usage> usages;
  std::optional<Usage> min;
  std::optional<Usage> max;
  void clear() {
    usages.clear();
    min.reset();
    max.reset();
  }
};

// The page is fixed when the item is read, so a later Usage Page item leaves gathered usages
// alone. Four bytes 0xFF000001 give page 0xFF00, id 1; one byte 0x01 under page 0xFF00 gives the
// same.
Usage make_usage(std::uint32_t value, std::size_t size, std::uint16_t page) {
  // A four-byte usage carries its own page in the upper half.
  if (size == 4) return {static_cast<std::uint16_t>(value >> 16), static_cast<std::uint16_t>(value)};
  return {page, static_cast<std::uint16_t>(value)};
}

}  // namespace

std::expected<ReportDescriptor, ParseError> parse(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::unexpected(ParseError::invalid_data(0, "Empty report descriptor"));

  ReportDescriptor out;
  Globals globals;
  std::vector<Globals> stack;
  Locals locals;
  bool saw_unnumbered_main = false;
  bool saw_numbered_main = false;

  std::size_t pos = 0;
  while (pos < bytes.size()) {
    // Error offsets point at the item's prefix byte, not at its data.
    const std::size_t item_at = pos;
    const std::uint8_t prefix = bytes[pos++];
    // Must come before the short-item decoding, where 0xFE would read as reserved type 3 and end
    // the parse.
    if (prefix == 0xFE) {  // long item: size, tag, data
      if (pos + 2 > bytes.size()) return std::unexpected(ParseError::out_of_bounds());
      const std::size_t size = bytes[pos];
      pos += 2;
      if (pos + size > bytes.size()) return std::unexpected(ParseError::out_of_bounds());
      pos += size;
      continue;
    }
    // Size code 3 means four bytes; 0 to 2 are literal. Prefix 0x85 gives size 1, type 1, tag 8: a
    // Report ID.
    const std::size_t size = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
    const int type = (prefix >> 2) & 0x03;
    const int tag = prefix >> 4;
    if (pos + size > bytes.size()) return std::unexpected(ParseError::out_of_bounds());
    std::uint32_t value = 0;
    // Data is little-endian: bytes 00 FF give 0xFF00. An item without data has value 0.
    for (std::size_t i = 0; i < size; ++i) value |= static_cast<std::uint32_t>(bytes[pos + i]) << (8 * i);
    pos += size;

    switch (type) {
      case 0: {  // main
        if (tag == 0x8 || tag == 0x9 || tag == 0xB) {
          (globals.report_id ? saw_numbered_main : saw_unnumbered_main) = true;
          // An Input before the first Report ID item and another after it, for example, end the
          // parse here.
          if (saw_numbered_main && saw_unnumbered_main)
            return std::unexpected(ParseError::mismatching_report_id());
          if (tag == 0x8) {
            Field field;
            field.array = (value & 0x02) == 0;
            // Single usages come first and the range's ends last; `first_usage_in` relies on this
            // order. A range 1 to 2 alone gives {1, 2}, and a range 1 to 1 gives {1}.
            field.usages = locals.usages;
            if (locals.min && locals.max) {
              // A range stands for its first and last usage.
              field.usages.push_back(*locals.min);
              if (!(*locals.max == *locals.min)) field.usages.push_back(*locals.max);
            }
            Report* report = nullptr;
            // Two empty ids compare equal, so all unnumbered fields gather in one report.
            for (auto& r : out.input_reports)
              if (r.report_id == globals.report_id) report = &r;
            if (!report) {
              out.input_reports.push_back(Report{globals.report_id, {}});
              report = &out.input_reports.back();
            }
            report->fields.push_back(std::move(field));
          }
        } else if (tag != 0xA && tag != 0xC) {
          return std::unexpected(
              ParseError::invalid_data(item_at, fmt::format("unknown main item tag {:#x}", tag)));
        }
        // Collection items clear too, or the usage naming a collection would become the first
        // usage of the field inside it.
        locals.clear();
        break;
      }
      case 1:  // global
        switch (tag) {
          case 0x0:
            globals.usage_page = static_cast<std::uint16_t>(value);
            break;
          case 0x8:
            if (value == 0 || value > 0xFF) return std::unexpected(ParseError::mismatching_report_id());
            globals.report_id = static_cast<std::uint8_t>(value);
            break;
          case 0xA:
            // Saves a copy; the current values stay in force until changed.
            stack.push_back(globals);
            break;
          case 0xB:
            if (stack.empty()) return std::unexpected(ParseError::invalid_data(item_at, "pop without push"));
            globals = stack.back();
            stack.pop_back();
            break;
          default:
            break;
        }
        break;
      case 2:  // local
        if (tag == 0x0) locals.usages.push_back(make_usage(value, size, globals.usage_page));
        else if (tag == 0x1) locals.min = make_usage(value, size, globals.usage_page);
        else if (tag == 0x2) locals.max = make_usage(value, size, globals.usage_page);
        break;
      default:
        return std::unexpected(ParseError::invalid_data(item_at, "reserved item type"));
    }
  }
  return out;
}

namespace {

// Looks at the first field only. With limits (2, 2), usages 1 to 2 pass, while a lone usage 1
// fails because its last id is below 2.
bool first_usage_in(const Report& report, std::uint16_t max_first_id, std::uint16_t min_last_id) {
  if (report.fields.empty()) return false;
  const auto& field = report.fields.front();
  if (!field.array || field.usages.empty()) return false;
  const auto& first = field.usages.front();
  const auto& last = field.usages.back();
  return first.page == 0xFF00 && first.id <= max_first_id && last.id >= min_last_id;
}

// An unnumbered descriptor parses to a single report, which answers for whatever id is asked. The
// pointer refers into `desc`.
const Report* input_report_for(const ReportDescriptor& desc, std::uint8_t id) {
  if (desc.input_reports.empty()) return nullptr;
  if (!desc.input_reports.front().report_id) return &desc.input_reports.front();
  for (const auto& r : desc.input_reports)
    if (r.report_id == id) return &r;
  return nullptr;
}

}  // namespace

// Without report ids both checks see the same report, so a first array field with usages 1 to 2 on
// page 0xFF00 sets both flags.
ReportSupport report_support_from_descriptor(const ReportDescriptor& desc) noexcept {
  ReportSupport support;
  if (const auto* r = input_report_for(desc, kShortReportId)) support.short_supported = first_usage_in(*r, 1, 1);
  if (const auto* r = input_report_for(desc, kLongReportId)) support.long_supported = first_usage_in(*r, 2, 2);
  return support;
}

}  // namespace quillfen::hidpp::channel::descriptor

// A small HID report-descriptor parser: enough to find the input reports of
// a descriptor and the usages of their fields, which is what the channel
// needs to tell whether a node carries short and long HID++ reports when the
// node cannot say so itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "hidpp/channel/raw.hpp"

namespace quillfen::hidpp::channel::descriptor {

struct ParseError {
  enum class Kind : std::uint8_t { InvalidData, OutOfBounds, MismatchingReportId };
  Kind kind = Kind::InvalidData;
  std::size_t offset = 0;  // InvalidData only
  std::string message;     // InvalidData only

  static ParseError invalid_data(std::size_t offset, std::string message) {
    return {Kind::InvalidData, offset, std::move(message)};
  }
  static ParseError out_of_bounds() { return {Kind::OutOfBounds, 0, {}}; }
  static ParseError mismatching_report_id() { return {Kind::MismatchingReportId, 0, {}}; }

  // `InvalidData { offset: 0, message: "Empty report descriptor" }`, `OutOfBounds`, ...
  std::string debug(bool alternate = false) const;
};

struct Usage {
  std::uint16_t page = 0;
  std::uint16_t id = 0;
  friend bool operator==(const Usage&, const Usage&) = default;
};

struct Field {
  bool array = false;  // an array field (Input item without the Variable flag)
  std::vector<Usage> usages;
};

struct Report {
  std::optional<std::uint8_t> report_id;
  std::vector<Field> fields;
};

struct ReportDescriptor {
  std::vector<Report> input_reports;  // in order of first appearance
};

std::expected<ReportDescriptor, ParseError> parse(std::span<const std::uint8_t> bytes);

// What the report descriptor says about the node's HID++ report kinds.
ReportSupport report_support_from_descriptor(const ReportDescriptor& desc) noexcept;

}  // namespace quillfen::hidpp::channel::descriptor

// The report descriptor reader: lists the (usage page, usage) pair of every
// collection a node's report descriptor opens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "async_hid/error.hpp"

namespace quillfen::async_hid::backend::hidraw::descriptor {

struct UsagePair {
  std::uint16_t usage_page = 0;
  std::uint16_t usage = 0;
  friend bool operator==(const UsagePair&, const UsagePair&) = default;
};

// `dir`/device/report_descriptor, whole. Failures pass through
// `error_from_io`.
std::expected<std::vector<std::uint8_t>, Error> read_report_descriptor(const std::filesystem::path& dir);

// A lazy walk over descriptor bytes; the bytes must outlive it.
class UsagePairs {
 public:
  explicit UsagePairs(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}
  // The next pair, or none at the end.
  std::optional<UsagePair> next();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::uint16_t page_ = 0;
};

// Every pair, for callers that want them all.
std::vector<UsagePair> usage_pairs(std::span<const std::uint8_t> bytes);

}  // namespace quillfen::async_hid::backend::hidraw::descriptor

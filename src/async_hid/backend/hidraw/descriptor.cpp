/*
 * Reads a hidraw node's report descriptor from sysfs and walks its items to find the usage that
 * opens each collection. The walk keeps its position and usage page between calls, so pairs come
 * out one at a time and a caller can stop early. The list form simply drains that walk.
 */
#include "async_hid/backend/hidraw/descriptor.hpp"

#include "core/files.hpp"

namespace quillfen::async_hid::backend::hidraw::descriptor {

std::expected<std::vector<std::uint8_t>, Error> read_report_descriptor(const std::filesystem::path& dir) {
  auto bytes = core::files::read_file(dir / "device" / "report_descriptor");
  if (!bytes) return std::unexpected(error_from_io(std::move(bytes.error())));
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// A usage waits in `pending` until a collection item claims it, while the page carries over
// between calls. The bytes 05 01 09 06 A1 01 set page 1, then usage 6, and the A1 item yields {1,
// 6} with `pos_` at 6.
std::optional<UsagePair> UsagePairs::next() {
  const std::size_t start = pos_;
  const std::size_t size = bytes_.size();
  std::optional<std::uint32_t> pending;
  while (pos_ < size) {
    const std::uint8_t prefix = bytes_[pos_];
    if (prefix >= 0xF0) {
      if (pos_ + 1 >= size) break;  // no data-size byte
      // Long item: prefix, size byte and tag byte precede the data, hence 3 plus the size.
      pos_ += 3 + static_cast<std::size_t>(bytes_[pos_ + 1]);
      continue;
    }
    static constexpr std::size_t kSizes[4] = {0, 1, 2, 4};
    const std::size_t data_len = kSizes[prefix & 0x03];
    const std::uint8_t tag = static_cast<std::uint8_t>(prefix & 0xFC);
    if (tag == 0x04 || tag == 0x08) {
      if (size - pos_ - 1 < data_len) {
        (void)error_from_io(IoError::custom(std::errc::io_error, "failed to fill whole buffer"));
        break;
      }
      std::uint32_t data = 0;
      for (std::size_t i = 0; i < data_len; ++i) {
        data |= static_cast<std::uint32_t>(bytes_[pos_ + 1 + i]) << (8 * i);
      }
      if (tag == 0x04) {
        page_ = static_cast<std::uint16_t>(data & 0xFFFF);
      } else {
        pending = data;
      }
    } else if (tag == 0xA0) {
      if (pending) {
        pos_ += 1 + data_len;
        return UsagePair{page_, static_cast<std::uint16_t>(*pending & 0xFFFF)};
      }
    } else if (tag == 0x80 || tag == 0x90 || tag == 0xB0 || tag == 0xC0) {
      // These main items use up the usages before them, so a field's usage can't name a later
      // collection.
      pending.reset();
    }
    pos_ += 1 + data_len;
  }
  // A usage that no collection claimed counts only when nothing else has.
  if (start == 0 && pending) {
    if (pos_ < size) pos_ = size;
    return UsagePair{page_, static_cast<std::uint16_t>(*pending & 0xFFFF)};
  }
  if (pos_ < size) pos_ = size;
  return std::nullopt;
}

std::vector<UsagePair> usage_pairs(std::span<const std::uint8_t> bytes) {
  std::vector<UsagePair> out;
  UsagePairs pairs(bytes);
  while (auto p = pairs.next()) out.push_back(*p);
  return out;
}

}  // namespace quillfen::async_hid::backend::hidraw::descriptor

// One HID++ report without its report id, and the header of a HID++ 2.0
// request.
//
// Three byte numberings meet here: report bytes (report id at 0), message
// bytes (device index at 0, i.e. report byte n is message byte n - 1) and
// parameters (p0 is message byte 3). The accessors name them so callers
// never do the arithmetic themselves.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillfen::hidpp {

inline constexpr std::uint8_t kShortReportId = 0x10;
inline constexpr std::uint8_t kLongReportId = 0x11;
inline constexpr std::size_t kShortReportLen = 7;
inline constexpr std::size_t kLongReportLen = 20;

enum class MessageKind : std::uint8_t { Short, Long };

class HidppMessage {
 public:
  static constexpr std::size_t kShortLen = 6;
  static constexpr std::size_t kLongLen = 19;
  static constexpr std::size_t kShortParams = 3;
  static constexpr std::size_t kLongParams = 16;

  // An all-zero short message.
  constexpr HidppMessage() noexcept = default;

  // From message bytes; missing bytes are zero, extra bytes are cut.
  static constexpr HidppMessage make_short(std::span<const std::uint8_t> bytes) noexcept {
    return HidppMessage(MessageKind::Short, bytes);
  }
  static constexpr HidppMessage make_long(std::span<const std::uint8_t> bytes) noexcept {
    return HidppMessage(MessageKind::Long, bytes);
  }
  static constexpr HidppMessage make(MessageKind kind, std::span<const std::uint8_t> bytes) noexcept {
    return HidppMessage(kind, bytes);
  }

  // From report bytes: a short report is exactly 7 bytes with id 0x10, a
  // long one exactly 20 bytes with id 0x11; anything else is not HID++.
  static constexpr std::optional<HidppMessage> from_report(
      std::span<const std::uint8_t> report) noexcept {
    if (report.size() == kShortReportLen && report[0] == kShortReportId)
      return HidppMessage(MessageKind::Short, report.subspan(1));
    if (report.size() == kLongReportLen && report[0] == kLongReportId)
      return HidppMessage(MessageKind::Long, report.subspan(1));
    return std::nullopt;
  }

  constexpr MessageKind kind() const noexcept { return kind_; }
  constexpr bool is_long() const noexcept { return kind_ == MessageKind::Long; }
  constexpr bool is_short() const noexcept { return kind_ == MessageKind::Short; }
  // 6 or 19.
  constexpr std::size_t size() const noexcept { return is_long() ? kLongLen : kShortLen; }
  // The significant message bytes.
  constexpr std::span<const std::uint8_t> bytes() const noexcept {
    return std::span<const std::uint8_t>(data_.data(), size());
  }
  // All 19 slots (a short message's tail is zero).
  constexpr const std::array<std::uint8_t, kLongLen>& storage() const noexcept { return data_; }

  // Message byte i; 0 beyond the message's length.
  constexpr std::uint8_t byte(std::size_t i) const noexcept { return i < size() ? data_[i] : 0; }
  constexpr void set_byte(std::size_t i, std::uint8_t v) noexcept {
    if (i < size()) data_[i] = v;
  }

  constexpr std::uint8_t device_index() const noexcept { return data_[0]; }
  // HID++ 2.0 feature index; HID++ 1.0 sub-id.
  constexpr std::uint8_t feature_index() const noexcept { return data_[1]; }
  constexpr std::uint8_t sub_id() const noexcept { return data_[1]; }
  // HID++ 2.0 function << 4 | software id; HID++ 1.0 register address.
  constexpr std::uint8_t function_byte() const noexcept { return data_[2]; }
  constexpr std::uint8_t address() const noexcept { return data_[2]; }
  constexpr std::uint8_t function() const noexcept { return static_cast<std::uint8_t>(data_[2] >> 4); }
  constexpr std::uint8_t software_id() const noexcept {
    return static_cast<std::uint8_t>(data_[2] & 0x0F);
  }
  // Parameter p_i (message byte 3 + i); 0 beyond the message's length.
  constexpr std::uint8_t param(std::size_t i) const noexcept { return byte(3 + i); }
  // Report byte i (report id at 0).
  constexpr std::uint8_t report_byte(std::size_t i) const noexcept {
    return i == 0 ? report_id() : byte(i - 1);
  }
  constexpr std::uint8_t report_id() const noexcept {
    return is_long() ? kLongReportId : kShortReportId;
  }

  // The three header bytes: device index, feature index / sub-id, function
  // and software id / register address.
  constexpr std::array<std::uint8_t, 3> header() const noexcept { return {data_[0], data_[1], data_[2]}; }

  // The report as written to the node: report id, then the message bytes.
  // Returns 7 or 20.
  constexpr std::size_t frame(std::array<std::uint8_t, kLongReportLen>& out) const noexcept {
    out.fill(0);
    out[0] = report_id();
    std::copy_n(data_.begin(), size(), out.begin() + 1);
    return size() + 1;
  }

  // A short message zero-extended to a long one (its three parameters
  // become the first three of sixteen); a long message unchanged.
  constexpr HidppMessage to_long() const noexcept {
    HidppMessage m = *this;
    m.kind_ = MessageKind::Long;
    return m;
  }

  // Same kind and same significant bytes.
  friend constexpr bool operator==(const HidppMessage& a, const HidppMessage& b) noexcept {
    return a.kind_ == b.kind_ && a.data_ == b.data_;
  }

 private:
  constexpr HidppMessage(MessageKind kind, std::span<const std::uint8_t> bytes) noexcept : kind_(kind) {
    const std::size_t n = std::min(bytes.size(), size());
    for (std::size_t i = 0; i < n; ++i) data_[i] = bytes[i];
  }

  MessageKind kind_ = MessageKind::Short;
  // Invariant: bytes past size() are zero.
  std::array<std::uint8_t, kLongLen> data_{};
};

// The header of a HID++ 2.0 request before it is packed.
struct RequestHeader {
  std::uint8_t device_index = 0;
  std::uint8_t feature_index = 0;
  std::uint8_t function = 0;     // 0 to 15
  std::uint8_t software_id = 0;  // 1 to 15

  // function << 4 | software id (message byte 2).
  constexpr std::uint8_t function_byte() const noexcept {
    return static_cast<std::uint8_t>(((function & 0x0F) << 4) | (software_id & 0x0F));
  }
  static constexpr RequestHeader of(const HidppMessage& m) noexcept {
    return {m.device_index(), m.feature_index(), m.function(), m.software_id()};
  }
  friend constexpr bool operator==(const RequestHeader&, const RequestHeader&) = default;
};

// Packs a request: three parameters make a short message, sixteen a long one.
constexpr HidppMessage pack(const RequestHeader& h, const std::array<std::uint8_t, 3>& params) noexcept {
  const std::array<std::uint8_t, 6> b{h.device_index, h.feature_index, h.function_byte(),
                                      params[0], params[1], params[2]};
  return HidppMessage::make_short(b);
}
constexpr HidppMessage pack(const RequestHeader& h, const std::array<std::uint8_t, 16>& params) noexcept {
  std::array<std::uint8_t, 19> b{};
  b[0] = h.device_index;
  b[1] = h.feature_index;
  b[2] = h.function_byte();
  std::copy(params.begin(), params.end(), b.begin() + 3);
  return HidppMessage::make_long(b);
}

}  // namespace quillfen::hidpp

/*
 * Writes and reads the payload primitives, with integers, text lengths and tags sharing one varint
 * form. Writer methods advance the position with or without a buffer, which is what makes the
 * counting and filling passes of `encode_exact` agree. Reader methods consume bytes from the
 * front, so they must be called in the order the writer used. They report bad input by throwing
 * `Failure`, which `decode_whole` catches; a reader used outside it needs its own handler.
 */
#include "ipc/codec.hpp"

#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/text.hpp"

namespace quillfen::ipc::codec {

namespace {

constexpr std::uint64_t NANOS_PER_SECOND = 1'000'000'000;

std::string end_of_data() { return "io error: unexpected end of file"; }

}  // namespace

void Writer::raw(std::span<const std::uint8_t> bytes) noexcept {
  // An empty span may hold a null pointer, which memcpy need not accept even for zero bytes.
  if (out_ && !bytes.empty()) std::memcpy(out_ + pos_, bytes.data(), bytes.size());
  pos_ += bytes.size();
}

void Writer::varint(std::uint64_t v) noexcept {
  auto le = [this](std::uint64_t value, int n) {
    for (int i = 0; i < n; ++i) byte(static_cast<std::uint8_t>(value >> (8 * i)));
  };
  // Values up to 250 are their own single byte, leaving the higher bytes free as prefixes: 250 is
  // FA, 251 is FB FB 00 and 300 is FB 2C 01. The limits must match `varint_size`.
  if (v <= 250) {
    byte(static_cast<std::uint8_t>(v));
  } else if (v <= 0xFFFF) {
    byte(0xFB);
    le(v, 2);
  } else if (v <= 0xFFFFFFFF) {
    byte(0xFC);
    le(v, 4);
  } else {
    byte(0xFD);
    le(v, 8);
  }
}

void Writer::text(std::string_view s) noexcept {
  varint(s.size());
  raw({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

void Writer::f32(float f) noexcept {
  const auto bits = std::bit_cast<std::uint32_t>(f);
  for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void Reader::fail(std::string message) { throw Failure{std::move(message)}; }

void Reader::need(std::size_t n) const {
  // `pos_` never passes the end, so this subtraction cannot wrap, while `pos_ + n` could for a
  // huge `n`.
  if (bytes_.size() - pos_ < n) fail(end_of_data());
}

std::uint8_t Reader::byte() {
  need(1);
  return bytes_[pos_++];
}

bool Reader::boolean() {
  const auto b = byte();
  if (b > 1) fail(fmt::format("invalid u8 while decoding bool, expected 0 or 1, found {}", b));
  return b == 1;
}

std::uint64_t Reader::varint() {
  const auto first = byte();
  int n = 0;
  switch (first) {
    case 0xFB: n = 2; break;
    case 0xFC: n = 4; break;
    case 0xFD: n = 8; break;
    case 0xFE: fail("Invalid value (u128 range): you may have a version or configuration disagreement?");
    case 0xFF:
      fail(
          "Byte 255 is treated as an extension point; it should not be encoding anything.\n"
          "Do you have a mismatched encoder version or configuration?");
    default: return first;
  }
  need(static_cast<std::size_t>(n));
  std::uint64_t v = 0;
  // Widened before the shift, because the top byte moves by 56 bits. A long form holding a small
  // value is accepted: FB 05 00 reads as 5.
  for (int i = 0; i < n; ++i) v |= std::uint64_t{bytes_[pos_ + static_cast<std::size_t>(i)]} << (8 * i);
  pos_ += static_cast<std::size_t>(n);
  return v;
}

std::uint64_t Reader::u64() { return varint(); }

std::uint32_t Reader::u32() {
  const auto v = varint();
  if (v > std::numeric_limits<std::uint32_t>::max()) {
    fail(fmt::format("Invalid u32 {}: you may have a version disagreement?", v));
  }
  return static_cast<std::uint32_t>(v);
}

std::uint16_t Reader::u16() {
  const auto v = varint();
  if (v > std::numeric_limits<std::uint16_t>::max()) {
    fail(fmt::format("Invalid u16 {}: you may have a version disagreement?", v));
  }
  return static_cast<std::uint16_t>(v);
}

std::uint32_t Reader::tag(std::uint32_t count) {
  const auto t = u32();
  if (t >= count) {
    fail(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", t, count));
  }
  return t;
}

bool Reader::marker() {
  const auto b = byte();
  if (b > 1) fail(fmt::format("tag for enum is not valid, found {}", b));
  return b == 1;
}

std::string Reader::text() {
  const auto len = varint();
  // Checked against what is present before anything is reserved.
  if (len > bytes_.size() - pos_) fail("io error: ");
  const std::string_view s(reinterpret_cast<const char*>(bytes_.data() + pos_), static_cast<std::size_t>(len));
  if (const auto bad = core::text::utf8_error_offset(s)) {
    std::size_t bad_len = 1;
    core::text::decode_utf8(s, *bad, &bad_len);
    // A bad sequence that reaches the end of the text is reported as incomplete, not invalid. The
    // index counts from the start of this text, not of the payload.
    if (*bad + bad_len >= s.size() && bad_len < 4) {
      fail(fmt::format("string is not valid utf8: incomplete utf-8 byte sequence from index {}", *bad));
    }
    fail(fmt::format("string is not valid utf8: invalid utf-8 sequence of {} bytes from index {}", bad_len, *bad));
  }
  pos_ += s.size();
  return std::string(s);
}

float Reader::f32() {
  const auto b = raw<4>();
  const std::uint32_t bits = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                             std::uint32_t{b[3]} << 24;
  return std::bit_cast<float>(bits);
}

WireDuration Reader::duration() {
  const auto secs = u64();
  const auto nanos = u32();
  // Whole seconds among the nanoseconds move up: 1 s with 2,500,000,000 ns becomes 3 s and
  // 500,000,000 ns. The carry is at most 4 and is tested before the addition could wrap.
  const auto carry = nanos / NANOS_PER_SECOND;
  if (secs > std::numeric_limits<std::uint64_t>::max() - carry) fail("overflow deserializing Duration");
  return WireDuration{secs + carry, static_cast<std::uint32_t>(nanos % NANOS_PER_SECOND)};
}

void Reader::finish() const {
  if (pos_ != bytes_.size()) fail("Slice had bytes remaining after deserialization");
}

}  // namespace quillfen::ipc::codec

// The compact binary encoding of every IPC payload: little-endian varints
// with three long forms, one-byte bools and optional markers, u32 enum tags,
// length-prefixed UTF-8 texts and counted lists. Encoding runs twice over one
// writer type, first counting and then filling a buffer of exactly that size.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfen::ipc {

// Why a payload did not decode; the text is what a client reports.
struct DecodeError {
  std::string message;
  const std::string& to_string() const noexcept { return message; }
  bool operator==(const DecodeError&) const = default;
};

// A duration as it travels: seconds and carried nanoseconds (below 10^9).
struct WireDuration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;
  bool operator==(const WireDuration&) const = default;
};

namespace codec {

// Reserved up front for a list, whatever count the payload claims.
inline constexpr std::size_t LIST_RESERVE_BYTES = std::size_t{1} << 20;

inline constexpr std::size_t varint_size(std::uint64_t v) noexcept {
  if (v <= 250) return 1;
  if (v <= 0xFFFF) return 3;
  if (v <= 0xFFFFFFFF) return 5;
  return 9;
}

// Counts when built without a buffer, writes when given one.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::uint8_t* out) noexcept : out_(out) {}

  void byte(std::uint8_t b) noexcept {
    if (out_) out_[pos_] = b;
    ++pos_;
  }
  void boolean(bool b) noexcept { byte(b ? 1 : 0); }
  void raw(std::span<const std::uint8_t> bytes) noexcept;
  void varint(std::uint64_t v) noexcept;
  void tag(std::size_t t) noexcept { varint(t); }
  void marker(bool present) noexcept { byte(present ? 1 : 0); }
  void text(std::string_view s) noexcept;
  void f32(float f) noexcept;
  void duration(WireDuration d) noexcept {
    varint(d.seconds);
    varint(d.nanos);
  }
  std::size_t size() const noexcept { return pos_; }

 private:
  std::uint8_t* out_ = nullptr;
  std::size_t pos_ = 0;
};

// Thrown by a reader inside a decoder only; the decode entry points turn it
// into a `DecodeError`.
struct Failure {
  std::string message;
};

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

  std::uint8_t byte();
  bool boolean();
  std::uint64_t u64();
  std::uint32_t u32();
  std::uint16_t u16();
  // An enum tag below `count`.
  std::uint32_t tag(std::uint32_t count);
  // An optional value's one-byte marker.
  bool marker();
  std::string text();
  float f32();
  WireDuration duration();
  template <std::size_t N>
  std::array<std::uint8_t, N> raw() {
    need(N);
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = bytes_[pos_ + i];
    pos_ += N;
    return out;
  }
  // A list's element count as claimed; see `reserve_for`.
  std::uint64_t count() { return u64(); }
  // Fails when bytes are left.
  void finish() const;
  bool at_end() const noexcept { return pos_ == bytes_.size(); }

  [[noreturn]] static void fail(std::string message);

 private:
  void need(std::size_t n) const;
  std::uint64_t varint();

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

template <class T>
std::size_t reserve_for(std::uint64_t count) noexcept {
  constexpr std::size_t cap = LIST_RESERVE_BYTES / (sizeof(T) ? sizeof(T) : 1);
  return count < cap ? static_cast<std::size_t>(count) : cap;
}

// Encodes with `put(writer)` into a buffer of exactly the counted size.
template <class Put>
std::vector<std::uint8_t> encode_exact(Put&& put) {
  Writer counter;
  put(counter);
  std::vector<std::uint8_t> out(counter.size());
  Writer writer(out.data());
  put(writer);
  return out;
}

// Runs `get(reader)` over the whole payload.
template <class Get>
auto decode_whole(std::span<const std::uint8_t> bytes, Get&& get)
    -> std::expected<decltype(get(std::declval<Reader&>())), DecodeError> {
  try {
    Reader reader(bytes);
    auto value = get(reader);
    reader.finish();
    return value;
  } catch (Failure& f) {
    return std::unexpected(DecodeError{std::move(f.message)});
  }
}

}  // namespace codec
}  // namespace quillfen::ipc

// HID++ 1.0 register access (in practice a receiver's, at device index
// 0xFF): short register read and write, long register read and write.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "hidpp/channel.hpp"
#include "hidpp/message.hpp"
#include "hidpp/debug_form.hpp"

namespace quillfen::hidpp::protocol::v10 {

inline constexpr std::uint8_t kWriteShort = 0x80;
inline constexpr std::uint8_t kReadShort = 0x81;
inline constexpr std::uint8_t kWriteLong = 0x82;
inline constexpr std::uint8_t kReadLong = 0x83;
inline constexpr std::uint8_t kErrorSubId = 0x8F;

enum class ErrorCode : std::uint8_t {
  Success = 0x00,
  InvalidSubId = 0x01,
  InvalidAddress = 0x02,
  InvalidValue = 0x03,
  ConnectFail = 0x04,
  TooManyDevices = 0x05,
  AlreadyExists = 0x06,
  Busy = 0x07,
  UnknownDevice = 0x08,
  ResourceError = 0x09,
  RequestUnavailable = 0x0A,
  InvalidParamValue = 0x0B,
  WrongPinCode = 0x0C,
};

// The code's name.
std::string_view to_string(ErrorCode code) noexcept;
// Codes 0x00 to 0x0C; none above.
std::optional<ErrorCode> error_code_from_device(std::uint8_t code) noexcept;

class Error {
 public:
  enum class Kind : std::uint8_t { Channel, RegisterAccess, UnsupportedResponse };

  static Error channel(channel::Error e) { return Error(std::move(e)); }
  static Error register_access(ErrorCode code) { return Error(code); }
  static Error unsupported_response() { return Error(); }

  Error(Error&&) noexcept = default;
  Error& operator=(Error&&) noexcept = default;

  Kind kind() const noexcept { return kind_; }
  const channel::Error* channel_error() const noexcept { return channel_ ? &*channel_ : nullptr; }
  std::optional<ErrorCode> code() const noexcept {
    return kind_ == Kind::RegisterAccess ? std::optional(code_) : std::nullopt;
  }

  std::string_view to_string() const noexcept;
  // `RegisterAccess(Busy)`, `Channel(Timeout)`, `UnsupportedResponse`.
  std::string debug(bool alternate = false) const;

 private:
  explicit Error(channel::Error e) : kind_(Kind::Channel), channel_(std::move(e)) {}
  explicit Error(ErrorCode code) : kind_(Kind::RegisterAccess), code_(code) {}
  Error() : kind_(Kind::UnsupportedResponse) {}

  Kind kind_;
  ErrorCode code_ = ErrorCode::Success;
  std::optional<channel::Error> channel_;
};

// Accepts the reply to a request of `sub_id` at (`device_index`,
// `address`), or the 0x8F error report for it. With `echo`, the reply's
// byte 4 (report numbering) must equal it as well.
channel::pending::ReplyMatcher matcher(std::uint8_t device_index, std::uint8_t sub_id, std::uint8_t address,
                                       std::optional<std::uint8_t> echo = std::nullopt);

using Channel = std::shared_ptr<channel::HidppChannel>;

// Value bytes 4 to 6 of the reply.
asio::awaitable<std::expected<std::array<std::uint8_t, 3>, Error>> read_register(
    Channel channel, std::uint8_t device_index, std::uint8_t address, std::array<std::uint8_t, 3> params);
// The whole reply.
asio::awaitable<std::expected<HidppMessage, Error>> write_register(
    Channel channel, std::uint8_t device_index, std::uint8_t address, std::array<std::uint8_t, 3> params);
// Value bytes 4 to 19; the reply must repeat params[0] in its byte 4.
asio::awaitable<std::expected<std::array<std::uint8_t, 16>, Error>> read_long_register(
    Channel channel, std::uint8_t device_index, std::uint8_t address, std::array<std::uint8_t, 3> params);
// The same without the echo check.
asio::awaitable<std::expected<std::array<std::uint8_t, 16>, Error>> read_long_register_unchecked(
    Channel channel, std::uint8_t device_index, std::uint8_t address, std::array<std::uint8_t, 3> params);
asio::awaitable<std::expected<void, Error>> write_long_register(
    Channel channel, std::uint8_t device_index, std::uint8_t address, std::array<std::uint8_t, 16> data);

// The request behind both long reads.
asio::awaitable<std::expected<std::array<std::uint8_t, 16>, Error>> long_register_request(
    Channel channel, std::uint8_t device_index, std::uint8_t address, std::array<std::uint8_t, 3> params,
    bool echo, std::uint8_t expected_echo);

}  // namespace quillfen::hidpp::protocol::v10

namespace quillfen::hidpp {
// The short path by which the HID++ 1.0 error types are named.
namespace v10 = protocol::v10;
}  // namespace quillfen::hidpp

template <>
struct fmt::formatter<quillfen::hidpp::protocol::v10::ErrorCode> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(quillfen::hidpp::protocol::v10::ErrorCode c, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(quillfen::hidpp::protocol::v10::to_string(c), ctx);
  }
};

template <>
struct fmt::formatter<quillfen::hidpp::protocol::v10::Error> : quillfen::hidpp::DebugFormatter<quillfen::hidpp::protocol::v10::Error> {};

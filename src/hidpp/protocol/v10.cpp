/*
 * Each register call here builds one request message, sends it with a matcher that recognises its
 * answer, and sorts that answer into a value or an Error. The sorting is done in one place,
 * exchange, so the public calls differ only in sub id, message length and how much of the reply
 * they hand back. The request and its matcher must be given the same device index, sub id and
 * address, or the answer is never recognised. Nothing is kept between calls.
 */
#include "hidpp/protocol/v10.hpp"

#include "hidpp/debug_form.hpp"

namespace quillfen::hidpp::protocol::v10 {

std::string_view to_string(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::Success: return "Success";
    case ErrorCode::InvalidSubId: return "InvalidSubId";
    case ErrorCode::InvalidAddress: return "InvalidAddress";
    case ErrorCode::InvalidValue: return "InvalidValue";
    case ErrorCode::ConnectFail: return "ConnectFail";
    case ErrorCode::TooManyDevices: return "TooManyDevices";
    case ErrorCode::AlreadyExists: return "AlreadyExists";
    case ErrorCode::Busy: return "Busy";
    case ErrorCode::UnknownDevice: return "UnknownDevice";
    case ErrorCode::ResourceError: return "ResourceError";
    case ErrorCode::RequestUnavailable: return "RequestUnavailable";
    case ErrorCode::InvalidParamValue: return "InvalidParamValue";
    case ErrorCode::WrongPinCode: return "WrongPinCode";
  }
  return "Success";
}

// The codes run from 0x00 to 0x0C without a gap, so one comparison guards the cast: 0x0C gives
// WrongPinCode, 0x0D gives none. A new code needs this bound raised and a case in to_string.
std::optional<ErrorCode> error_code_from_device(std::uint8_t code) noexcept {
  if (code > 0x0C) return std::nullopt;
  return static_cast<ErrorCode>(code);
}

std::string_view Error::to_string() const noexcept {
  switch (kind_) {
    case Kind::Channel: return "the HID++ channel returned an error";
    case Kind::RegisterAccess: return "a HID++1.0 register access resulted in an error";
    case Kind::UnsupportedResponse: return "the received response from the device is (partly) unsupported";
  }
  return "the received response from the device is (partly) unsupported";
}

std::string Error::debug(bool alternate) const {
  switch (kind_) {
    // Dereferencing channel_ relies on the constructors: the one that sets Kind::Channel is also
    // the one that fills it. `alternate` is handed on so that the nested error takes the same form
    // as the outer one.
    case Kind::Channel: return detail::tuple_debug("Channel", channel_->debug(alternate), alternate);
    case Kind::RegisterAccess: return detail::tuple_debug("RegisterAccess", v10::to_string(code_), alternate);
    case Kind::UnsupportedResponse: return "UnsupportedResponse";
  }
  return "UnsupportedResponse";
}

channel::pending::ReplyMatcher matcher(std::uint8_t device_index, std::uint8_t sub_id, std::uint8_t address,
                                       std::optional<std::uint8_t> echo) {
  // Captures by copy, because the matcher is kept while the request waits and outlives this call's
  // arguments.
  return [=](const HidppMessage& m) {
    if (m.device_index() != device_index) return false;
    // Byte 3 is the reply's first parameter. When the header fits but the echo differs, the
    // message is refused and the request goes on waiting.
    if (m.sub_id() == sub_id && m.address() == address) return !echo || m.byte(3) == *echo;
    // An error report has 0x8F in the sub id's place and moves the request's sub id and address
    // one byte on. A read of register 0x02 at device 0xFF is answered by FF 81 02 and the value,
    // or by FF 8F 81 02 and the code.
    return m.sub_id() == kErrorSubId && m.byte(2) == sub_id && m.byte(3) == address;
  };
}

namespace {

// One register request; the reply (or the error it carries) decoded into
// either the accepted report or an error.
asio::awaitable<std::expected<HidppMessage, Error>> exchange(Channel channel, HidppMessage request,
                                                             channel::pending::ReplyMatcher match) {
  // The last argument marks the request as not idempotent, for reads as well as writes.
  auto got = co_await channel::HidppChannel::request(channel, request, std::move(match), false);
  if (!got) co_return std::unexpected(Error::channel(std::move(got.error())));
  // The sub id alone is enough here: the matcher has already tied an error report to this request.
  // A report with code 0x00 still ends as an error, RegisterAccess(Success), and one above 0x0C as
  // UnsupportedResponse.
  if (got->sub_id() == kErrorSubId) {
    // The code is report byte 5: message byte 4.
    if (auto code = error_code_from_device(got->byte(4))) co_return std::unexpected(Error::register_access(*code));
    co_return std::unexpected(Error::unsupported_response());
  }
  co_return *got;
}

HidppMessage short_request(std::uint8_t device_index, std::uint8_t sub_id, std::uint8_t address,
                           const std::array<std::uint8_t, 3>& params) {
  const std::array<std::uint8_t, 6> b{device_index, sub_id, address, params[0], params[1], params[2]};
  return HidppMessage::make_short(b);
}

}  // namespace

asio::awaitable<std::expected<std::array<std::uint8_t, 3>, Error>> read_register(
    Channel channel, std::uint8_t device_index, std::uint8_t address, std::array<std::uint8_t, 3> params) {
  // No echo is asked for: the reply's three parameters are the register's value, not a repeat of
  // what was sent.
  auto got = co_await exchange(channel, short_request(device_index, kReadShort, address, params),
                               matcher(device_index, kReadShort, address));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::array<std::uint8_t, 3>{got->param(0), got->param(1), got->param(2)};
}

asio::awaitable<std::expected<HidppMessage, Error>> write_register(
    Channel channel, std::uint8_t device_index, std::uint8_t address, std::array<std::uint8_t, 3> params) {
  co_return co_await exchange(channel, short_request(device_index, kWriteShort, address, params),
                              matcher(device_index, kWriteShort, address));
}

// The request is short although the reply may carry sixteen bytes. `expected_echo` counts only
// when `echo` is true; otherwise the header alone decides.
asio::awaitable<std::expected<std::array<std::uint8_t, 16>, Error>> long_register_request(
    Channel channel, std::uint8_t device_index, std::uint8_t address, std::array<std::uint8_t, 3> params,
    bool echo, std::uint8_t expected_echo) {
  auto got = co_await exchange(channel, short_request(device_index, kReadLong, address, params),
                               matcher(device_index, kReadLong, address,
                                       echo ? std::optional(expected_echo) : std::nullopt));
  if (!got) co_return std::unexpected(std::move(got.error()));
  // A short reply gives its three bytes and thirteen zeros.
  std::array<std::uint8_t, 16> value{};
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = got->param(i);
  co_return value;
}

asio::awaitable<std::expected<std::array<std::uint8_t, 16>, Error>> read_long_register(
    Channel channel, std::uint8_t device_index, std::uint8_t address, std::array<std::uint8_t, 3> params) {
  // params[0] serves as both selector and echo. With 0x51 sent, a reply starting with 0x52 belongs
  // to another read of the same register and is passed over.
  co_return co_await long_register_request(channel, device_index, address, params, true, params[0]);
}

asio::awaitable<std::expected<std::array<std::uint8_t, 16>, Error>> read_long_register_unchecked(
    Channel channel, std::uint8_t device_index, std::uint8_t address, std::array<std::uint8_t, 3> params) {
  co_return co_await long_register_request(channel, device_index, address, params, false, 0);
}

asio::awaitable<std::expected<void, Error>> write_long_register(
    Channel channel, std::uint8_t device_index, std::uint8_t address, std::array<std::uint8_t, 16> data) {
  // Three header bytes and sixteen of data make the nineteen of a long message, so the data starts
  // at index 3.
  std::array<std::uint8_t, 19> b{};
  b[0] = device_index;
  b[1] = kWriteLong;
  b[2] = address;
  std::copy(data.begin(), data.end(), b.begin() + 3);
  auto got = co_await exchange(channel, HidppMessage::make_long(b), matcher(device_index, kWriteLong, address));
  if (!got) co_return std::unexpected(std::move(got.error()));
  co_return std::expected<void, Error>{};
}

}  // namespace quillfen::hidpp::protocol::v10

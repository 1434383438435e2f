// HID++ 2.0 requests: a feature index, a function and its parameters,
// answered by a reply with the same header or by a HID++ 2.0 error report.
#pragma once

#include <asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <memory>

#include "hidpp/channel.hpp"
#include "hidpp/error.hpp"
#include "hidpp/message.hpp"

namespace quillfen::hidpp::v20 {

inline constexpr std::uint8_t kErrorFeatureIndex = 0xFF;

// A reply unpacked into its header and parameters.
struct Reply {
  RequestHeader header;
  HidppMessage message;
  // p_i; 0 beyond a short reply's three parameters.
  std::uint8_t param(std::size_t i) const noexcept { return message.param(i); }
};

// Accepts the reply to `header` (same device, feature, function and software
// id) or the HID++ 2.0 error report for it.
channel::pending::ReplyMatcher matcher(const RequestHeader& header);
// Accepts the error report for `header`, or a reply with the same header
// whose p0..p2 equal `echo`.
channel::pending::ReplyMatcher echo_matcher(const RequestHeader& header, std::array<std::uint8_t, 3> echo);

// Turns an accepted report into the call's result: an error report gives
// `Feature` (codes 0 to 9) or `UnsupportedResponse` (above 9).
std::expected<Reply, Error> decode_reply(const HidppMessage& reply);

asio::awaitable<std::expected<Reply, Error>> request(std::shared_ptr<channel::HidppChannel> channel,
                                                     RequestHeader header, std::array<std::uint8_t, 3> params,
                                                     bool idempotent);
asio::awaitable<std::expected<Reply, Error>> request(std::shared_ptr<channel::HidppChannel> channel,
                                                     RequestHeader header, std::array<std::uint8_t, 16> params,
                                                     bool idempotent);

// The reply must echo the request's first three parameters. Not idempotent.
asio::awaitable<std::expected<Reply, Error>> request_echoed(std::shared_ptr<channel::HidppChannel> channel,
                                                            RequestHeader header,
                                                            std::array<std::uint8_t, 3> params);
asio::awaitable<std::expected<Reply, Error>> request_echoed(std::shared_ptr<channel::HidppChannel> channel,
                                                            RequestHeader header,
                                                            std::array<std::uint8_t, 16> params);

}  // namespace quillfen::hidpp::v20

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
// id), the HID++ 2.0 error report for it, or the short HID++ 1.0 error
// report [dev, 0x8F, feature, function|swid, code] with which a receiver
// answers at once for a paired device it cannot reach (asleep, out of range).
channel::pending::ReplyMatcher matcher(const RequestHeader& header);
// Accepts the error reports for `header`, or a reply with the same header
// whose p0..p2 equal `echo`.
channel::pending::ReplyMatcher echo_matcher(const RequestHeader& header, std::array<std::uint8_t, 3> echo);

// Root's ping (getProtocolVersion): as `matcher`, but a reply must also
// echo the ping byte `ping` (p2), so another reader's ping reply under the
// same header is not taken for ours.
channel::pending::ReplyMatcher ping_matcher(const RequestHeader& header, std::uint8_t ping);

// Turns a report accepted for `header` into the call's result: a HID++ 2.0
// error report gives `Feature` (codes 0 to 9) or `UnsupportedResponse`
// (above 9); the receiver's word that the device is out of reach gives
// `Channel(Timeout)`, what a device that stays silent gives.
std::expected<Reply, Error> decode_reply(const RequestHeader& header, const HidppMessage& reply);

asio::awaitable<std::expected<Reply, Error>> request(std::shared_ptr<channel::HidppChannel> channel,
                                                     RequestHeader header, std::array<std::uint8_t, 3> params,
                                                     bool idempotent);
asio::awaitable<std::expected<Reply, Error>> request(std::shared_ptr<channel::HidppChannel> channel,
                                                     RequestHeader header, std::array<std::uint8_t, 16> params,
                                                     bool idempotent);

// Root's ping with `ping` in p2; the reply must echo it. Not idempotent.
asio::awaitable<std::expected<Reply, Error>> request_ping(std::shared_ptr<channel::HidppChannel> channel,
                                                          RequestHeader header, std::uint8_t ping);

// The reply must echo the request's first three parameters. Not idempotent.
asio::awaitable<std::expected<Reply, Error>> request_echoed(std::shared_ptr<channel::HidppChannel> channel,
                                                            RequestHeader header,
                                                            std::array<std::uint8_t, 3> params);
asio::awaitable<std::expected<Reply, Error>> request_echoed(std::shared_ptr<channel::HidppChannel> channel,
                                                            RequestHeader header,
                                                            std::array<std::uint8_t, 16> params);

}  // namespace quillfen::hidpp::v20

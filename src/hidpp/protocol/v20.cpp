/*
 * Each call packs a header and parameters into a message, lets the channel wait for a report the
 * matcher accepts, and passes the outcome through finish to decode_reply. A matcher accepts three
 * sorts of report: the reply itself, a HID++ 2.0 error, and a receiver's HID++ 1.0 error. It says
 * only that the report belongs to the request, so decode_reply has to tell the sorts apart again.
 * Both sides share is_out_of_reach_for, which keeps them agreed on the third sort.
 */
#include "hidpp/protocol/v20.hpp"

#include "hidpp/protocol/v10.hpp"

namespace quillfen::hidpp::v20 {

namespace {

// The error report holds 0xFF where a reply has its feature index, and the request's own feature
// index and function byte one place later.
bool is_error_for(const RequestHeader& h, const HidppMessage& m) noexcept {
  return m.device_index() == h.device_index && m.byte(1) == kErrorFeatureIndex &&
         m.byte(2) == h.feature_index && m.byte(3) == h.function_byte();
}

// The receiver's answer for a device behind it that it cannot reach. A
// request to feature index 0x8F itself has its replies there: those are
// never taken for this.
bool is_out_of_reach_for(const RequestHeader& h, const HidppMessage& m) noexcept {
  return h.feature_index != protocol::v10::kErrorSubId && m.is_short() && m.device_index() == h.device_index &&
         m.sub_id() == protocol::v10::kErrorSubId && m.byte(2) == h.feature_index && m.byte(3) == h.function_byte();
}

// Function and software id are four bits each in the message, so the header's values are cut to
// their low nibble before comparing: a function of 0x12 matches replies of function 2.
bool answers(const RequestHeader& h, const HidppMessage& m) noexcept {
  return m.device_index() == h.device_index && m.feature_index() == h.feature_index &&
         m.function() == (h.function & 0x0F) && m.software_id() == (h.software_id & 0x0F);
}

// A channel failure is wrapped before any decoding, as there is no message to look at then.
std::expected<Reply, Error> finish(const RequestHeader& header, std::expected<HidppMessage, channel::Error> got) {
  if (!got) return std::unexpected(Error::channel(std::move(got.error())));
  return decode_reply(header, *got);
}

}  // namespace

channel::pending::ReplyMatcher matcher(const RequestHeader& header) {
  // The header is copied into the matcher, which must stay valid after the caller's reference is
  // gone.
  return [header](const HidppMessage& m) {
    return answers(header, m) || is_error_for(header, m) || is_out_of_reach_for(header, m);
  };
}

channel::pending::ReplyMatcher echo_matcher(const RequestHeader& header, std::array<std::uint8_t, 3> echo) {
  return [header, echo](const HidppMessage& m) {
    // Errors are tested before the echo, since in an error report p0 and p1 are the function byte
    // and the code. Held to the echo, the report would be refused and the request would wait on.
    if (is_error_for(header, m) || is_out_of_reach_for(header, m)) return true;
    return answers(header, m) && m.param(0) == echo[0] && m.param(1) == echo[1] && m.param(2) == echo[2];
  };
}

channel::pending::ReplyMatcher ping_matcher(const RequestHeader& header, std::uint8_t ping) {
  return [header, ping](const HidppMessage& m) {
    if (is_error_for(header, m) || is_out_of_reach_for(header, m)) return true;
    // Only p2 is compared: p0 and p1 of a ping reply carry the protocol version.
    return answers(header, m) && m.param(2) == ping;
  };
}

// Expects a report that a matcher for the same header has accepted. The out-of-reach test must
// stay: such a report has 0x8F as its feature index, not 0xFF, and would otherwise reach the last
// line and be returned as a successful Reply.
std::expected<Reply, Error> decode_reply(const RequestHeader& header, const HidppMessage& reply) {
  // Every caller already reads a timeout as "device not reachable" (and
  // before this report was understood, it is what they got, 5 s later).
  // Never `Feature`: the 1.0 codes would read as 2.0 ones (0x09, the
  // receiver's "not connected", as `Unsupported`).
  if (is_out_of_reach_for(header, reply)) return std::unexpected(Error::channel(channel::Error::timeout()));
  if (reply.feature_index() == kErrorFeatureIndex) {
    // The code is report byte 5: message byte 4.
    if (auto code = error_code_from_device(reply.byte(4))) return std::unexpected(Error::feature(*code));
    return std::unexpected(Error::unsupported_response());
  }
  // The header is read back from the reply, so it holds what the device sent and not the caller's
  // values.
  return Reply{RequestHeader::of(reply), reply};
}

// Whether the request is idempotent is the caller's to say; the flag goes to the channel
// unchanged.
asio::awaitable<std::expected<Reply, Error>> request(std::shared_ptr<channel::HidppChannel> channel,
                                                     RequestHeader header, std::array<std::uint8_t, 3> params,
                                                     bool idempotent) {
  co_return finish(header, co_await channel::HidppChannel::request(std::move(channel), pack(header, params),
                                                           matcher(header), idempotent));
}

asio::awaitable<std::expected<Reply, Error>> request(std::shared_ptr<channel::HidppChannel> channel,
                                                     RequestHeader header, std::array<std::uint8_t, 16> params,
                                                     bool idempotent) {
  co_return finish(header, co_await channel::HidppChannel::request(std::move(channel), pack(header, params),
                                                           matcher(header), idempotent));
}

asio::awaitable<std::expected<Reply, Error>> request_ping(std::shared_ptr<channel::HidppChannel> channel,
                                                          RequestHeader header, std::uint8_t ping) {
  // The ping byte sits in p2, the place ping_matcher looks at. A different value in each ping is
  // what tells their replies apart.
  const std::array<std::uint8_t, 3> params{0, 0, ping};
  co_return finish(header, co_await channel::HidppChannel::request_echoed(
      std::move(channel), pack(header, params), ping_matcher(header, ping), false));
}

asio::awaitable<std::expected<Reply, Error>> request_echoed(std::shared_ptr<channel::HidppChannel> channel,
                                                            RequestHeader header,
                                                            std::array<std::uint8_t, 3> params) {
  co_return finish(header, co_await channel::HidppChannel::request_echoed(
      std::move(channel), pack(header, params), echo_matcher(header, params), false));
}

asio::awaitable<std::expected<Reply, Error>> request_echoed(std::shared_ptr<channel::HidppChannel> channel,
                                                            RequestHeader header,
                                                            std::array<std::uint8_t, 16> params) {
  // Only the first three of the sixteen parameters form the echo; a difference in the other
  // thirteen goes unnoticed.
  co_return finish(header, co_await channel::HidppChannel::request_echoed(
      std::move(channel), pack(header, params), echo_matcher(header, {params[0], params[1], params[2]}), false));
}

}  // namespace quillfen::hidpp::v20

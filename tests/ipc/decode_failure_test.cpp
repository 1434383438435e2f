// Payloads that must not decode, with the exact text each one gives.
#include <gtest/gtest.h>

#include "ipc/envelope.hpp"
#include "ipc/transport.hpp"
#include "ipc/wire.hpp"
#include "hex.hpp"

namespace quillfen::ipc {
namespace {

using test::hex;

// Selects the decoder for a row. Envelope and Response payloads go through their own functions,
// and the other three are decoded as bare records.
enum class Kind { Envelope, Response, Request, PairedDevice, LightRange };

struct FailureCase {
  std::string name;
  Kind kind;
  std::string bytes;
  std::string text;
  bool prefix = false;  // `text` is only how the message begins
};

// Sixteen raw bytes, then a one-byte varint 5 and the sampling tag 1.
constexpr const char* TRACE = "10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 05 01";
// Route tag 2 followed by two little-endian u16 values in long form, 0x046D and 0xC52B.
constexpr const char* DIRECT = "02 FB 6D 04 FB 2B C5";
// Route tag 0, then a text of length 1 holding "A", then one more byte.
const std::string BOLT = "00 01 41 02";

// The count is the number of variants, so the smallest tag that fails equals it: 31 variants
// accept 0 to 30.
std::string enum_error(unsigned tag, unsigned count) {
  return fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", tag, count);
}

std::vector<FailureCase> failure_cases() {
  const std::string eof = "io error: unexpected end of file";
  const std::string smartshift_min = "SmartShiftThreshold is too small. The value must be greater or equal to 1.";
  // Integers are varints: small values take one byte, while FB, FC and FD introduce a
  // little-endian u16, u32 or u64. FC 00 00 01 00 is therefore 65536, one more than a u16 holds.
  // In the duration row the seconds are already at the u64 maximum, and 3B9ACA00 is 1000000000
  // nanoseconds, so the carry of one second overflows. In the colour rows a length comes before
  // the ASCII digits, and the final byte is the brightness, 64 for 100 and 65 for 101.
  return {
      {"empty frame", Kind::Envelope, "", eof},
      {"envelope tag 2", Kind::Envelope, "02", enum_error(2, 2)},
      {"varint 0xFE", Kind::Envelope, "FE", "Invalid value (u128 range): you may have a version or configuration disagreement?"},
      {"varint 0xFF", Kind::Envelope, "FF",
       "Byte 255 is treated as an extension point; it should not be encoding anything.", true},
      {"long varint cut short", Kind::Envelope, "00 FC 00 65", eof},
      {"sampling tag 2", Kind::Envelope, "01 10 11 12 13 14 15 16 17 18 19 1A 1B 1C 1D 1E 1F 05 02 00",
       enum_error(2, 2)},
      {"duration overflows after the carry", Kind::Envelope,
       fmt::format("00 FD FF FF FF FF FF FF FF FF FC 00 CA 9A 3B {} 00 00", TRACE), "overflow deserializing Duration"},
      {"nanoseconds above u32", Kind::Envelope, fmt::format("00 00 FD 00 00 00 00 01 00 00 00 {} 00 00", TRACE),
       "Invalid u32 4294967296: you may have a version disagreement?"},
      {"byte after a whole envelope", Kind::Envelope, fmt::format("01 {} 00 00", TRACE),
       "Slice had bytes remaining after deserialization"},
      {"request tag 31", Kind::Request, "1F", enum_error(31, 31)},
      {"route tag 4", Kind::Request, "07 04", enum_error(4, 4)},
      {"litra command tag 4", Kind::Request, fmt::format("10 {} 04", DIRECT), enum_error(4, 4)},
      {"ring position 8", Kind::Request, "13 00 08", enum_error(8, 8)},
      {"client kind 3", Kind::Request, "19 03", enum_error(3, 3)},
      {"receiver marker 2", Kind::Request, "0A 02", enum_error(2, 2)},
      {"dpi above u16", Kind::Request, fmt::format("04 {} FC 00 00 01 00", DIRECT),
       "Invalid u16 65536: you may have a version disagreement?"},
      {"vendor id above u16", Kind::Request, "07 02 FC 00 00 01 00 00", "Invalid u16 65536: you may have a version disagreement?"},
      {"fn lock bool 2", Kind::Request, fmt::format("1D {} 02", DIRECT),
       "invalid u8 while decoding bool, expected 0 or 1, found 2"},
      {"colour of five digits", Kind::Request, "05 " + BOLT + " 01 05 30 30 66 66 38 64",
       "invalid RGB color \"00ff8\": expected 6 hex digits (\"RRGGBB\", no '#')"},
      {"colour of seven digits", Kind::Request, "05 " + BOLT + " 01 07 30 30 66 66 38 30 30 64",
       "invalid RGB color \"00ff800\": expected 6 hex digits (\"RRGGBB\", no '#')"},
      {"colour with two '#'", Kind::Request, "05 " + BOLT + " 01 08 23 23 30 30 66 66 38 30 64",
       "invalid RGB color \"#00ff80\": expected 6 hex digits (\"RRGGBB\", no '#')"},
      {"brightness 101", Kind::Request, "05 " + BOLT + " 01 06 30 30 66 66 38 30 65",
       "brightness must be between 0 and 100, got 101"},
      {"smartshift threshold 0", Kind::Request, fmt::format("06 {} 00 00 00", DIRECT), smartshift_min},
      {"smartshift mode 2", Kind::Request, fmt::format("06 {} 02 01 00", DIRECT), enum_error(2, 2)},
      {"pair_device with five address bytes", Kind::Request, "0B 01 02 03 04 05", eof},
      {"text not UTF-8", Kind::Request, "0A 01 02 C3 28", "string is not valid utf8", true},
      {"text cut inside a sequence", Kind::Request, "0A 01 02 61 E2", "string is not valid utf8", true},
      {"text longer than the payload", Kind::Request, "0A 01 05 61", "io error: "},
      {"response tag 31", Kind::Response, "07 00 1F", enum_error(31, 31)},
      {"result tag 2", Kind::Response, "07 00 04 02", enum_error(2, 2)},
      {"result tag above u32", Kind::Response, "07 00 04 FD 00 00 00 00 01 00 00 00",
       "Invalid u32 4294967296: you may have a version disagreement?"},
      {"envelope result tag 2", Kind::Response, "07 02", enum_error(2, 2)},
      {"optional marker in long form", Kind::Response, "07 00 0D FB 00 00", "tag for enum is not valid, found 251"},
      {"optional marker 2", Kind::Response, "07 00 12 02", "tag for enum is not valid, found 2"},
      {"version above u32", Kind::Response, "07 00 00 FD 00 00 00 00 01 00 00 00",
       "Invalid u32 4294967296: you may have a version disagreement?"},
      {"dpi list value above u16", Kind::Response, "07 00 07 00 FB 40 06 01 FC 00 00 01 00",
       "Invalid u16 65536: you may have a version disagreement?"},
      {"backlight status 6", Kind::Response, "07 00 1B 00 01 00 06 00 00", enum_error(6, 6)},
      {"backlight mode 4", Kind::Response, "07 00 1B 00 01 04 00 00 00", enum_error(4, 4)},
      {"device error tag 14", Kind::Response, "07 00 04 01 0E", enum_error(14, 14)},
      {"device operation 18", Kind::Response, "07 00 04 01 08 12", enum_error(18, 18)},
      {"hid++ error kind 11", Kind::Response, "07 00 04 01 06 00 00 0B", enum_error(11, 11)},
      {"rejection 5", Kind::Response, "07 00 0A 01 05", enum_error(5, 5)},
      {"ring rejection 2", Kind::Response, "07 00 13 01 02", enum_error(2, 2)},
      {"pairing failure 13", Kind::Response, "07 00 1E 01 0D", enum_error(13, 13)},
      {"pairing event 5", Kind::Response, "07 00 0D 01 05", enum_error(5, 5)},
      {"click mark 2", Kind::Response, "07 00 0D 01 02 01 00 01 02", enum_error(2, 2)},
      {"monitor event 3", Kind::Response, "07 00 0F 01 03", enum_error(3, 3)},
      {"read smartshift threshold 0", Kind::Response, "07 00 08 00 00 00 00", smartshift_min},
      {"a list longer than its bytes", Kind::Response, "07 00 0F FC FF FF FF 7F 02", eof},
      {"byte after the payload", Kind::Response, "07 00 04 00 00", "Slice had bytes remaining after deserialization"},
      {"device kind 14", Kind::PairedDevice, "01 00 00 0E 00 00 00 00", enum_error(14, 14)},
      {"light unit 3", Kind::LightRange, "00 00 01 03", enum_error(3, 3)},
      {"percent range above 100", Kind::LightRange, "00 65 01 00", "percentage light range 0..=101 exceeds 0..=100"},
      {"range minimum above maximum", Kind::LightRange, "0A 05 00 01", "light range minimum 10 is greater than maximum 5"},
      {"range not aligned", Kind::LightRange, "00 0A 03 01", "light range 0..=10 is not aligned to step 3"},
      {"range step 0", Kind::LightRange, "05 05 00 01", "light range step must be non-zero"},
  };
}

std::optional<DecodeError> decode_error(Kind kind, const std::vector<std::uint8_t>& bytes) {
  // Turns the differently typed results into one form, where nullopt means that the payload
  // decoded.
  auto err = [](const auto& r) -> std::optional<DecodeError> {
    if (r) return std::nullopt;
    return r.error();
  };
  switch (kind) {
    case Kind::Envelope: return err(decode_envelope(bytes));
    case Kind::Response: return err(decode_response(bytes));
    case Kind::Request: return err(decode_record<AgentRequest>(bytes));
    case Kind::PairedDevice: return err(decode_record<core::hid::inventory::PairedDevice>(bytes));
    case Kind::LightRange: return err(decode_record<core::config::LightValueRange>(bytes));
  }
  // Reached only for a kind that the switch doesn't handle. The test would then report that
  // payload as decoded.
  return std::nullopt;
}

TEST(DecodeFailure, EachBadPayloadFailsWithItsText) {
  for (const auto& c : failure_cases()) {
    SCOPED_TRACE(c.name);
    const auto error = decode_error(c.kind, hex(c.bytes));
    // A payload that decodes ends the test at that row, while a wrong text is noted and the
    // remaining rows still run.
    ASSERT_TRUE(error.has_value()) << "decoded";
    if (c.prefix) {
      EXPECT_TRUE(error->message.starts_with(c.text)) << error->message;
    } else {
      EXPECT_EQ(error->message, c.text);
    }
  }
}

// A request inside an envelope fails the whole envelope with the request's
// own text.
TEST(DecodeFailure, RequestErrorsFailTheEnvelope) {
  // Tag 0 for a request, a deadline of 9 s and 0 ns, the trace, request id 0, then method 4 with
  // its route and the value 65536. The bare request in the table's "dpi above u16" row gives the
  // same text.
  auto e = decode_envelope(hex(fmt::format("00 09 00 {} 00 04 {} FC 00 00 01 00", TRACE, DIRECT)));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message, "Invalid u16 65536: you may have a version disagreement?");
}

using transport::FrameDecoder;
using transport::MAX_FRAME_PAYLOAD;

// 29 is 0x1D and sits in the last byte, and 0x010203 shows the order of the others. The maximum
// itself is accepted and one byte more is refused.
TEST(Frame, HeaderIsBigEndianAndBounded) {
  EXPECT_EQ(transport::frame_header(29), (std::array<std::uint8_t, 4>{0, 0, 0, 0x1D}));
  EXPECT_EQ(transport::frame_header(0x010203), (std::array<std::uint8_t, 4>{0, 1, 2, 3}));
  EXPECT_TRUE(transport::frame_header(MAX_FRAME_PAYLOAD).has_value());
  EXPECT_EQ(transport::frame_header(MAX_FRAME_PAYLOAD + 1).error().message, "frame size too big");
}

TEST(Frame, DecoderSplitsFramesAcrossArbitraryChunks) {
  // Three frames in 18 bytes: one of four bytes, an empty one and one of two bytes.
  const auto stream = hex("00 00 00 04 00 00 00 23 00 00 00 00 00 00 00 02 AA BB");
  // A chunk of 1 cuts every header and payload apart, while a chunk of 18 delivers all three
  // frames in one feed.
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    SCOPED_TRACE(chunk);
    FrameDecoder d;
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // The last chunk may be shorter: with a chunk of 4 the pieces are 4, 4, 4, 4 and 2 bytes.
      d.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
      // One feed can complete several frames, so next() is called until it reports none. An error,
      // no whole frame yet and a frame are three separate results.
      for (;;) {
        auto f = d.next();
        ASSERT_TRUE(f.has_value());
        if (!*f) break;
        frames.push_back(std::move(**f));
      }
    }
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], hex("00 00 00 23"));
    // A zero length must still come out as a frame and not be taken for "nothing yet".
    EXPECT_TRUE(frames[1].empty());
    EXPECT_EQ(frames[2], hex("AA BB"));
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(Frame, OversizeHeaderFailsBeforeAnyPayload) {
  FrameDecoder d;
  // 0x00800001 is 8388609, one more than the limit, and the header alone is enough to fail.
  d.feed(hex("00 80 00 01"));
  EXPECT_EQ(d.next().error().message, "frame size too big");

  FrameDecoder exact;
  // A header of exactly 8388608 is no error, only a frame that is still waiting for its bytes.
  exact.feed(hex("00 80 00 00"));
  auto pending = exact.next();
  ASSERT_TRUE(pending.has_value());
  EXPECT_FALSE(pending->has_value());
  // Filling the frame with MAX_FRAME_PAYLOAD bytes ties that constant to the header above: if it
  // were smaller, the frame would stay incomplete.
  std::vector<std::uint8_t> payload(MAX_FRAME_PAYLOAD, 0x5A);
  exact.feed(payload);
  auto whole = exact.next();
  ASSERT_TRUE(whole.has_value() && whole->has_value());
  EXPECT_EQ((*whole)->size(), MAX_FRAME_PAYLOAD);
}

}  // namespace
}  // namespace quillfen::ipc

// The envelopes of one frame: `IpcEnvelope` from client to server (a request
// with its context, or a cancellation) and `IpcResponse` back.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ipc/codec.hpp"
#include "ipc/request.hpp"
#include "ipc/response.hpp"

namespace quillfen::ipc {

enum class Sampling : std::uint8_t { Sampled = 0, NotSampled = 1 };
inline constexpr std::uint8_t kSamplingCount = 2;
static_assert(static_cast<std::uint8_t>(Sampling::NotSampled) + 1 == kSamplingCount);

struct TraceContext {
  std::array<std::uint8_t, 16> trace_id{};  // least significant byte first
  std::uint64_t span_id = 0;
  Sampling sampling = Sampling::NotSampled;
  bool operator==(const TraceContext&) const = default;
};

struct IpcRequestContext {
  WireDuration deadline;  // time left when encoded
  TraceContext trace;
  bool operator==(const IpcRequestContext&) const = default;
};

struct IpcEnvelope {
  struct Request {
    IpcRequestContext context;
    std::uint64_t request_id;
    AgentRequest request;
    bool operator==(const Request&) const = default;
  };
  struct Cancel {
    TraceContext trace;
    std::uint64_t request_id;
    bool operator==(const Cancel&) const = default;
  };
  std::variant<Request, Cancel> value;  // index = tag
  bool operator==(const IpcEnvelope&) const = default;
};

enum class IpcErrorKind : std::uint8_t {
  NotFound = 0,
  PermissionDenied = 1,
  ConnectionRefused = 2,
  ConnectionReset = 3,
  ConnectionAborted = 4,
  NotConnected = 5,
  AddrInUse = 6,
  AddrNotAvailable = 7,
  BrokenPipe = 8,
  AlreadyExists = 9,
  WouldBlock = 10,
  InvalidInput = 11,
  InvalidData = 12,
  TimedOut = 13,
  WriteZero = 14,
  Interrupted = 15,
  Other = 16,
  UnexpectedEof = 17,
};

// "not found" ... "unexpected end of file".
std::string_view to_string(IpcErrorKind kind) noexcept;

struct IpcServerError {
  IpcErrorKind kind = IpcErrorKind::Other;
  std::string detail;
  bool operator==(const IpcServerError&) const = default;
};

struct IpcResponse {
  std::uint64_t request_id = 0;
  std::expected<AgentResponse, IpcServerError> result;
  bool operator==(const IpcResponse&) const = default;
};

std::vector<std::uint8_t> encode(const IpcEnvelope& envelope);
std::vector<std::uint8_t> encode(const IpcResponse& response);
std::expected<IpcEnvelope, DecodeError> decode_envelope(std::span<const std::uint8_t> payload);
// Appends the response's whole frame (length header, then payload) to `out`,
// which grows by exactly that much; false, `out` unchanged, when the payload
// is over the frame limit.
bool append_frame(const IpcResponse& response, std::vector<std::uint8_t>& out);
std::expected<IpcResponse, DecodeError> decode_response(std::span<const std::uint8_t> payload);

}  // namespace quillfen::ipc

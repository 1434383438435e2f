// Encoding and decoding of single records, for the few places that handle a
// record outside an envelope (and for tests of the record layouts).
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "ipc/codec.hpp"

namespace quillfen::ipc {

// Instantiated for the records of records.hpp, the inventory records,
// `DeviceError`, `SmartShiftStatus`, `LightValueRange`, `AgentRequest`,
// `AgentResponse` and lists of `MonitorEvent`.
template <class T>
std::vector<std::uint8_t> encode_record(const T& value);
template <class T>
std::expected<T, DecodeError> decode_record(std::span<const std::uint8_t> bytes);

}  // namespace quillfen::ipc

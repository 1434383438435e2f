// Litra lights: the command report (20 bytes on the light's vendor HID
// interface) and the raw write: one command as one report on the light's own
// hidraw node, found afresh, opened for this write and closed again. Writes
// to one route go one at a time through its raw-route lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/hid/route.hpp"
#include "device/channel/raw_route.hpp"
#include "device/error.hpp"
#include "device/route_locks.hpp"
#include "device/write/litra_command.hpp"
#include "hid/transport.hpp"

namespace quillfen::device::write::litra {

inline constexpr std::string_view kTarget = "quillfen_device::write::litra";

inline constexpr std::size_t kReportLength = 20;
using LitraReport = std::array<std::uint8_t, kReportLength>;

// A value outside its command's range: the field name and the value.
struct LitraValueError {
  std::string_view field;  // "brightness_percent", "temperature_kelvin", "brightness_native"
  std::uint16_t value = 0;
  friend bool operator==(const LitraValueError&, const LitraValueError&) = default;
};

// 0 % is 20, 100 % is 250.
std::uint8_t native_brightness(std::uint8_t percent) noexcept;

std::expected<LitraReport, LitraValueError> encode_command(const LitraCommand& command);

struct LitraTimings {
  // The report write itself.
  std::chrono::milliseconds write{2000};
};

// Writes `command` to the light of `route`, which must be a Litra raw route
// of `model`, holding the route's lock of `raw_locks` around enumerate, open
// and write. Value errors are found before anything is touched.
asio::awaitable<std::expected<void, DeviceError>> apply_raw_command(hid::transport::HidTransport& transport,
                                                                    const route_locks::RouteLocks& raw_locks,
                                                                    channel::raw_route::LitraModel model,
                                                                    core::hid::route::DeviceRoute route,
                                                                    LitraCommand command, LitraTimings timings = {});

}  // namespace quillfen::device::write::litra

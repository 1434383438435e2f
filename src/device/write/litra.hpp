// Litra lights: the command report (20 bytes on the light's vendor HID
// interface), the two models, whether a raw node serves a route, and the raw
// write: one command as one report on the light's own hidraw node, found
// afresh, opened for this write and closed again. Writes to one route go one
// at a time through its raw-route lock.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/hid/route.hpp"
#include "device/error.hpp"
#include "device/write/litra_command.hpp"
#include "hid/device_info.hpp"
#include "hid/transport.hpp"
#include "rt/keyed_mutex.hpp"

namespace quillfen::device::write::litra {

inline constexpr std::string_view kTarget = "quillfen_device::write::litra";

inline constexpr std::size_t kReportLength = 20;
using LitraReport = std::array<std::uint8_t, kReportLength>;

inline constexpr std::uint16_t kLogitech = core::hid::route::kLogitechVendorId;
inline constexpr std::uint16_t kLitraUsagePage = 0xFF43;
inline constexpr std::uint16_t kLitraUsage = 0x0202;

struct LitraModel {
  std::uint8_t model = 0;
  std::uint16_t product_id = 0;
  std::string_view driver_id;
  std::string_view model_id;
};
inline constexpr std::array<LitraModel, 2> kLitraModels{{{0, 0xC900, "litra", "8c900"}, {1, 0xC901, "litra", "8c901"}}};

// The model a route addresses; none for anything but a Litra raw route.
std::optional<LitraModel> model_of(const core::hid::route::DeviceRoute& route) noexcept;

// A value outside its command's range: the field name and the value.
struct LitraValueError {
  std::string_view field;  // "brightness_percent", "temperature_kelvin", "brightness_native"
  std::uint16_t value = 0;
  friend bool operator==(const LitraValueError&, const LitraValueError&) = default;
};

// 0 % is 20, 100 % is 250.
std::uint8_t native_brightness(std::uint8_t percent) noexcept;

std::expected<LitraReport, LitraValueError> encode_command(const LitraCommand& command);

bool route_matches_node(const core::hid::route::DeviceRoute& route, const hid::HidDeviceInfo& node);

struct LitraTimings {
  // The report write itself.
  std::chrono::milliseconds write{2000};
};

// One async mutex per route display text, held around enumerate, open and
// write. The registry's own lock is only held for the lookup, never across a
// wait. A route's entry lives while someone holds its handle: whoever owns a
// light keeps one, and identity text a client made up goes with its write.
class RawRouteLocks {
 public:
  static RawRouteLocks& process();
  // Keep it while waiting for or holding the lock.
  std::shared_ptr<rt::AsyncMutex> lock_for(const core::hid::route::DeviceRoute& route) const {
    return locks_.get(route.to_string());
  }
  // Someone holds a handle on the route's lock.
  bool tracks(const core::hid::route::DeviceRoute& route) const { return locks_.contains(route.to_string()); }

 private:
  rt::KeyedMutexes locks_;
};

// Writes `command` to the light of `route`, which must be a Litra raw route
// of `model`. Value errors are found before anything is touched.
asio::awaitable<std::expected<void, DeviceError>> apply_raw_command(hid::transport::HidTransport& transport,
                                                                    LitraModel model,
                                                                    core::hid::route::DeviceRoute route,
                                                                    LitraCommand command, LitraTimings timings = {});

}  // namespace quillfen::device::write::litra

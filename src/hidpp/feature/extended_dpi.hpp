// ExtendedAdjustableDpi (0x2202): the sensor count, the DPI list, paged and
// kept as entries (values and unexpanded ranges), the current DPI of one
// sensor, read and written, and the feature's notifications.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "hidpp/channel/observation/subscription.hpp"
#include "hidpp/feature.hpp"

namespace quillfen::hidpp::feature::extended_dpi {

// One entry of the list: a single value, or the range start, start + step,
// ... below end, and end itself.
struct DpiListEntry {
  struct Value {
    std::uint16_t dpi = 0;
    friend bool operator==(const Value&, const Value&) = default;
  };
  struct Range {
    std::uint16_t start = 0;
    std::uint16_t end = 0;
    std::uint16_t step = 0;  // 1 to 0x1FFF
    friend bool operator==(const Range&, const Range&) = default;
  };
  std::variant<Value, Range> value;

  static DpiListEntry single(std::uint16_t dpi) { return {Value{dpi}}; }
  static DpiListEntry range(std::uint16_t start, std::uint16_t end, std::uint16_t step) {
    return {Range{start, end, step}};
  }
  friend bool operator==(const DpiListEntry&, const DpiListEntry&) = default;
};

// The current DPI of one sensor (function 5); the fields in wire order:
// p0 sensor, p1-2 DPI X, p3-4 default X, p5-6 DPI Y, p7-8 default Y, p9 level.
struct SensorDpi {
  std::uint8_t sensor_index = 0;
  std::uint16_t dpi_x = 0;
  std::uint16_t default_dpi_x = 0;
  std::uint16_t dpi_y = 0;
  std::uint16_t default_dpi_y = 0;
  std::uint8_t level = 0;  // 0 to 3
  friend bool operator==(const SensorDpi&, const SensorDpi&) = default;
};

// Function 0: the number of sensors.
asio::awaitable<std::expected<std::uint8_t, Error>> get_sensor_count(FeatureHandle handle);

// Pages 0..15 of function 2 for sensor 0, until the list's terminator has
// arrived; the entries in the device's order, at least one.
asio::awaitable<std::expected<std::vector<DpiListEntry>, Error>> read_dpi_list(FeatureHandle handle);

// The list bytes of all pages read so far as one stream.
std::expected<std::vector<DpiListEntry>, Error> parse_dpi_list(std::span<const std::uint8_t> buffer);

// The first even offset at which a 0x0000 entry lies wholly in `buffer`.
std::optional<std::size_t> find_terminator(std::span<const std::uint8_t> buffer) noexcept;

asio::awaitable<std::expected<SensorDpi, Error>> get_sensor_dpi(FeatureHandle handle, std::uint8_t sensor_index);
// Function 6, a long request: p0 sensor, p1-2 DPI X, p3-4 DPI Y, p5 level;
// any reply is success.
asio::awaitable<std::expected<void, Error>> set_sensor_dpi(FeatureHandle handle, std::uint8_t sensor_index,
                                                           std::uint16_t dpi_x, std::uint16_t dpi_y, std::uint8_t level);

// Notifications.
struct DpiEvent {
  // Function 0, laid out like the sensor DPI reply.
  struct DpiChange {
    std::uint8_t sensor_index = 0;
    std::uint16_t dpi_x = 0;
    std::uint16_t dpi_y = 0;
    std::optional<std::uint8_t> level;  // none when p5 is 4 or more
    friend bool operator==(const DpiChange&, const DpiChange&) = default;
  };
  // Function 1; its meaning is not interpreted.
  struct Function1 {
    enum class State : std::uint8_t { Zero, One, Other };  // p1; the raw byte is not kept
    std::uint8_t byte0 = 0;
    State state = State::Zero;
    std::uint16_t word1 = 0;
    std::uint16_t word2 = 0;
    friend bool operator==(const Function1&, const Function1&) = default;
  };
  std::variant<DpiChange, Function1> value;
  friend bool operator==(const DpiEvent&, const DpiEvent&) = default;
};

std::optional<DpiEvent> decode_event(const HidppMessage& report);

using DpiObservation = channel::observation::Observation<DpiEvent>;
DpiObservation observe_dpi_events(std::shared_ptr<channel::HidppChannel> channel, std::uint8_t device_index,
                                  std::uint8_t feature_index);

}  // namespace quillfen::hidpp::feature::extended_dpi

// `Value(800)`, `Range { start: 200, end: 1000, step: 50 }`.
template <>
struct fmt::formatter<quillfen::hidpp::feature::extended_dpi::DpiListEntry> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quillfen::hidpp::feature::extended_dpi::DpiListEntry& e, Ctx& ctx) const {
    using E = quillfen::hidpp::feature::extended_dpi::DpiListEntry;
    if (const auto* v = std::get_if<E::Value>(&e.value)) return fmt::format_to(ctx.out(), "Value({})", v->dpi);
    const auto& r = std::get<E::Range>(e.value);
    return fmt::format_to(ctx.out(), "Range {{ start: {}, end: {}, step: {} }}", r.start, r.end, r.step);
  }
};

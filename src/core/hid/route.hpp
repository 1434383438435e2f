// How a live device is reached (`DeviceRoute`) and the stable text key its
// settings live under (`RouteKey`), with the grammar of accepted key texts.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

namespace quillfen::core::hid::route {

// Logitech's USB and Bluetooth vendor id.
inline constexpr std::uint16_t kLogitechVendorId = 0x046D;

// The HID++ collections a node may carry: usage 0x0002 of the vendor page
// 0xFF00, and usages 0x0602 and 0x0202 of page 0xFF43. A 0x0202 collection
// takes long reports only.
inline constexpr std::uint16_t kHidppVendorPage = 0xFF00;
inline constexpr std::uint16_t kHidppVendorUsage = 0x0002;
inline constexpr std::uint16_t kHidppLongPage = 0xFF43;
inline constexpr std::uint16_t kHidppLongUsage = 0x0602;
inline constexpr std::uint16_t kHidppLongOnlyUsage = 0x0202;

constexpr bool is_long_only_usage(std::uint16_t usage_page, std::uint16_t usage_id) noexcept {
  return usage_page == kHidppLongPage && usage_id == kHidppLongOnlyUsage;
}
constexpr bool is_hidpp_usage(std::uint16_t usage_page, std::uint16_t usage_id) noexcept {
  return (usage_page == kHidppLongPage && usage_id == kHidppLongUsage) || is_long_only_usage(usage_page, usage_id) ||
         (usage_page == kHidppVendorPage && usage_id == kHidppVendorUsage);
}

// How a receiver is driven: the Unifying register protocol (Unifying and
// Lightspeed receivers) or the Bolt one.
enum class ReceiverKind : std::uint8_t { Unifying, Bolt };

// Every receiver the agent drives: the one table of product ids, so a new
// receiver is one row.
struct KnownReceiver {
  std::uint16_t vendor_id;
  std::uint16_t product_id;
  std::uint8_t family;      // 0 Bolt, 1 and 2 Unifying, 3 Lightspeed
  bool unifying_protocol;  // driven with the Unifying register protocol (Bolt otherwise)

  constexpr ReceiverKind kind() const noexcept { return unifying_protocol ? ReceiverKind::Unifying : ReceiverKind::Bolt; }
  // Its name in the inventory.
  constexpr std::string_view name() const noexcept {
    switch (family) {
      case 0: return "Logi Bolt Receiver";
      case 3: return "Lightspeed Receiver";
      default: return "Unifying Receiver";
    }
  }
};

inline constexpr std::array<KnownReceiver, 11> KNOWN_RECEIVERS{{
    {kLogitechVendorId, 0xC52B, 1, true},
    {kLogitechVendorId, 0xC532, 1, true},
    {kLogitechVendorId, 0xC534, 2, true},
    {kLogitechVendorId, 0xC537, 2, true},
    {kLogitechVendorId, 0xC539, 3, true},
    {kLogitechVendorId, 0xC53A, 3, true},
    {kLogitechVendorId, 0xC53F, 3, true},
    {kLogitechVendorId, 0xC541, 3, true},
    {kLogitechVendorId, 0xC547, 3, true},
    {kLogitechVendorId, 0xC548, 0, false},
    {kLogitechVendorId, 0xC54D, 3, true},
}};

// The row of a receiver, or none.
constexpr const KnownReceiver* known_receiver(std::uint16_t vendor_id, std::uint16_t product_id) noexcept {
  for (const auto& r : KNOWN_RECEIVERS) {
    if (r.vendor_id == vendor_id && r.product_id == product_id) return &r;
  }
  return nullptr;
}

// The kind of a known receiver by its ids; none for anything else.
constexpr std::optional<ReceiverKind> receiver_kind(std::uint16_t vendor_id, std::uint16_t product_id) noexcept {
  const auto* row = known_receiver(vendor_id, product_id);
  if (!row) return std::nullopt;
  return row->kind();
}

// What route building needs of a probed HID node.
struct ProbedNode {
  std::optional<std::string> receiver_uid;  // receiver nodes have one
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
};

struct DeviceRoute {
  struct Bolt {
    std::string receiver_uid;
    std::uint8_t slot = 0;
    bool operator==(const Bolt&) const = default;
  };
  struct Unifying {
    std::string receiver_uid;
    std::uint8_t slot = 0;
    bool operator==(const Unifying&) const = default;
  };
  struct Direct {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    bool operator==(const Direct&) const = default;
  };
  struct RawHid {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage_id = 0;
    std::string identity;
    bool operator==(const RawHid&) const = default;
  };
  using Value = std::variant<Bolt, Unifying, Direct, RawHid>;  // index = wire tag

  // Spelled out: inside this class the nested types' defaults are not yet usable, so the variant
  // alone has no default, and records that hold a route could not be read into.
  Value value{Bolt{}};

  static std::optional<DeviceRoute> from_hid_device(const ProbedNode& node, std::uint8_t slot);

  // "slot {} on receiver {}", "direct {:04x}:{:04x}",
  // "raw {:04x}:{:04x} usage {:04x}:{:04x} ({})".
  std::string to_string() const;
  // `Bolt { receiver_uid: "..", slot: 1 }` and so on.
  std::string debug() const;

  bool operator==(const DeviceRoute&) const = default;
};

// The HID++ device index a route's requests carry: the slot behind a
// receiver, 0xFF for a device reached directly.
std::uint8_t device_index(const DeviceRoute& route) noexcept;

struct RouteId {
  struct Serial {
    std::string serial;
    bool operator==(const Serial&) const = default;
    auto operator<=>(const Serial&) const = default;
  };
  struct Unit {
    std::array<std::uint8_t, 4> bytes{};
    bool operator==(const Unit&) const = default;
    auto operator<=>(const Unit&) const = default;
  };
  std::variant<Serial, Unit> value;

  // "serial:<serial>" or "unit:<8 hex digits>".
  std::string to_string() const;
  bool operator==(const RouteId&) const = default;
  auto operator<=>(const RouteId&) const = default;
};

struct RouteKey {
  struct Receiver {
    std::string receiver_uid;
    std::uint8_t slot = 0;
    bool operator==(const Receiver&) const = default;
    auto operator<=>(const Receiver&) const = default;
  };
  struct Direct {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    RouteId id;
    bool operator==(const Direct&) const = default;
    auto operator<=>(const Direct&) const = default;
  };
  struct Raw {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::uint16_t usage_id = 0;
    std::string identity;
    bool operator==(const Raw&) const = default;
    auto operator<=>(const Raw&) const = default;
  };
  struct UnknownSlot {
    std::uint8_t slot = 0;
    RouteId id;
    bool operator==(const UnknownSlot&) const = default;
    auto operator<=>(const UnknownSlot&) const = default;
  };
  using Value = std::variant<Receiver, Direct, Raw, UnknownSlot>;

  Value value;

  static RouteKey from_route(const std::optional<DeviceRoute>& route, std::uint8_t slot,
                             std::optional<std::string_view> serial, std::array<std::uint8_t, 4> unit_id);

  // The text form.
  std::string to_string() const;
  // The text form when the key names the device stably, else none.
  std::optional<std::string> stable_key() const;

  bool operator==(const RouteKey&) const = default;
  // Form first, then the fields in order; texts byte-wise, a serial id before a unit id.
  auto operator<=>(const RouteKey&) const = default;
};

// The text itself when it is an accepted route key or bare id.
std::optional<std::string> parse_route_key(std::string_view text);

struct SplitDirectKey {
  std::string key;     // the key given in
  std::string tail;    // the id part after "direct:A:B:"
  std::string prefix;  // "direct:A:B"
};

// Splits "direct:A:B:tail" when the tail is an accepted key.
std::optional<SplitDirectKey> split_direct_key(std::string key);

bool is_route_id(std::string_view text) noexcept;
bool is_hex4(std::string_view text) noexcept;

}  // namespace quillfen::core::hid::route

template <>
struct fmt::formatter<quillfen::core::hid::route::DeviceRoute> : fmt::formatter<std::string_view> {
  auto format(const quillfen::core::hid::route::DeviceRoute& r, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(r.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<quillfen::core::hid::route::RouteKey> : fmt::formatter<std::string_view> {
  auto format(const quillfen::core::hid::route::RouteKey& k, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(k.to_string(), ctx);
  }
};

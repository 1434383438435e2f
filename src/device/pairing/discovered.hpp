// A Bolt device found during discovery, put together from several receiver
// notifications, and the one-time take of it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace quillfen::device::pairing {

// Filled by the pairing session from the discovery notifications.
struct DiscoveredAccumulator {
  std::optional<std::string> name;
  std::optional<std::uint8_t> kind;  // Bolt kind code
  std::optional<std::uint8_t> auth_method;
  std::optional<std::array<std::uint8_t, 6>> address;
  bool taken = false;
};

struct DiscoveredDevice {
  std::string name;
  std::array<std::uint8_t, 6> address{};
  std::uint8_t kind = 0;         // BoltDeviceKind code of the low nibble; 1 = keyboard
  std::uint8_t auth_method = 0;  // bit 0: the passkey is typed as digits
  friend bool operator==(const DiscoveredDevice&, const DiscoveredDevice&) = default;
};

// The device once every part is there and it was not taken before; then it
// counts as taken. Otherwise none and nothing changes.
std::optional<DiscoveredDevice> take_discovered_device(DiscoveredAccumulator& acc);

}  // namespace quillfen::device::pairing

// The receiver registers of pairing and unpairing (always at device index
// 0xFF), their payloads, and the byte layout of the receiver notifications a
// pairing session reads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "device/pairing/discovered.hpp"
#include "device/pairing/error.hpp"
#include "hidpp/channel.hpp"
#include "hidpp/message.hpp"
#include "hidpp/receiver/bolt.hpp"
#include "hidpp/receiver/unifying.hpp"

namespace quillfen::device::pairing::registers {

inline constexpr std::string_view kTarget = "quillfen_device::pairing::registers";

namespace bolt = hidpp::receiver::bolt;
namespace unifying = hidpp::receiver::unifying;

// The registers and payloads of pairing and unpairing, by the names the
// session and unpairing use; their bytes are the receivers' own.
inline constexpr std::uint8_t kNotificationFlags = hidpp::receiver::kNotificationFlags;
inline constexpr std::uint8_t kUnifyingPairing = unifying::kPairingLockRegister;
inline constexpr std::uint8_t kBoltDiscovery = bolt::kDiscoveryRegister;
inline constexpr std::uint8_t kBoltPairing = bolt::kPairingRegister;

using hidpp::receiver::Long;
using hidpp::receiver::Short;

using hidpp::receiver::kNotificationsOff;
using hidpp::receiver::kNotificationsOn;
using unifying::kCloseLock;
using unifying::kOpenLock;
using bolt::kCancelDiscovery;
using bolt::kStartDiscovery;
using bolt::kCancelPairing;

inline Short unifying_unpair(std::uint8_t slot) { return unifying::unpair_request(slot); }
inline Long bolt_unpair(std::uint8_t slot) { return bolt::unpair_request(slot); }
// The pair request of a discovered device.
Long bolt_pair_request(const DiscoveredDevice& device);

using Channel = std::shared_ptr<hidpp::channel::HidppChannel>;

// Short write of `reg` at 0xFF, one try, 5 s for the reply. A failure is
// logged (WARN "register write failed") and becomes `Register` with the
// HID++ 1.0 error's text.
asio::awaitable<std::expected<void, PairingError>> write_register(Channel channel, std::uint8_t reg, Short params);
// The same as a long write (WARN "long register write failed").
asio::awaitable<std::expected<void, PairingError>> write_long_register(Channel channel, std::uint8_t reg,
                                                                       Long params);

// ---------------------------------------------------------------------------
// Receiver notifications as the session reads them.

inline constexpr std::uint8_t kDeviceConnection = 0x41;
inline constexpr std::uint8_t kLockStatus = 0x4A;
inline constexpr std::uint8_t kPasskeyRequest = 0x4D;
inline constexpr std::uint8_t kDiscoveryPart = 0x4F;
inline constexpr std::uint8_t kErrorReport = 0x53;
inline constexpr std::uint8_t kPairingResult = 0x54;

// One report the channel did not match to a request: report bytes 3..19
// after the device index and sub-id, zero past a short report's end.
struct RawReport {
  hidpp::MessageKind kind = hidpp::MessageKind::Short;
  std::uint8_t device_index = 0;
  std::uint8_t sub_id = 0;
  std::array<std::uint8_t, 17> bytes{};

  static RawReport from(const hidpp::HidppMessage& m);
  // Report byte `position` (3..19).
  std::uint8_t at(std::size_t position) const noexcept {
    return position >= 3 && position < 20 ? bytes[position - 3] : 0;
  }
};

// The passkey of a 0x4D report: bytes 4..9 up to the first zero; none when
// that leaves no digit or a byte that is no ASCII digit.
std::optional<std::string> passkey_digits(const RawReport& report);

// A 0x4F part.
struct DeviceInformationPart {
  std::uint8_t kind = 0;  // raw byte 7
  std::array<std::uint8_t, 6> address{};
  std::uint8_t auth_method = 0;
};
struct NamePart {
  std::string name;  // at most 13 bytes before decoding, lossy UTF-8
};
struct DiscoveryPart {
  std::uint16_t key = 0;
  std::variant<std::monostate, DeviceInformationPart, NamePart> part;  // monostate: another part type
};
DiscoveryPart discovery_part(const RawReport& report);

// Applies one part to its record.
void apply_part(DiscoveredAccumulator& record, const DiscoveryPart& part);

}  // namespace quillfen::device::pairing::registers

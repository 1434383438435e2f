// The records the agent's answers carry that no lower component owns: the
// published status, pairing progress, the Actions Ring state and the input
// monitor's events. Their wire forms are in wire.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/binding/action.hpp"
#include "core/binding/action_ring.hpp"
#include "core/hid/inventory.hpp"
#include "core/hid/passkey.hpp"
#include "core/hid/route.hpp"

namespace quillfen::ipc {

inline constexpr std::uint32_t PROTOCOL_VERSION = 35;

enum class InventoryState : std::uint8_t { Pending = 0, Ready = 1, Unavailable = 2 };
inline constexpr std::uint8_t kInventoryStateCount = 3;
static_assert(static_cast<std::uint8_t>(InventoryState::Unavailable) + 1 == kInventoryStateCount);

// A control that a capture session of the agent diverts and the device was
// last seen not to divert for it: another program took it back.
struct LostControl {
  core::hid::route::DeviceRoute route;
  std::uint16_t cid = 0;
  bool operator==(const LostControl&) const = default;
};

// Grouped as the agent keeps it; the wire order is its own.
struct AgentStatus {
  std::string version;
  std::uint32_t protocol_version = PROTOCOL_VERSION;
  bool accessibility = true;
  bool input_hook = false;
  bool launch_at_login = false;
  bool input_monitoring = true;
  bool inventory_flag = false;
  InventoryState inventory = InventoryState::Pending;
  // By route, then in arming order. On the wire after the last field of the
  // status answer and of the snapshot, and only when there are any.
  std::vector<LostControl> lost_controls;
  bool operator==(const AgentStatus&) const = default;
};

using DeviceAddress = std::array<std::uint8_t, 6>;

struct DiscoveredDevice {
  DeviceAddress address{};
  std::string name;
  bool operator==(const DiscoveredDevice&) const = default;
};

// The pairing session's types; the IPC names are aliases.
using ClickMark = core::hid::passkey::ClickMark;
using PasskeyPrompt = core::hid::passkey::Passkey;

struct PairingFailure {
  struct Message {
    std::string text;
    bool operator==(const Message&) const = default;
  };
  struct ReceiverNotFound {
    bool operator==(const ReceiverNotFound&) const = default;
  };
  struct Register {
    std::string cause;
    bool operator==(const Register&) const = default;
  };
  struct Timeout {
    bool operator==(const Timeout&) const = default;
  };
  struct Device {
    std::uint8_t code;
    bool operator==(const Device&) const = default;
  };
  struct Cancelled {
    bool operator==(const Cancelled&) const = default;
  };
  struct ReceiverBusy {
    bool operator==(const ReceiverBusy&) const = default;
  };
  // Tags 7 to 12: readers accept them, the agent never sends them.
  struct Unnamed {
    std::uint8_t tag;
    bool operator==(const Unnamed&) const = default;
  };
  std::variant<Message, ReceiverNotFound, Register, Timeout, Device, Cancelled, ReceiverBusy, Unnamed> value;
  bool operator==(const PairingFailure&) const = default;
};

struct PairingState {
  struct Starting {
    bool operator==(const Starting&) const = default;
  };
  struct Discovering {
    std::vector<DiscoveredDevice> devices;
    bool operator==(const Discovering&) const = default;
  };
  struct Pairing {
    bool operator==(const Pairing&) const = default;
  };
  struct Passkey {
    PasskeyPrompt prompt;
    bool operator==(const Passkey&) const = default;
  };
  struct Paired {
    std::uint8_t slot;
    bool operator==(const Paired&) const = default;
  };
  struct Failed {
    PairingFailure failure;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Starting, Discovering, Pairing, Passkey, Paired, Failed> value;  // index = tag
  bool operator==(const PairingState&) const = default;
};

struct PairingEvent {
  struct Started {
    bool operator==(const Started&) const = default;
  };
  struct DeviceDiscovered {
    DiscoveredDevice device;
    bool operator==(const DeviceDiscovered&) const = default;
  };
  struct Passkey {
    PasskeyPrompt prompt;
    bool operator==(const Passkey&) const = default;
  };
  struct Paired {
    std::uint8_t slot;
    bool operator==(const Paired&) const = default;
  };
  struct Failed {
    PairingFailure failure;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Started, DeviceDiscovered, Passkey, Paired, Failed> value;  // index = tag
  bool operator==(const PairingEvent&) const = default;
};

enum class PairingRejection : std::uint8_t {
  SessionActive = 0,
  ReceiverBusy = 1,
  WatcherUnavailable = 2,
  UnknownDevice = 3,
  NoActiveSession = 4,
};
inline constexpr std::uint8_t kPairingRejectionCount = 5;
static_assert(static_cast<std::uint8_t>(PairingRejection::NoActiveSession) + 1 == kPairingRejectionCount);

struct ActionRingEntry {
  std::string label;
  bool custom_label = false;
  core::binding::action_ring::RingIcon icon = core::binding::action_ring::RingIcon::Pointer;
  bool operator==(const ActionRingEntry&) const = default;
};

struct ActionRingInvocation {
  std::uint64_t id = 0;
  std::map<core::binding::action_ring::RingPosition, ActionRingEntry> entries;
  std::optional<std::string> app_id;
  bool operator==(const ActionRingInvocation&) const = default;
};

enum class RingRejection : std::uint8_t { NoSession = 0, EmptyPosition = 1 };
inline constexpr std::uint8_t kRingRejectionCount = 2;
static_assert(static_cast<std::uint8_t>(RingRejection::EmptyPosition) + 1 == kRingRejectionCount);

struct MonitorEvent {
  struct Button {
    std::string label;
    bool pressed;
    bool operator==(const Button&) const = default;
  };
  struct Scroll {
    float x;
    float y;
    bool operator==(const Scroll&) const = default;
  };
  struct Other {
    bool operator==(const Other&) const = default;
  };
  std::variant<Button, Scroll, Other> value;  // index = tag
  bool operator==(const MonitorEvent&) const = default;
};

// Everything the agent publishes for observers; `ReceiverInfo` carries its
// paired devices, which is the wire's receiver entry.
struct AgentSnapshot {
  AgentStatus status;
  std::vector<core::hid::inventory::ReceiverInfo> receivers;
  std::vector<core::hid::inventory::StandaloneDevice> standalone;
  bool camera_active = false;
  std::optional<PairingState> pairing;
  std::optional<core::binding::ApplicationTargetWire> current_app;
  std::vector<core::binding::ApplicationTargetWire> recent_apps;
  // Not part of the record: `observe` sends it in front. Every publication
  // raises it by one.
  std::uint64_t revision = 1;
  bool operator==(const AgentSnapshot&) const = default;
};

// What kind of program a client says it is.
enum class ClientKind : std::uint8_t { Desktop = 0, Overlay = 1, Other = 2 };
inline constexpr std::uint8_t kClientKindCount = 3;
static_assert(static_cast<std::uint8_t>(ClientKind::Other) + 1 == kClientKindCount);

}  // namespace quillfen::ipc

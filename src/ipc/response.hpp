// `AgentResponse`: the answer of each method, the variant's index being the
// method number.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/hid/device_error.hpp"
#include "core/hid/inventory.hpp"
#include "core/hid/readings.hpp"
#include "core/hid/smartshift.hpp"
#include "ipc/records.hpp"

namespace quillfen::ipc {

// What a device method answers when it fails.
using core::hid::device_error::DeviceError;

// The position of an alternative in Value is its method number, so no number is stored beside the
// answer and the codec writes the index as the tag. Moving an alternative, or inserting one before
// the end, renumbers those after it for the peer. METHOD_NAMES in wire.cpp follows the same order
// and has to grow along with it.
struct AgentResponse {
  // N only makes the types distinct: Unit<9>, Unit<21> and Unit<25> would otherwise be one type
  // repeated in the variant. Being empty, a Unit adds no bytes after its tag.
  template <std::size_t N>
  struct Unit {
    bool operator==(const Unit&) const = default;
  };
  // A method whose answer is done or why not.
  template <std::size_t N, class T, class E>
  struct Result {
    // SetDpi and SetLighting both hold expected<void, DeviceError> here. N keeps them separate
    // alternatives, so an answer can be put into Value by its type.
    std::expected<T, E> result;
    bool operator==(const Result&) const = default;
  };

  struct ProtocolVersion {
    std::uint32_t version;
    bool operator==(const ProtocolVersion&) const = default;
  };
  // The codec sends the status's own fields first and its lost_controls last, so another field of
  // this answer would have to go before that list.
  struct Status {
    AgentStatus status;
    bool operator==(const Status&) const = default;
  };
  struct Inventory {
    std::vector<core::hid::inventory::ReceiverInfo> receivers;
    bool operator==(const Inventory&) const = default;
  };
  using ReloadConfig = Result<3, void, std::string>;
  using SetDpi = Result<4, void, DeviceError>;
  using SetLighting = Result<5, void, DeviceError>;
  using SetSmartshift = Result<6, void, DeviceError>;
  using ReadDpi = Result<7, core::hid::readings::DpiReading, DeviceError>;
  using ReadSmartshift = Result<8, core::hid::smartshift::SmartShiftStatus, DeviceError>;
  using RequestAccessibilityPrompt = Unit<9>;
  using StartPairing = Result<10, void, PairingRejection>;
  using PairDevice = Result<11, void, PairingRejection>;
  using CancelPairing = Result<12, void, PairingRejection>;
  struct NextPairing {
    std::optional<PairingEvent> event;
    bool operator==(const NextPairing&) const = default;
  };
  struct Snapshot {
    AgentSnapshot snapshot;
    bool operator==(const Snapshot&) const = default;
  };
  struct PollEventMonitor {
    std::vector<MonitorEvent> events;
    bool operator==(const PollEventMonitor&) const = default;
  };
  using SetLight = Result<16, void, DeviceError>;
  using SetLightManualPower = Result<17, void, DeviceError>;
  struct NextActionRing {
    std::optional<ActionRingInvocation> ring;
    bool operator==(const NextActionRing&) const = default;
  };
  using ActionRingHover = Result<19, void, RingRejection>;
  using ActionRingActivate = Result<20, void, RingRejection>;
  using ActionRingCancel = Unit<21>;
  // The version is 64 bits wide here and 32 in ProtocolVersion. Both are written as varints, so
  // the same number gives the same bytes.
  struct Identity {
    std::uint64_t run_id;
    std::uint64_t protocol_version;
    bool operator==(const Identity&) const = default;
  };
  // The revision travels before the snapshot because a snapshot ends in a list that is read
  // whenever bytes are left.
  struct Observe {
    std::uint64_t revision;
    AgentSnapshot snapshot;
    bool operator==(const Observe&) const = default;
  };
  struct ObserveActionRing {
    std::uint64_t revision;
    std::optional<ActionRingInvocation> ring;
    bool operator==(const ObserveActionRing&) const = default;
  };
  using DeclareClient = Unit<25>;
  using ReadWheel = Result<26, core::hid::readings::ScrollWheelMode, DeviceError>;
  using ReadBacklight = Result<27, core::hid::readings::BacklightState, DeviceError>;
  using ReadFnLock = Result<28, core::hid::readings::FnLockState, DeviceError>;
  using SetFnLock = Result<29, core::hid::readings::FnLockState, DeviceError>;
  using UnpairDevice = Result<30, void, PairingFailure>;

  using Value = std::variant<ProtocolVersion, Status, Inventory, ReloadConfig, SetDpi, SetLighting, SetSmartshift,
                             ReadDpi, ReadSmartshift, RequestAccessibilityPrompt, StartPairing, PairDevice,
                             CancelPairing, NextPairing, Snapshot, PollEventMonitor, SetLight, SetLightManualPower,
                             NextActionRing, ActionRingHover, ActionRingActivate, ActionRingCancel, Identity, Observe,
                             ObserveActionRing, DeclareClient, ReadWheel, ReadBacklight, ReadFnLock, SetFnLock,
                             UnpairDevice>;
  // Catches an added or dropped alternative but not two swapped ones. The last index is 30, which
  // is UnpairDevice.
  static_assert(std::variant_size_v<Value> == 31);

  // A value-initialised response holds ProtocolVersion with version 0 until the codec's read
  // replaces it.
  Value value;
  std::size_t method() const noexcept { return value.index(); }
  bool operator==(const AgentResponse&) const = default;
};

}  // namespace quillfen::ipc

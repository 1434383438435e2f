// `AgentRequest`: one variant per method of the `Agent` service, the
// variant's index being the method number.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "core/binding/action_ring.hpp"
#include "core/config/lighting.hpp"
#include "core/hid/litra.hpp"
#include "core/hid/route.hpp"
#include "core/hid/smartshift.hpp"
#include "ipc/records.hpp"

namespace quillfen::ipc {

// Models a call as a variant of argument structs, where the position of a struct in `Value` is its
// method number. `method()` reads that number from a live request and `method_of` computes it from
// a type at compile time, so both follow the same list. Inserting or moving an alternative
// therefore renumbers the ones after it, and a method added at the end leaves the existing numbers
// alone.
inline constexpr std::size_t METHOD_COUNT = 31;

// "protocol_version" ... "unpair_device", by method number.
std::string_view method_name(std::size_t method) noexcept;
// "Agent." and the method name.
std::string full_method_name(std::size_t method);

struct AgentRequest {
  // N exists to make each argumentless method a type of its own; with one shared struct,
  // `method_of` would give the first match for all of them. Nothing here checks N against the
  // position in `Value`, so the two must be kept equal by hand.
  template <std::size_t N>
  struct Unit {
    bool operator==(const Unit&) const = default;
  };
  struct RouteOnly {
    core::hid::route::DeviceRoute route;
    bool operator==(const RouteOnly&) const = default;
  };
  using ProtocolVersion = Unit<0>;
  using Status = Unit<1>;
  using Inventory = Unit<2>;
  using ReloadConfig = Unit<3>;
  struct SetDpi {
    core::hid::route::DeviceRoute route;
    // Without a default initializer, this is zero after `SetDpi{}` but indeterminate after a plain
    // `SetDpi r;`.
    std::uint16_t dpi;
    bool operator==(const SetDpi&) const = default;
  };
  struct SetLighting {
    core::hid::route::DeviceRoute route;
    core::config::Lighting lighting;
    bool operator==(const SetLighting&) const = default;
  };
  struct SetSmartshift {
    core::hid::route::DeviceRoute route;
    core::hid::smartshift::SmartShiftStatus smartshift;
    bool operator==(const SetSmartshift&) const = default;
  };
  // Derived rather than aliased, so that methods taking just a route remain distinct alternatives.
  // Equality comes from the base and compares routes alone; it is the variant's index that tells a
  // `ReadDpi` from a `ReadSmartshift` for the same device.
  struct ReadDpi : RouteOnly {};
  struct ReadSmartshift : RouteOnly {};
  using RequestAccessibilityPrompt = Unit<9>;
  struct StartPairing {
    std::optional<std::string> receiver;
    bool operator==(const StartPairing&) const = default;
  };
  struct PairDevice {
    DeviceAddress address;
    bool operator==(const PairDevice&) const = default;
  };
  using CancelPairing = Unit<12>;
  using NextPairing = Unit<13>;
  using Snapshot = Unit<14>;
  using PollEventMonitor = Unit<15>;
  struct SetLight {
    core::hid::route::DeviceRoute route;
    core::hid::litra::LitraCommand command;
    bool operator==(const SetLight&) const = default;
  };
  struct SetLightManualPower {
    core::hid::route::DeviceRoute route;
    bool on;
    bool operator==(const SetLightManualPower&) const = default;
  };
  using NextActionRing = Unit<18>;
  struct ActionRingHover {
    std::uint64_t session;
    core::binding::action_ring::RingPosition position;
    bool operator==(const ActionRingHover&) const = default;
  };
  // Has the same fields as `ActionRingHover`, so the alternative held, 19 or 20, is what separates
  // the two.
  struct ActionRingActivate {
    std::uint64_t session;
    core::binding::action_ring::RingPosition position;
    bool operator==(const ActionRingActivate&) const = default;
  };
  struct ActionRingCancel {
    std::uint64_t session;
    bool operator==(const ActionRingCancel&) const = default;
  };
  using Identity = Unit<22>;
  struct Observe {
    std::uint64_t since;
    bool operator==(const Observe&) const = default;
  };
  struct ObserveActionRing {
    std::uint64_t since;
    bool operator==(const ObserveActionRing&) const = default;
  };
  struct DeclareClient {
    ClientKind kind;
    bool operator==(const DeclareClient&) const = default;
  };
  struct ReadWheel : RouteOnly {};
  struct ReadBacklight : RouteOnly {};
  struct ReadFnLock : RouteOnly {};
  struct SetFnLock {
    core::hid::route::DeviceRoute route;
    bool on;
    bool operator==(const SetFnLock&) const = default;
  };
  struct UnpairDevice : RouteOnly {};

  using Value = std::variant<ProtocolVersion, Status, Inventory, ReloadConfig, SetDpi, SetLighting, SetSmartshift,
                             ReadDpi, ReadSmartshift, RequestAccessibilityPrompt, StartPairing, PairDevice,
                             CancelPairing, NextPairing, Snapshot, PollEventMonitor, SetLight, SetLightManualPower,
                             NextActionRing, ActionRingHover, ActionRingActivate, ActionRingCancel, Identity, Observe,
                             ObserveActionRing, DeclareClient, ReadWheel, ReadBacklight, ReadFnLock, SetFnLock,
                             UnpairDevice>;
  // Catches a method added without raising the count, but not two alternatives that changed
  // places.
  static_assert(std::variant_size_v<Value> == METHOD_COUNT);

  // The method number of alternative M, for switches on `method()`.
  template <class M>
  static constexpr std::size_t method_of() noexcept {
    // The list is passed as a type, so the alternatives can be unpacked without building a
    // `Value`.
    return []<class... Ts>(std::type_identity<std::variant<Ts...>>) {
      constexpr bool same[] = {std::is_same_v<M, Ts>...};
      // Finds the first match: for `SetDpi` entries 0 to 3 are false and entry 4 is true, giving
      // 4. A type that is not an alternative runs off the end and yields 31, which equals
      // `METHOD_COUNT` and is no valid method number.
      std::size_t i = 0;
      while (i < sizeof...(Ts) && !same[i]) ++i;
      return i;
    }(std::type_identity<Value>{});
  }

  // A default-constructed request holds the first alternative, `ProtocolVersion`, and so reports
  // method 0.
  Value value;
  std::size_t method() const noexcept { return value.index(); }
  bool operator==(const AgentRequest&) const = default;
};

}  // namespace quillfen::ipc

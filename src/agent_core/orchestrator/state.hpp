// The orchestrator: what the agent knows of its devices and configuration and
// what it derived from them. It lives behind one async mutex from start-up
// on (`SharedOrchestrator`); its operations are synchronous, never wait on a
// device and hand every device write to a background thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent_core/hardware/context.hpp"
#include "agent_core/observable.hpp"
#include "agent_core/orchestrator/apply_inventory.hpp"
#include "agent_core/orchestrator/shared_handles.hpp"
#include "agent_core/orchestrator/shared_orchestrator.hpp"
#include "agent_core/orchestrator/tables.hpp"
#include "core/config/config.hpp"
#include "core/hid/route.hpp"
#include "device/inventory/channel_cache.hpp"
#include "device/inventory/snapshot.hpp"
#include "hid/device_io.hpp"
#include "hook/app.hpp"
#include "hook/linux/pointer.hpp"
#include "log/repeat.hpp"

namespace quillfen::hid::transport {
class HidTransport;
}
namespace quillfen::hid::probe_cache {
class ProbeCacheStore;
}

namespace quillfen::agent_core::orchestrator {

inline constexpr std::string_view kTarget = "quillfen_agent_core::orchestrator";
inline constexpr std::string_view kHardwareTarget = "quillfen_agent_core::hardware";

// One device as the orchestrator sees it, rebuilt from every inventory.
struct ManagedDevice {
  // The configuration key its settings are looked up under.
  std::string key;
  // Paired: extended model id in hex, then the first model id as four hex
  // digits; standalone: the inventory's registry model id.
  std::string model_key;
  std::optional<std::string> serial;  // as reported, case kept
  std::optional<core::hid::route::DeviceRoute> route;
  std::optional<core::config::LightCapabilities> light;  // standalone lights only
  std::array<std::uint8_t, 4> unit_id{};
  std::optional<core::config::Capabilities> capabilities;
  bool online = false;
  core::config::DeviceKind kind = core::config::DeviceKind::Unknown;
  std::uint8_t slot = device::inventory::kDirectSlot;
  // The capture re-arm generation its plan entry carries: raised only on the
  // pass that found this device newly connected (or replayed it), so another
  // device's connect leaves its capture session alone.
  std::uint64_t capture_generation = 0;

  // Derived, never stored: no route gives the unknown-slot form.
  core::hid::route::RouteKey route_key() const;
  bool is_raw_hid() const noexcept {
    return route && std::holds_alternative<core::hid::route::DeviceRoute::RawHid>(route->value);
  }
};

// The lists of the last applied inventory, or why there are none.
struct InventoryState {
  struct Pending {};
  struct Ready {
    std::vector<device::inventory::ReceiverInfo> receivers;
    std::vector<device::inventory::StandaloneDevice> standalone;
  };
  struct Unavailable {};
  std::variant<Pending, Ready, Unavailable> value;  // index = published number

  ipc::InventoryState number() const noexcept { return static_cast<ipc::InventoryState>(value.index()); }
};

std::uint8_t pack_scroll_preferences(const core::config::AppSettings& settings) noexcept;

class Orchestrator {
 public:
  // What start-up hands in; every other field takes its initial value. The
  // channel cache is the one the inventory watcher fills.
  struct Inputs {
    core::config::Config config;
    std::shared_ptr<hid::transport::HidTransport> transport;
    hid::device_io::DeviceIoGate gate;
    std::shared_ptr<hid::probe_cache::ProbeCacheStore> probe_cache_store;
    observable::Observable snapshot;
    device::inventory::channel_cache::ChannelCache channel_cache{};
    // The agent's per-route write registries, made once at start-up.
    hardware::context::WriteRegistries registries{};
  };
  static Orchestrator create(Inputs inputs);

  const std::vector<ManagedDevice>& devices() const noexcept { return devices_; }
  const core::config::Config& config() const noexcept { return config_; }
  const InventoryState& inventory() const noexcept { return inventory_; }
  const std::optional<std::string>& foreground_app_id() const noexcept { return foreground_app_id_; }
  const hook::linux::pointer::PointerWindow& pointer_context() const noexcept { return pointer_context_; }
  std::optional<bool> camera_active() const noexcept { return camera_active_; }
  // Light power chosen by hand, by device key.
  const std::map<std::string, bool>& manual_light_power() const noexcept { return manual_light_power_; }

  // Holds the senders of the `capture_plan`, `key_table` and
  // `host_switch_links` watches too, which its clones subscribe to. They, the
  // snapshot and what the apply pass keeps change only through the
  // operations below and the passes named friends.
  const SharedHandles& shared() const noexcept { return shared_; }
  const observable::Observable& snapshot() const noexcept { return snapshot_; }
  const InventoryApply& inventory_apply() const noexcept { return inventory_apply_; }

  // The active device: none when its index is past the end of `devices`.
  const ManagedDevice* active_device() const noexcept;
  // Its index, which may be past the end: compare it, never index with it.
  std::size_t active_index() const noexcept { return active_device_; }
  // Its key: none without an active device or for a raw HID device.
  std::optional<std::string> active_device_key() const;
  // The device table under `device.key`, when there is one.
  const core::config::DeviceEntry* device_table(const ManagedDevice& device) const;

  // The apply pass: the inventory published, then the managed devices
  // rebuilt from it with the active index (past the end: no active device).
  void publish_inventory(const std::vector<device::inventory::ReceiverInfo>& receivers,
                         const std::vector<device::inventory::StandaloneDevice>& standalone, bool flag);
  void replace_devices(std::vector<ManagedDevice> devices, std::size_t active);

  // The reload: the next configuration in, the old one back; the active
  // index chosen under it; the manual light choices it still keeps.
  core::config::Config replace_config(core::config::Config next);
  void set_active_device(std::size_t active) noexcept { active_device_ = active; }
  void retain_manual_light_power(const std::function<bool(const std::string& key)>& keep);

  // The context passes' values.
  void set_foreground_app_id(std::optional<std::string> id) { foreground_app_id_ = std::move(id); }
  void set_pointer_context(hook::linux::pointer::PointerWindow context) { pointer_context_ = std::move(context); }
  void set_camera_active(bool active) noexcept { camera_active_ = active; }
  void clear_manual_light_power() noexcept { manual_light_power_.clear(); }
  // True when it changed.
  bool set_hook_installed(bool installed) noexcept { return std::exchange(hook_installed_, installed) != installed; }

  // True the first time for `key`: that device is told once that its wheel
  // resolution is left to the kernel.
  bool first_kernel_wheel_notice(const std::string& key) { return kernel_wheel_told_.insert(key).second; }
  // What the passes have already told, so a finding each pass meets again
  // goes to DEBUG.
  log::RepeatGate& repeats() const noexcept { return *repeats_; }

  // Records a manual light power choice for the first light on `route`;
  // false when no managed light has that route.
  bool set_manual_light_power(const core::hid::route::DeviceRoute& route, bool on);

  // The inventory watcher ended before any inventory arrived.
  void mark_enumeration_unavailable();
  // The next apply pass writes every online device again as if newly seen.
  void request_replay() noexcept { inventory_apply_.request_replay(); }

  // Start-up's first profile pass, before the orchestrator is shared.
  void first_profile_pass();

 private:
  // The passes that publish, each in its own part of the orchestrator.
  friend void apply_inventory(Orchestrator& orchestrator, const std::vector<device::inventory::ReceiverInfo>& receivers,
                              const std::vector<device::inventory::StandaloneDevice>& standalone, bool flag);
  friend void apply_config(Orchestrator& orchestrator, core::config::Config next);
  friend void rebuild_input_tables(Orchestrator& orchestrator);
  friend void refresh_capture_plan(Orchestrator& orchestrator);
  friend bool switch_foreground_application(Orchestrator& orchestrator, const std::optional<hook::ForegroundApp>& app);
  friend void apply_camera_state(Orchestrator& orchestrator, bool active);

  Orchestrator(core::config::Config c, SharedHandles handles, observable::Observable s)
      : config_(std::move(c)), shared_(std::move(handles)), snapshot_(std::move(s)) {}

  std::vector<ManagedDevice> devices_;
  core::config::Config config_;
  std::optional<std::string> foreground_app_id_;
  hook::linux::pointer::PointerWindow pointer_context_{
      std::nullopt, hook::linux::pointer::PointerTarget::of(hook::linux::pointer::PointerTarget::Kind::Unknown)};
  InventoryState inventory_;
  SharedHandles shared_;
  observable::Observable snapshot_;
  // Read through `active_device()` only: it may be past the end of `devices_`.
  std::size_t active_device_ = 0;
  std::map<std::string, bool> manual_light_power_;
  std::set<std::string> kernel_wheel_told_;
  std::shared_ptr<log::RepeatGate> repeats_ = std::make_shared<log::RepeatGate>();
  InventoryApply inventory_apply_;
  bool inventory_flag_ = false;
  bool hook_installed_ = false;
  std::optional<bool> camera_active_;
};

}  // namespace quillfen::agent_core::orchestrator

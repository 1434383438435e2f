/*
 * Holds the orchestrator's state and the small operations through which the passes change it,
 * along with the mutex wrapper that shares it. Creation seeds the handles from the configuration,
 * and the first profile pass then derives the tables before sharing begins. Later callers reach
 * the state through a guard from the wrapper's lock. Lookups return pointers into the stored
 * devices and configuration, so they must not be kept past a replacement or the guard's release.
 */
#include "agent_core/orchestrator/state.hpp"

#include <asio/use_awaitable.hpp>

#include "agent_core/orchestrator/hook_maps.hpp"
#include "agent_core/orchestrator/input_tables.hpp"

namespace quillfen::agent_core::orchestrator {

using core::hid::route::DeviceRoute;
using core::hid::route::RouteKey;

RouteKey ManagedDevice::route_key() const {
  std::optional<std::string_view> serial_text;
  if (serial) serial_text = *serial;
  return RouteKey::from_route(route, slot, serial_text, unit_id);
}

// The mask keeps the sensitivity out of the flag bit. A sensitivity of 50 (0x32) packs to 0xB2
// with smooth scrolling on and to 0x32 with it off.
std::uint8_t pack_scroll_preferences(const core::config::AppSettings& settings) noexcept {
  const auto sensitivity = static_cast<std::uint8_t>(settings.vertical_scroll_sensitivity.get() & 0x7F);
  return static_cast<std::uint8_t>(sensitivity | (settings.smooth_scroll ? 0x80 : 0x00));
}

Orchestrator Orchestrator::create(Inputs inputs) {
  SharedHandles handles(std::move(inputs.transport), std::move(inputs.gate), std::move(inputs.probe_cache_store),
                        std::move(inputs.channel_cache), std::move(inputs.registries));
  // Bindings and scroll preferences are seeded while the configuration is still whole; it is moved
  // away in the return below.
  handles.keyboard_bindings = make_shared_table<KeyboardBindings>(inputs.config.keyboard.bindings);
  handles.scroll_preferences->store(pack_scroll_preferences(inputs.config.app_settings));
  return Orchestrator(std::move(inputs.config), std::move(handles), std::move(inputs.snapshot));
}

void Orchestrator::first_profile_pass() {
  // The hook maps go in before the input tables, the same order as in later rebuilds. No inventory
  // has been applied yet at start-up, so no device key is passed.
  install_hook_maps(shared_.hook_maps, build_hook_maps(config_, foreground_app_id_, pointer_context_, std::nullopt));
  rebuild_input_tables(*this);
  snapshot_.set_launch_at_login(config_.app_settings.launch_at_login);
}

const ManagedDevice* Orchestrator::active_device() const noexcept {
  // The range check also covers an empty list: index 0 with size 0 gives null.
  return active_device_ < devices_.size() ? &devices_[active_device_] : nullptr;
}

std::optional<std::string> Orchestrator::active_device_key() const {
  const ManagedDevice* d = active_device();
  if (!d || d->is_raw_hid()) return std::nullopt;
  return d->key;
}

const core::config::DeviceEntry* Orchestrator::device_table(const ManagedDevice& device) const {
  const auto it = config_.devices.find(device.key);
  return it == config_.devices.end() ? nullptr : &it->second;
}

void Orchestrator::publish_inventory(const std::vector<device::inventory::ReceiverInfo>& receivers,
                                     const std::vector<device::inventory::StandaloneDevice>& standalone, bool flag) {
  inventory_flag_ = flag;
  inventory_.value = InventoryState::Ready{receivers, standalone};
  snapshot_.set_inventory(ipc::InventoryState::Ready, receivers, standalone, inventory_flag_);
}

// Destroys the old list, so pointers from an earlier active-device lookup dangle afterwards. The
// index is stored unchecked, since the lookup tests its range.
void Orchestrator::replace_devices(std::vector<ManagedDevice> devices, std::size_t active) {
  devices_ = std::move(devices);
  active_device_ = active;
}

core::config::Config Orchestrator::replace_config(core::config::Config next) {
  return std::exchange(config_, std::move(next));
}

void Orchestrator::retain_manual_light_power(const std::function<bool(const std::string& key)>& keep) {
  std::erase_if(manual_light_power_, [&](const auto& choice) { return !keep(choice.first); });
}

// A device on the route without a light is passed over and the search goes on. The choice is
// stored by device key, so it survives a rebuild of the device list, and a second choice
// overwrites the first.
bool Orchestrator::set_manual_light_power(const DeviceRoute& route, bool on) {
  for (const ManagedDevice& d : devices_) {
    if (!d.route || *d.route != route || !d.light) continue;
    manual_light_power_.insert_or_assign(d.key, on);
    return true;
  }
  return false;
}

void Orchestrator::mark_enumeration_unavailable() {
  // Only the pending state gives way. Once an inventory has been published, its lists stay in
  // force.
  if (!std::holds_alternative<InventoryState::Pending>(inventory_.value)) return;
  inventory_.value = InventoryState::Unavailable{};
  snapshot_.set_inventory(ipc::InventoryState::Unavailable, {}, {}, inventory_flag_);
}

struct SharedOrchestrator::State {
  explicit State(Orchestrator o) : value(std::move(o)) {}
  rt::AsyncMutex mutex;
  Orchestrator value;
};

SharedOrchestrator::SharedOrchestrator(Orchestrator orchestrator)
    : state_(std::make_shared<State>(std::move(orchestrator))) {}

Orchestrator& SharedOrchestrator::Guard::operator*() const noexcept { return state_->value; }
Orchestrator* SharedOrchestrator::Guard::operator->() const noexcept { return &state_->value; }

asio::awaitable<SharedOrchestrator::Guard> SharedOrchestrator::lock() const {
  // This local copy keeps the mutex alive while the coroutine is suspended, even if the wrapper it
  // was called on goes away. It then moves into the guard, which keeps the state alive until the
  // lock is released.
  std::shared_ptr<State> state = state_;
  rt::AsyncMutex::Guard held = co_await state->mutex.lock();
  co_return Guard(std::move(state), std::move(held));
}

}  // namespace quillfen::agent_core::orchestrator

// An orchestrator over the native transport on a fake sysfs tree (empty
// unless a test serves devices), a private device I/O gate and an empty
// channel cache, with small inventory builders. Until a channel serves a
// route, every HID++ write resolves to "no inventory channel".
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent_core/orchestrator.hpp"
#include "core/config/config.hpp"
#include "core/toml/toml.hpp"
#include "hid/bench.hpp"
#include "log/capture.hpp"

namespace quillfen::agent_core::orchestrator::testing {

inline core::config::Config read_config(std::string_view text) {
  auto doc = core::toml::Document::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  if (!doc) return core::config::Config{};
  auto c = core::config::Config::deserialize(doc->root());
  EXPECT_TRUE(c.has_value()) << text << "\n" << (c ? "" : c.error().to_string());
  return c ? std::move(*c) : core::config::Config{};
}

inline core::config::Capabilities mouse_caps() {
  core::config::Capabilities c;
  c.buttons = c.pointer = c.hires_wheel = true;
  return c;
}

inline device::inventory::PairedDevice paired(std::uint8_t slot, std::string serial, bool online = true,
                                              core::config::DeviceKind kind = core::config::DeviceKind::Mouse,
                                              std::optional<core::config::Capabilities> caps = mouse_caps()) {
  device::inventory::PairedDevice d;
  d.slot = slot;
  d.kind = kind;
  d.online = online;
  core::config::DeviceModelInfo model;
  model.serial_number = std::move(serial);
  model.unit_id = {0, 0, 0, slot};
  model.model_ids = {0xB034, 0, 0};
  model.extended_model_id = 2;
  d.model_info = model;
  d.capabilities = caps;
  return d;
}

inline device::inventory::ReceiverInfo bolt(std::string uid, std::vector<device::inventory::PairedDevice> devices) {
  device::inventory::ReceiverInfo r;
  r.name = "Bolt Receiver";
  r.vendor_id = 0x046D;
  r.product_id = 0xC548;
  r.uid = std::move(uid);
  r.devices = std::move(devices);
  return r;
}

inline device::inventory::StandaloneDevice litra(std::string identity, bool online = true) {
  device::inventory::StandaloneDevice d;
  d.route = {0x046D, 0xC900, 0xFF43, 0x0202, std::move(identity)};
  d.name = "Litra Glow";
  d.kind = core::config::DeviceKind::Light;
  d.online = online;
  core::config::LightCapabilities light;
  light.power = true;
  light.brightness = core::config::LightValueRange::from_raw({1, 100, 1, core::config::LightUnit::Percent}).value();
  light.temperature = core::config::LightValueRange::from_raw({2700, 6500, 100, core::config::LightUnit::Kelvin}).value();
  d.light_capabilities = light;
  d.driver_id = "litra";
  d.registry_model_id = "8c900";
  return d;
}

struct OrchestratorFixture {
  log::ScopedCapture capture;
  hid::testing::Bench bench;
  Orchestrator orch;

  explicit OrchestratorFixture(std::string_view config_text = "schema_version = 7\n")
      : orch(Orchestrator::create(Orchestrator::Inputs{read_config(config_text), bench.transport(), bench.gate(),
                                                       nullptr, observable::Observable::create()})) {
    orch.first_profile_pass();
  }

  // A test's setup in place: nothing derived from the configuration or the
  // devices is rebuilt, as `apply_config` and `apply_inventory` would.
  template <class F>
  void edit_config(F change) {
    core::config::Config next = orch.config();
    change(next);
    orch.replace_config(std::move(next));
  }
  template <class F>
  void edit_devices(F change) {
    std::vector<ManagedDevice> next = orch.devices();
    change(next);
    orch.replace_devices(std::move(next), orch.active_index());
  }

  // How many devices a pass started connect-time writes for, judged by the
  // volatile re-apply's skip event (nothing serves any route here).
  std::size_t volatile_skips() const { return capture.count("volatile reapply skipped", kHardwareTarget); }
};

}  // namespace quillfen::agent_core::orchestrator::testing

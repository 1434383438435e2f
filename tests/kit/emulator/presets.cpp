/*
 * Builds fixed device descriptions: each function fills a fresh DeviceSpec and returns it by
 * value, so callers share no state. Fields that a function leaves out keep the DeviceSpec
 * defaults, and a changed default reaches these tables too. The Bluetooth mouse is derived from
 * the wireless one, so an edit to that table changes both.
 */
#include "kit/emulator/presets.hpp"

namespace quillfen::kit::emulator::presets {

namespace f = feature;

DeviceSpec mouse() {
  DeviceSpec s;
  s.name = "Emulated MX Mouse";
  s.codename = "MX Mouse";
  s.kind = DeviceKind::Mouse;
  s.product_id = 0xB034;
  s.unit_id = {0xA1, 0xB2, 0xC3, 0xD4};
  s.serial = "EMUMOUSE0001";
  s.model_ids = {0xB034, 0x4082, 0};
  s.features = {{f::kDeviceInformation, 4}, {f::kDeviceTypeAndName, 1}, {f::kWirelessDeviceStatus, 0},
                {f::kUnifiedBattery, 3},    {f::kReprogControls5, 6},   {f::kChangeHost, 1},
                {f::kHostsInfo, 2},         {f::kSmartShiftEnhanced, 0}, {f::kHiResWheel, 0},
                {f::kThumbwheel, 0},        {f::kAdjustableDpi, 2},     {0x00C3, 0},  // DfuControlBolt, table only
                {f::kGestures2, 0}};
  // The middle entry is a step, not a DPI value: 0xE032 is 0xE000 plus 0x32, and 0x32 is 50. The
  // current 1000 lies on that grid, 16 steps above 200.
  s.dpi_list = {200, 0xE032, 8000};  // 200 to 8000 in steps of 50
  s.dpi = 1000;
  s.default_dpi = 1000;
  // The left and right buttons lack kDivertable while the other controls have it, so the table
  // holds both kinds.
  s.controls = {
      {.cid = 0x0050, .task = 0x0038, .flags = 0x00},  // left button
      {.cid = 0x0051, .task = 0x0039, .flags = 0x00},  // right button
      {.cid = 0x0052, .task = 0x003A, .flags = kDivertable, .additional_flags = kRawXyCapable},
      {.cid = 0x0053, .task = 0x003C, .flags = kDivertable},
      {.cid = 0x0056, .task = 0x003E, .flags = kDivertable},
      {.cid = 0x00C3, .task = 0x00A9, .flags = kDivertable | 0x10, .additional_flags = kRawXyCapable},
      {.cid = 0x00C4, .task = 0x00AA, .flags = kDivertable, .additional_flags = kRawXyCapable},
  };
  s.hosts = {HostSlot{1, 1, "host-a"}, HostSlot{1, 5, "host-b"}, HostSlot{0, 0, ""}};
  return s;
}

DeviceSpec keyboard() {
  DeviceSpec s;
  s.name = "Emulated MX Keys";
  s.codename = "MX Keys";
  s.kind = DeviceKind::Keyboard;
  s.product_id = 0xB35B;
  s.unit_id = {0x01, 0x02, 0x03, 0x04};
  s.serial = "EMUKEYS00001";
  s.model_ids = {0xB35B, 0x408A, 0};
  s.features = {{f::kDeviceInformation, 4}, {f::kDeviceTypeAndName, 1}, {f::kWirelessDeviceStatus, 0},
                {f::kUnifiedBattery, 3},    {f::kReprogControls5, 6},   {f::kChangeHost, 1},
                {f::kHostsInfo, 2},         {f::kFnInversionMultiHost, 0}, {0x1982, 3}};  // Backlight2, table only
  // The keyboard's feature table has no DPI entry, so there is no range to describe.
  s.dpi_list = {};
  s.controls = {
      {.cid = 0x00D1, .task = 0x00AE, .flags = kDivertable, .additional_flags = kAnalyticsCapable},  // host 1
      {.cid = 0x00D2, .task = 0x00AF, .flags = kDivertable, .additional_flags = kAnalyticsCapable},  // host 2
      {.cid = 0x00D3, .task = 0x00B0, .flags = kDivertable, .additional_flags = kAnalyticsCapable},  // host 3
  };
  s.hosts = {HostSlot{1, 1, "host-a"}, HostSlot{1, 1, "host-b"}, HostSlot{0, 0, ""}};
  s.fn_inversion = 0;
  return s;
}

DeviceSpec wired_mouse() {
  DeviceSpec s;
  s.name = "Emulated Wired Mouse";
  s.kind = DeviceKind::Mouse;
  s.product_id = 0xC08B;
  s.bus_type = kBusUsb;
  s.transports = 0x0008;
  s.unit_id = {0x55, 0x66, 0x77, 0x88};
  s.serial = "EMUWIRED0001";
  s.features = {{f::kDeviceInformation, 4}, {f::kDeviceTypeAndName, 1}, {f::kExtendedDpi, 1},
                {f::kHiResWheel, 0},        {f::kReprogControls5, 6}};
  // Same encoding as in mouse(): 0xE064 is 0xE000 plus 100, giving 100 to 25600 in steps of 100.
  // The 1600 below is 15 steps above the minimum.
  s.dpi_list = {100, 0xE064, 25600};
  s.dpi = 1600;
  s.controls = {{.cid = 0x0052, .task = 0x003A, .flags = kDivertable}};
  return s;
}

DeviceSpec bluetooth_mouse() {
  // Features, controls, hosts, unit id and serial come along unchanged. A test that uses this
  // preset next to mouse() has two devices with the same unit id and serial unless it changes one.
  DeviceSpec s = mouse();
  s.name = "Emulated BT Mouse";
  s.product_id = 0xB034;
  s.bus_type = kBusBluetooth;
  s.interface = HidppInterface::LongOnly;
  s.transports = 0x0002;
  return s;
}

DeviceSpec hidpp10_device() {
  DeviceSpec s;
  s.name = "Emulated Old Mouse";
  s.kind = DeviceKind::Mouse;
  s.product_id = 0x1028;
  s.protocol_major = 1;
  s.protocol_minor = 0;
  // Feature tables belong to HID++ 2.0, so a 1.0 device has an empty one and feature_set is off.
  s.features = {};
  s.feature_set = false;
  return s;
}

}  // namespace quillfen::kit::emulator::presets

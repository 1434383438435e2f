// The setting reads' values under the writers' names; they live in core,
// where the IPC wire names them too.
#pragma once

#include "core/hid/readings.hpp"

namespace quillfen::device::write {

using core::hid::readings::BacklightState;
using core::hid::readings::DpiReading;
using core::hid::readings::FnLockState;
using core::hid::readings::kWheelTargetCount;
using core::hid::readings::ScrollWheelMode;
using core::hid::readings::WheelTarget;

}  // namespace quillfen::device::write

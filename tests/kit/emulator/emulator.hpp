#pragma once
// The HID++ device emulator: receivers, paired and direct devices, Litra
// lights, served over SOCK_SEQPACKET socketpairs.

#include "kit/emulator/hidpp_device.hpp"
#include "kit/emulator/litra.hpp"
#include "kit/emulator/model.hpp"
#include "kit/emulator/node.hpp"
#include "kit/emulator/node_description.hpp"
#include "kit/emulator/presets.hpp"
#include "kit/emulator/receiver.hpp"

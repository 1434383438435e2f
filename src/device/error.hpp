// The error of the agent's device operations, under the names the device
// layer has always used. The type is a plain value in core, where the IPC
// wire names it too; what turns a transport failure into one lives here.
#pragma once

#include "core/hid/device_error.hpp"

namespace quillfen::hid::transport {
class Error;
}

namespace quillfen::device {

using core::hid::device_error::device_operation_from_ordinal;
using core::hid::device_error::DeviceError;
using core::hid::device_error::DeviceOperation;
using core::hid::device_error::error_code_from_ordinal;
using core::hid::device_error::kDeviceOperationCount;
using core::hid::device_error::to_string;

// A transport failure as `Hid`: the not-connected text, or the transport's
// message.
DeviceError not_connected(const hid::transport::Error& error);

}  // namespace quillfen::device

// The transport's node record: one usage collection of one hidraw node, as
// the transport hands it out and takes it back. Its id is the node's
// identity text, `DevPath("<canonical sysfs directory>")`.
#pragma once

#include <string>

#include "async_hid/device_info.hpp"

namespace quillfen::hid {

using HidDeviceInfo = async_hid::NodeRecord<std::string>;

}  // namespace quillfen::hid

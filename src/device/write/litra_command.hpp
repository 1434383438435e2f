// The Litra command under the writer's name; it lives in core, where the IPC
// wire names it too.
#pragma once

#include "core/hid/litra.hpp"

namespace quillfen::device::write::litra {

using core::hid::litra::LitraCommand;

}  // namespace quillfen::device::write::litra

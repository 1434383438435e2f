// The pairing passkey under the session's names; it lives in core, where the
// IPC wire names it too.
#pragma once

#include "core/hid/passkey.hpp"

namespace quillfen::device::pairing {

using core::hid::passkey::click_marks;
using core::hid::passkey::ClickMark;
using core::hid::passkey::debug;
using core::hid::passkey::Passkey;

}  // namespace quillfen::device::pairing

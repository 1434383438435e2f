// HandoverScope: while one lives on a thread, the wake-ups that rt
// primitives grant there are posted when it ends. Code that sends on rt
// primitives while holding a lock of its own declares one before that lock,
// so a woken coroutine never runs into the lock its waker still holds.
#pragma once

#include "rt/detail/wait.hpp"

namespace quillfen::rt {

using HandoverScope = detail::Handover;

}  // namespace quillfen::rt

// Screen lock and suspend through logind on the system bus; the lock falls
// back to Super+L.
#pragma once

#include "inject/linux/bus.hpp"

namespace quillfen::inject::linux {

void lock_screen(const BusTimings& timings = {});
void sleep_via_logind(const BusTimings& timings = {});

}  // namespace quillfen::inject::linux

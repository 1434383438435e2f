// Play/pause, next and previous: sent to the first MPRIS player on the
// session bus, or tapped as media keys when there is no bus or no player.
#pragma once

#include <string_view>

#include "inject/linux/bus.hpp"

namespace quillfen::inject::linux {

// `method` is "PlayPause", "Next" or "Previous".
void mpris_command(std::string_view method, const BusTimings& timings = {});

}  // namespace quillfen::inject::linux

// Everything of the Linux injector, for callers that use several parts.
#pragma once

#include "inject/linux/bus.hpp"
#include "inject/linux/device.hpp"
#include "inject/linux/execute.hpp"
#include "inject/linux/held.hpp"
#include "inject/linux/launch.hpp"
#include "inject/linux/logind.hpp"
#include "inject/linux/media.hpp"
#include "inject/linux/scroll.hpp"

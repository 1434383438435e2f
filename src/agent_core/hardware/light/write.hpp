// A client's light write: it first makes any re-apply still pending for the
// route stale, so a background state queued earlier can never land after
// it, then writes under the route's light write lock.
#pragma once

#include <expected>

#include <asio/awaitable.hpp>

#include "agent_core/hardware/light/delivery.hpp"

namespace quillfen::agent_core::hardware::light {

asio::awaitable<std::expected<void, device::DeviceError>> write_light_state(context::LightContext context,
                                                                            core::hid::route::DeviceRoute route,
                                                                            device::write::litra::LitraCommand command);

}  // namespace quillfen::agent_core::hardware::light

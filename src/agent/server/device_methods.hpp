// The device-setting methods: DPI, SmartShift, lighting, wheel, backlight
// and Fn-lock, plus the accessibility prompt that does nothing here.
#pragma once

#include <optional>

#include <asio/awaitable.hpp>

#include "agent/server/server.hpp"
#include "ipc/request.hpp"
#include "ipc/response.hpp"

namespace quillfen::agent::server {

// The answer of methods 4 to 9 and 26 to 29; none for any other method.
asio::awaitable<std::optional<ipc::AgentResponse>> device_method(AgentServer server, ipc::AgentRequest request);

}  // namespace quillfen::agent::server

/*
 * Words a version mismatch as one sentence; `kind` alone picks it, without comparing the two
 * numbers, so whoever fills the struct must keep `kind` and `peer_version` consistent.
 */
#include "ipc/protocol_skew.hpp"

#include <fmt/format.h>

#include "ipc/records.hpp"

namespace quillfen::ipc {

std::string ProtocolSkew::to_string() const {
  if (kind == Kind::AgentOlder) {
    return fmt::format("the agent speaks protocol v{}, older than this client's v{}; it is waiting to be replaced",
                       peer_version, PROTOCOL_VERSION);
  }
  return fmt::format("the agent speaks protocol v{}, newer than this client's v{}; this process needs a relaunch",
                     peer_version, PROTOCOL_VERSION);
}

}  // namespace quillfen::ipc

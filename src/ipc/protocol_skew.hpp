// Which side of an IPC conversation speaks the older protocol.
#pragma once

#include <cstdint>
#include <string>

namespace quillfen::ipc {

struct ProtocolSkew {
  enum class Kind : std::uint8_t { AgentOlder = 0, AgentNewer = 1 };
  Kind kind = Kind::AgentOlder;
  std::uint32_t peer_version = 0;

  // "the agent speaks protocol v{peer}, older than this client's v35; it is
  // waiting to be replaced", or "..., newer than this client's v35; this
  // process needs a relaunch".
  std::string to_string() const;
  bool operator==(const ProtocolSkew&) const = default;
};

}  // namespace quillfen::ipc

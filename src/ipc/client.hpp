// The agent's own IPC client: it connects to `agent.sock`, sends framed
// requests and matches answers by request id. Start-up uses it once, to ask
// a lock holder for its protocol version.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "ipc/envelope.hpp"

namespace quillfen::ipc::client {

struct ClientTimings {
  std::chrono::steady_clock::duration connect_timeout = std::chrono::seconds(2);
  std::chrono::steady_clock::duration call_deadline = std::chrono::seconds(10);
  // The pause before another connect when a full backlog refused one.
  std::chrono::steady_clock::duration connect_retry = std::chrono::milliseconds(10);
};

struct ClientError {
  enum class Kind : std::uint8_t {
    Name,          // no socket name could be built
    Connect,       // the system refused the connection, or the name does not fit
    ConnectTimeout,
    Io,            // reading or writing the connection failed
    Frame,         // "frame size too big"
    Decode,        // the answer did not decode
    Server,        // the answer was an `IpcServerError`
    Closed,        // the connection ended before the answer
    Deadline,      // the call's deadline passed first
    WrongAnswer,   // an answer of another method
    ForeignPeer,   // the socket is served by another user's process
  };
  Kind kind = Kind::Io;
  std::string message;
  std::optional<IpcServerError> server;

  const std::string& to_string() const noexcept { return message; }
};

// The server's process as the kernel vouches for it.
struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  bool operator==(const PeerCredentials&) const = default;
};

struct VersionWithPeer {
  std::uint32_t version = 0;
  PeerCredentials peer;
};

class Connection;

// One connection to an agent. Calls are made one at a time.
class Client {
 public:
  static asio::awaitable<std::expected<Client, ClientError>> connect(std::filesystem::path path,
                                                                      ClientTimings timings = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // The peer's credentials read at connect time.
  PeerCredentials peer() const noexcept;

  // Sends `request` with a deadline `deadline` from now and waits for its
  // answer, which must be of the same method. A call that ends without its
  // answer sends a cancellation for it.
  asio::awaitable<std::expected<AgentResponse, ClientError>> call(AgentRequest request,
                                                                  std::chrono::steady_clock::duration deadline);

 private:
  explicit Client(std::unique_ptr<Connection> c) noexcept;
  std::unique_ptr<Connection> conn_;
};

// The protocol version of the agent serving `agent.sock`.
asio::awaitable<std::expected<std::uint32_t, ClientError>> query_protocol_version();
// The same, with the serving process's pid and uid; a server of another uid
// is an error, so only a proven own process is ever signalled.
asio::awaitable<std::expected<VersionWithPeer, ClientError>> query_protocol_version_with_peer(ClientTimings timings = {});

// Both, against a given path and timings.
asio::awaitable<std::expected<VersionWithPeer, ClientError>> query_protocol_version_at(std::filesystem::path path,
                                                                                      ClientTimings timings = {});

}  // namespace quillfen::ipc::client

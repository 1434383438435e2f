/*
 * Sends requests to the agent over a Unix stream socket and matches each with its answer.
 * Client::connect opens the socket and records who is at the other end, Client::call sends a
 * framed envelope and reads frames until the answer to it arrives, and the query functions use
 * both to ask for the protocol version. Calls share the connection's socket, read buffer, decoder
 * and id counter, so calls on one client must not overlap: one would drop the other's answer as
 * stale.
 */
#include "ipc/client.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <random>

#include <asio/experimental/as_tuple.hpp>
#include <asio/buffer.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "core/io_error.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "ipc/transport.hpp"
#include "log/log.hpp"
#include "rt/timeout.hpp"

namespace quillfen::ipc::client {

namespace {

constexpr const char* RPC_TARGET = "quillfen_ipc::rpc";
using Kind = ClientError::Kind;
using stream = asio::local::stream_protocol;

ClientError error(Kind kind, std::string message) { return ClientError{kind, std::move(message), std::nullopt}; }

ClientError io_error(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return error(Kind::Io, core::IoError::from_errno(ec.value()).to_string());
  return error(Kind::Io, ec.message());
}

ClientError deadline_passed() { return error(Kind::Deadline, "the request's deadline passed before its answer"); }

// Splits the time into seconds and nanoseconds: 1.5 s becomes 1 and 500000000. A time already used
// up is caught first, since a negative count would turn into a huge unsigned one.
WireDuration time_left(std::chrono::steady_clock::duration left) {
  if (left <= std::chrono::steady_clock::duration::zero()) return {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  return WireDuration{static_cast<std::uint64_t>(ns / 1'000'000'000), static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

// Each 64-bit draw fills eight bytes of the trace id, lowest byte first, so the id's size must be
// a multiple of eight or the inner loop would run past its end. The generator is one per thread
// and needs no lock.
TraceContext new_trace() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  TraceContext t;
  for (std::size_t i = 0; i < t.trace_id.size(); i += 8) {
    const auto v = random();
    for (std::size_t j = 0; j < 8; ++j) t.trace_id[i + j] = static_cast<std::uint8_t>(v >> (8 * j));
  }
  t.span_id = random();
  t.sampling = Sampling::NotSampled;
  return t;
}

}  // namespace

// The state behind a Client. It is held by pointer, so moving the Client leaves its address
// unchanged for coroutines that are using it.
class Connection {
 public:
  explicit Connection(asio::any_io_executor exec) : socket(std::move(exec)) {}

  asio::awaitable<std::expected<void, ClientError>> send(const std::vector<std::uint8_t>& payload) {
    auto header = transport::frame_header(payload.size());
    if (!header) co_return std::unexpected(error(Kind::Frame, header.error().message));
    // Header and payload go out in one gathered write, with no copy to join them. Both are locals
    // of the coroutine and stay alive until the write has finished.
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(*header), asio::buffer(payload)};
    auto [ec, n] = co_await asio::async_write(socket, buffers, asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(io_error(ec));
    co_return std::expected<void, ClientError>{};
  }

  // Reads until the answer to `id` arrives; answers to other ids are stale
  // and skipped.
  asio::awaitable<std::expected<IpcResponse, ClientError>> receive(std::uint64_t id) {
    for (;;) {
      auto frame = decoder.next();
      if (!frame) co_return std::unexpected(error(Kind::Frame, frame.error().message));
      // The decoder is emptied before the socket is read again, since one read can bring several
      // frames and waiting for more bytes could stall on an answer already here.
      if (*frame) {
        auto response = decode_response(**frame);
        if (!response) co_return std::unexpected(error(Kind::Decode, response.error().message));
        // If call 0 ran out of time and its answer comes late, call 1 finds that answer here,
        // drops it and reads on for its own.
        if (response->request_id == id) {
          QF_DEBUG(RPC_TARGET, "ReceiveResponse");
          co_return std::move(*response);
        }
        continue;
      }
      auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), asio::experimental::as_tuple(asio::use_awaitable));
      if (ec == asio::error::eof) {
        QF_DEBUG(RPC_TARGET, "Shutdown: read half closed, so shutting down.");
        co_return std::unexpected(error(Kind::Closed, "the connection closed before the answer"));
      }
      // A cancelled read is reported as a passed deadline, which Client::call treats like a
      // timeout of its own.
      if (ec == asio::error::operation_aborted) co_return std::unexpected(deadline_passed());
      if (ec) co_return std::unexpected(io_error(ec));
      decoder.feed(std::span(buffer.data(), n));
    }
  }

  stream::socket socket;
  // Lives as long as the connection, so a frame cut off when one call times out can be completed
  // by the next call's reads.
  transport::FrameDecoder decoder;
  std::array<std::uint8_t, transport::BUFFER_SIZE> buffer{};
  std::uint64_t next_id = 0;
  PeerCredentials peer;
};

Client::Client(std::unique_ptr<Connection> c) noexcept : conn_(std::move(c)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// A moved-from client has no connection, so neither this nor call may be used on it.
PeerCredentials Client::peer() const noexcept { return conn_->peer; }

asio::awaitable<std::expected<Client, ClientError>> Client::connect(std::filesystem::path path,
                                                                     ClientTimings timings) {
  // Refers to the `path` parameter, which was taken by value and so lasts in the coroutine's frame
  // across the waits below.
  const std::string& name = path.native();
  if (name.find('\0') != std::string::npos) {
    co_return std::unexpected(error(Kind::Connect, "interior nul bytes are not allowed inside Unix domain socket names"));
  }
  // A name that fills sun_path goes without its NUL, as the server binds it.
  if (name.size() > sizeof(sockaddr_un{}.sun_path)) {
    co_return std::unexpected(
        error(Kind::Connect, "local socket name length exceeds capacity of sun_path of sockaddr_un"));
  }
  auto conn = std::make_unique<Connection>(co_await asio::this_coro::executor);
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) co_return std::unexpected(error(Kind::Connect, core::IoError::from_errno(errno).to_string()));
  std::error_code assigned;
  // Until this succeeds, `fd` closes the descriptor on an early return. Afterwards the socket
  // does, and without the release it would be closed twice.
  conn->socket.assign(stream(), fd.get(), assigned);
  if (!assigned) {
    (void)fd.release();  // the socket owns it now
    // Non-blocking mode keeps connect from holding up the executor's thread.
    conn->socket.non_blocking(true, assigned);
  }
  if (assigned) co_return std::unexpected(error(Kind::Connect, assigned.message()));

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  name.copy(addr.sun_path, name.size());
  // Counts the name's bytes without a NUL: on Linux, where sun_path starts at offset 2, a 20-byte
  // name gives 22.
  const auto addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  // A listener whose backlog is full answers EAGAIN and offers nothing to
  // wait on, so that case retries on a short timer until the limit.
  auto attempt = [](Connection* c, sockaddr_un to, socklen_t to_len,
                    std::chrono::steady_clock::duration pause) -> asio::awaitable<std::error_code> {
    // The lambda captures nothing. What it needs comes in as parameters, which are copied into the
    // coroutine's frame and so last across its waits.
    asio::steady_timer retry(c->socket.get_executor());
    for (;;) {
      if (::connect(c->socket.native_handle(), reinterpret_cast<const sockaddr*>(&to), to_len) == 0) {
        co_return std::error_code{};
      }
      const int err = errno;
      if (err == EINPROGRESS) {
        auto [ec] = co_await c->socket.async_wait(stream::socket::wait_write,
                                                  asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return ec;
        // Turning writable only means that the attempt is over; SO_ERROR tells how it went, with 0
        // for success.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        ::getsockopt(c->socket.native_handle(), SOL_SOCKET, SO_ERROR, &so_error, &len);
        co_return std::error_code(so_error, std::system_category());
      }
      if (err != EAGAIN && err != EINTR) co_return std::error_code(err, std::system_category());
      retry.expires_after(pause);
      auto [ec] = co_await retry.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      if (ec) co_return ec;
    }
  };
  auto connected =
      co_await rt::with_timeout(timings.connect_timeout, attempt(conn.get(), addr, addr_len, timings.connect_retry));
  if (!connected) {
    co_return std::unexpected(error(Kind::ConnectTimeout, "timed out while connecting to local socket server"));
  }
  // The limit can also show as a wait that was cancelled inside the attempt, which gets the same
  // error as no result at all.
  if (*connected == asio::error::operation_aborted) {
    co_return std::unexpected(error(Kind::ConnectTimeout, "timed out while connecting to local socket server"));
  }
  if (*connected) {
    co_return std::unexpected(error(Kind::Connect, core::IoError::from_errno(connected->value()).to_string()));
  }

  // The kernel supplies these, not the peer's own messages. For a listening socket they date from
  // its listen call, so the pid is that of the process which made it.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn->socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    co_return std::unexpected(error(Kind::Connect, core::IoError::from_errno(errno).to_string()));
  }
  conn->peer = PeerCredentials{cred.pid, cred.uid};
  co_return Client(std::move(conn));
}

asio::awaitable<std::expected<AgentResponse, ClientError>> Client::call(AgentRequest request,
                                                                        std::chrono::steady_clock::duration deadline) {
  Connection& c = *conn_;
  const auto id = c.next_id++;
  // Read now because the request is moved into the envelope below; the answer is checked against
  // it at the end.
  const auto method = request.method();
  // Fixed once for the whole call, so time spent sending shortens the wait: of a 5 s deadline with
  // 1 s gone on the send, 4 s are left for the answer.
  const auto due = std::chrono::steady_clock::now() + deadline;
  const auto trace = new_trace();
  IpcEnvelope envelope{IpcEnvelope::Request{{time_left(due - std::chrono::steady_clock::now()), trace}, id,
                                            std::move(request)}};
  auto sent = co_await c.send(encode(envelope));
  if (!sent) co_return std::unexpected(std::move(sent.error()));

  auto answer = co_await rt::with_timeout(due - std::chrono::steady_clock::now(), c.receive(id));
  if (!answer || (!*answer && answer->error().kind == Kind::Deadline)) {
    // The server would expire it too; the cancellation only saves it work.
    (void)co_await c.send(encode(IpcEnvelope{IpcEnvelope::Cancel{trace, id}}));
    co_return std::unexpected(deadline_passed());
  }
  if (!*answer) co_return std::unexpected(std::move(answer->error()));
  IpcResponse& response = **answer;
  if (!response.result) {
    const auto& server = response.result.error();
    ClientError e = error(Kind::Server, fmt::format("the server answered with an error: {}: {}",
                                                    to_string(server.kind), server.detail));
    // The server's error is kept whole beside the text, so a caller can act on its kind.
    e.server = server;
    co_return std::unexpected(std::move(e));
  }
  if (response.result->method() != method) {
    co_return std::unexpected(error(Kind::WrongAnswer, fmt::format("expected an answer to {}, got one to {}",
                                                                   full_method_name(method),
                                                                   full_method_name(response.result->method()))));
  }
  co_return std::move(*response.result);
}

asio::awaitable<std::expected<VersionWithPeer, ClientError>> query_protocol_version_at(std::filesystem::path path,
                                                                                      ClientTimings timings) {
  auto client = co_await Client::connect(std::move(path), timings);
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto answer = co_await client->call(AgentRequest{AgentRequest::ProtocolVersion{}}, timings.call_deadline);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // std::get throws on another alternative; the method check at the end of Client::call is what
  // this line relies on.
  const auto& version = std::get<AgentResponse::ProtocolVersion>(answer->value);
  co_return VersionWithPeer{version.version, client->peer()};
}

asio::awaitable<std::expected<VersionWithPeer, ClientError>> query_protocol_version_with_peer(ClientTimings timings) {
  auto name = core::paths::socket_name();
  if (!name) co_return std::unexpected(error(Kind::Name, name.error().to_string()));
  auto answer = co_await query_protocol_version_at(std::move(*name), timings);
  if (!answer) co_return answer;
  // Compares the user at the other end with our effective user id. The match must be exact, so
  // even a server run by root is refused unless we are root too.
  if (answer->peer.uid != ::geteuid()) {
    co_return std::unexpected(
        error(Kind::ForeignPeer, fmt::format("the IPC socket is served by a process of another user (pid {}, uid {})",
                                             answer->peer.pid, answer->peer.uid)));
  }
  co_return answer;
}

// Gives the number alone. A caller that needs to know who answered uses
// query_protocol_version_with_peer.
asio::awaitable<std::expected<std::uint32_t, ClientError>> query_protocol_version() {
  auto name = core::paths::socket_name();
  if (!name) co_return std::unexpected(error(Kind::Name, name.error().to_string()));
  auto answer = co_await query_protocol_version_at(std::move(*name));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return answer->version;
}

}  // namespace quillfen::ipc::client

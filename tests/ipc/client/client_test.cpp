// The agent's client against small framed servers on a real Unix socket: one
// that answers, one that stays silent, one that never accepts, and servers
// that answer badly.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/io_context.hpp>

#include "ipc/client.hpp"
#include "ipc/envelope.hpp"
#include "ipc/transport.hpp"
#include "kit/child.hpp"
#include "kit/env.hpp"
#include "kit/fs.hpp"
#include "kit/run_awaitable.hpp"
#include "kit/stream_io.hpp"
#include "../hex.hpp"

namespace quillfen::ipc::client {
namespace {

using namespace std::chrono_literals;
using test::hex;

// A failed bind or listen is recorded as a test failure without stopping the test, and the
// descriptor is returned either way, so the caller still has to close it.
int listen_at(const std::string& path, int backlog) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    ADD_FAILURE() << "cannot listen at " << path;
  }
  return fd;
}

// A scripted peer gives up on a client that goes quiet this long.
constexpr auto kPeerIdle = 20s;

std::optional<std::vector<std::uint8_t>> read_frame(int fd) { return kit::read_frame(fd, kPeerIdle); }

// Accepts one connection and hands it to a script on its own thread; keeps
// what the script read for the test to look at.
class TestServer {
 public:
  using Script = std::function<void(int fd, TestServer& self)>;

  // The socket is already listening when the constructor returns, so a client may connect at once.
  // The thread starts in the body and not in the initializer list, because the mutex, condition
  // and frame list it uses are declared after it and must be built first.
  TestServer(std::string path, Script script) : fd_(listen_at(path, 4)) {
    thread_ = std::thread([this, script = std::move(script)] {
      pollfd p{fd_, POLLIN, 0};
      // Bounded, so that a test whose client never connects still ends.
      if (::poll(&p, 1, 20'000) <= 0) return;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      script(conn, *this);
      ::close(conn);
    });
  }
  // Shutting the listener down wakes a thread still waiting in poll, and its accept then fails.
  // The descriptor is closed only after the join, so the thread can't touch a number that has been
  // reused.
  ~TestServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }

  // Runs on the server thread while the test thread may be waiting in frame(), hence the lock and
  // the notification.
  void record(std::vector<std::uint8_t> frame) {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    changed_.notify_all();
  }
  // Waits for the `n`th frame the script read.
  std::optional<std::vector<std::uint8_t>> frame(std::size_t n) {
    std::unique_lock lock(mutex_);
    // The predicate looks at the list itself, so a frame recorded before this call is found
    // without waiting. The frame is returned as a copy, since a later record() may move the stored
    // ones.
    changed_.wait_for(lock, 20s, [&] { return frames_.size() > n; });
    if (frames_.size() <= n) return std::nullopt;
    return frames_[n];
  }

 private:
  int fd_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> frames_;
};

// Reads frames until the client goes, answering each with `answer(request id)`.
TestServer::Script answering(std::function<std::vector<std::uint8_t>(std::uint64_t)> answer) {
  // Each frame is recorded before it is decoded, so the test can look at one that doesn't decode.
  // A Cancel is recorded but gets no answer.
  return [answer = std::move(answer)](int fd, TestServer& self) {
    while (auto frame = read_frame(fd)) {
      self.record(*frame);
      auto envelope = decode_envelope(*frame);
      if (!envelope) return;
      if (const auto* request = std::get_if<IpcEnvelope::Request>(&envelope->value)) {
        kit::write_all(fd, answer(request->request_id));
      }
    }
  };
}

// The answer repeats the caller's request id, since the client skips answers that carry another
// one. The payload follows a four-byte header with its length.
std::vector<std::uint8_t> version_answer(std::uint64_t id) {
  auto payload = encode(IpcResponse{id, AgentResponse{AgentResponse::ProtocolVersion{35}}});
  auto header = *transport::frame_header(payload.size());
  std::vector<std::uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// The 30 s limit lies outside the client's own timeouts and stops a probe that never finishes.
std::expected<VersionWithPeer, ClientError> probe(const std::string& path, ClientTimings timings = {}) {
  asio::io_context io;
  return kit::run_awaitable(io, query_protocol_version_at(path, timings), 30s);
}

TEST(Client, ListeningServerAnswersItsVersion) {
  kit::TempDir dir;
  TestServer server(dir / "agent.sock", answering(version_answer));
  auto answer = probe(dir / "agent.sock");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->version, 35u);
  // The server runs on a thread of this process, so the peer's pid and uid are the test's own.
  EXPECT_EQ(answer->peer, (PeerCredentials{::getpid(), ::getuid()}));

  // The probe's one frame: request id 0, method 0, a deadline just under 10 s.
  auto frame = server.frame(0);
  ASSERT_TRUE(frame.has_value());
  // With every varint in one byte the frame has 23 bytes: envelope tag, seconds, nanoseconds, 16
  // trace bytes, a varint id, sampling tag, request id and method. Nanoseconds can take five bytes
  // and the varint id nine, which makes 35.
  EXPECT_GE(frame->size(), 23u);
  EXPECT_LE(frame->size(), 35u);
  auto envelope = decode_envelope(*frame);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().message;
  const auto& request = std::get<IpcEnvelope::Request>(envelope->value);
  EXPECT_EQ(request.request_id, 0u);
  EXPECT_EQ(request.request.method(), 0u);
  // The time left is measured after the call has begun, so a 10 s limit shows as 9 whole seconds
  // at most. The sum above zero shows that it hasn't run out yet.
  EXPECT_LE(request.context.deadline.seconds, 9u);
  EXPECT_GT(request.context.deadline.seconds + request.context.deadline.nanos, 0u);
}

TEST(Client, QueryFindsTheSocketThroughTheRuntimeDirectory) {
  kit::HomeEnv home;
  // The query is given no path, so the server has to listen exactly where the client looks under
  // the runtime directory.
  const auto dir = std::filesystem::path(home.runtime_dir()) / "quillfen";
  std::filesystem::create_directories(dir);
  TestServer server((dir / "agent.sock").string(), answering(version_answer));
  asio::io_context io;
  auto version = kit::run_awaitable(io, query_protocol_version(), 30s);
  ASSERT_TRUE(version.has_value()) << version.error().message;
  EXPECT_EQ(*version, 35u);
}

TEST(Client, MissingSocketIsTheConnectError) {
  kit::TempDir dir;
  auto answer = probe(dir / "agent.sock");
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, ClientError::Kind::Connect);
  EXPECT_EQ(answer.error().message, "No such file or directory (os error 2)");
}

TEST(Client, UnusableNamesFailBeforeConnecting) {
  // The path has 125 characters, more than the 108 bytes that sun_path holds on Linux.
  auto too_long = probe("/tmp/" + std::string(120, 'x'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message, "local socket name length exceeds capacity of sun_path of sockaddr_un");
  // The explicit length of 8 keeps the nul and the letter after it. Without it the string would
  // end at "/tmp/a" and test nothing.
  auto nul = probe(std::string("/tmp/a\0b", 8));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message, "interior nul bytes are not allowed inside Unix domain socket names");
}

TEST(Client, NeverAcceptingServerTimesOutTheConnect) {
  kit::TempDir dir;
  const auto path = dir / "agent.sock";
  const int listener = listen_at(path, 0);
  // Fill the backlog so that the next connection stays pending.
  std::vector<int> fillers;
  for (;;) {
    // Non-blocking, so that connecting to a full backlog returns EAGAIN at once. A blocking socket
    // would hang here.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Stored before the result is checked, so the socket that was turned away is closed with the
    // others.
    fillers.push_back(fd);
    if (rc != 0 && errno == EAGAIN) break;
    ASSERT_LT(fillers.size(), 64u) << "backlog never filled";
  }
  // The connect limit is 200 ms and the call limit 10 s, so the error has to come from the connect
  // stage.
  auto answer = probe(path, ClientTimings{200ms, 10s});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, ClientError::Kind::ConnectTimeout);
  EXPECT_EQ(answer.error().message, "timed out while connecting to local socket server");
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST(Client, SilentServerEndsTheCallAtItsDeadlineAndIsToldToCancel) {
  kit::TempDir dir;
  TestServer server(dir / "agent.sock", [](int fd, TestServer& self) {
    while (auto frame = read_frame(fd)) self.record(*frame);
  });
  // Connecting may take 2 s, but the call ends after 300 ms because the script reads and never
  // answers.
  auto answer = probe(dir / "agent.sock", ClientTimings{2s, 300ms});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, ClientError::Kind::Deadline);
  // Frame 0 is the request and frame 1 the cancel. The cancel may reach the server after the probe
  // has returned, which is why this waits for it.
  auto cancel = server.frame(1);
  ASSERT_TRUE(cancel.has_value());
  auto envelope = decode_envelope(*cancel);
  ASSERT_TRUE(envelope.has_value());
  ASSERT_TRUE(std::holds_alternative<IpcEnvelope::Cancel>(envelope->value));
  EXPECT_EQ(std::get<IpcEnvelope::Cancel>(envelope->value).request_id, 0u);
}

TEST(Client, BadAnswersEndTheCallWithTheirErrors) {
  struct Case {
    std::string name;
    std::string reply;  // raw bytes the server writes after the request
    ClientError::Kind kind;
    std::string message;
  };
  // Each reply is a big-endian length and then a payload of request id, result tag and body. In
  // the last row, id 5 with version 34 is passed over and id 0 with version 1 is taken.
  const std::vector<Case> cases{
      {"server error", "00 00 00 08 00 01 0D 04 6C 61 74 65", ClientError::Kind::Server,
       "the server answered with an error: timed out: late"},
      {"truncated status answer", "00 00 00 03 00 00 01", ClientError::Kind::Decode,
       "io error: unexpected end of file"},
      {"answer to identity", "00 00 00 05 00 00 16 01 23", ClientError::Kind::WrongAnswer,
       "expected an answer to Agent.protocol_version, got one to Agent.identity"},
      {"undecodable answer", "00 00 00 04 00 00 00 FE", ClientError::Kind::Decode,
       "Invalid value (u128 range): you may have a version or configuration disagreement?"},
      {"oversize header", "00 80 00 01", ClientError::Kind::Frame, "frame size too big"},
      {"closed first", "", ClientError::Kind::Closed, "the connection closed before the answer"},
      // A stale answer for another id is skipped, then the real one counts.
      {"stale answer first", "00 00 00 04 05 00 00 22 00 00 00 04 00 00 00 01", ClientError::Kind::Io, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kit::TempDir dir;
    const auto reply = hex(c.reply);
    // The script holds the reply by reference. That works because the server is declared after it
    // and joins its thread before the reply is destroyed.
    TestServer server(dir / "agent.sock", [&reply](int fd, TestServer&) {
      // Answers only once the request has been read. An empty reply writes nothing, and the
      // connection closes when the script returns.
      if (read_frame(fd)) kit::write_all(fd, reply);
    });
    auto answer = probe(dir / "agent.sock");
    // An empty message marks the row that must succeed, and its kind is not looked at.
    if (c.message.empty()) {
      ASSERT_TRUE(answer.has_value()) << answer.error().message;
      EXPECT_EQ(answer->version, 1u);
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind, c.kind);
    EXPECT_EQ(answer.error().message, c.message);
  }
}

}  // namespace
}  // namespace quillfen::ipc::client

namespace quillfen::ipc::client {
namespace {

// The peer check: a server listening under another uid is refused by the
// companion probe, whatever it answers.
TEST(Client, ServerOfAnotherUserIsRefused) {
  if (!kit::can_change_uid()) GTEST_SKIP() << "needs root to serve from another uid";
  kit::HomeEnv home;
  const auto dir = std::filesystem::path(home.runtime_dir()) / "quillfen";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "agent.sock").string();
  const uid_t other = kit::unused_uid();
  // The server needs a process of its own, because changing the uid here would change it for the
  // whole test program. Each setup step has its own exit code, from 2 to 5, so a failure shows
  // where it happened.
  auto child = kit::Process::fork([&path, other]() -> int {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Binding happens before the privileges are dropped. The group ids change before the user ids,
    // because a process that has given up root can no longer set them freely.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 2;
    // The listener's credentials are taken when it listens.
    if (::setresgid(other, other, other) != 0 || ::setresuid(other, other, other) != 0) return 3;
    if (::listen(fd, 4) != 0) return 4;
    std::fputs("listening\n", stdout);
    // The parent waits for this line before it probes, so it is flushed at once and printed only
    // after listen has succeeded.
    std::fflush(stdout);
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return 5;
    // A client that hangs up without sending a request also ends the child with 0, so the final
    // check holds whether or not the client sent one.
    if (auto frame = read_frame(conn)) {
      if (auto envelope = decode_envelope(*frame)) {
        kit::write_all(conn, version_answer(std::get<IpcEnvelope::Request>(envelope->value).request_id));
      }
    }
    return 0;
  });
  ASSERT_TRUE(child.wait_for_stdout("listening")) << child.err();

  asio::io_context io;
  auto answer = kit::run_awaitable(io, query_protocol_version_with_peer(), 30s);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().kind, ClientError::Kind::ForeignPeer);
  EXPECT_EQ(answer.error().message,
            fmt::format("the IPC socket is served by a process of another user (pid {}, uid {})", child.pid(), other));
  EXPECT_TRUE(child.wait().ok());
}

TEST(Client, OwnServerPassesThePeerCheck) {
  kit::HomeEnv home;
  const auto dir = std::filesystem::path(home.runtime_dir()) / "quillfen";
  std::filesystem::create_directories(dir);
  TestServer server((dir / "agent.sock").string(), answering(version_answer));
  asio::io_context io;
  auto answer = kit::run_awaitable(io, query_protocol_version_with_peer(), 30s);
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(answer->version, 35u);
  EXPECT_EQ(answer->peer, (PeerCredentials{::getpid(), ::geteuid()}));
}

}  // namespace
}  // namespace quillfen::ipc::client

namespace quillfen::ipc::client {
namespace {

// Takes the path by value so that the coroutine's frame owns it across suspensions. A failed
// connect or call leaves the list short, which the comparison in the test then shows.
asio::awaitable<std::vector<std::uint32_t>> two_calls(std::string path) {
  std::vector<std::uint32_t> versions;
  auto client = co_await Client::connect(path);
  if (!client) co_return versions;
  for (int i = 0; i < 2; ++i) {
    auto answer = co_await client->call(AgentRequest{AgentRequest::ProtocolVersion{}}, 10s);
    if (answer) versions.push_back(std::get<AgentResponse::ProtocolVersion>(answer->value).version);
  }
  co_return versions;
}

TEST(Client, EachCallTakesTheNextRequestId) {
  kit::TempDir dir;
  TestServer server(dir / "agent.sock", answering(version_answer));
  asio::io_context io;
  EXPECT_EQ(kit::run_awaitable(io, two_calls(dir / "agent.sock"), 30s), (std::vector<std::uint32_t>{35, 35}));
  // The server accepts a single connection, so both ids come from the same client: 0 for the first
  // call and 1 for the second.
  for (std::uint64_t id : {0u, 1u}) {
    auto frame = server.frame(id);
    ASSERT_TRUE(frame.has_value());
    auto envelope = decode_envelope(*frame);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(std::get<IpcEnvelope::Request>(envelope->value).request_id, id);
  }
}

}  // namespace
}  // namespace quillfen::ipc::client

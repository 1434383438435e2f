// The IPC server through its real socket: binding rules, the peer check,
// the request rules, malformed input and the status methods.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <thread>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/server/server.hpp"
#include "agent_core/orchestrator/state.hpp"
#include "hid/bench.hpp"
#include "ipc/client.hpp"
#include "ipc/transport.hpp"
#include "kit/child.hpp"
#include "kit/env.hpp"
#include "kit/log_text.hpp"
#include "kit/fake_bin.hpp"
#include "kit/fs.hpp"
#include "log/capture.hpp"
#include "rt/runtime.hpp"
#include "rt/watch.hpp"

namespace quillfen::agent::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent_core::observable::Observable;
using agent_core::orchestrator::Orchestrator;
using agent_core::orchestrator::SharedOrchestrator;
using ipc::AgentRequest;
using ipc::AgentResponse;
using ipc::IpcEnvelope;

// This is an upper bound, not a delay. It limits each log wait and each single poll in
// RawConn::next(), so a call that keeps receiving partial frames may take longer than this in
// total.
constexpr auto kServerWait = 20s;

// A field the event does not carry reads as an empty string, so a comparison with "" cannot tell a
// missing field from an empty one.
std::string field_text(const log::Event& e, std::string_view name) {
  const auto* v = e.field(name);
  return v ? log::to_text(*v) : std::string();
}

// A blocking raw connection, for what the agent's client never sends.
class RawConn {
 public:
  // A failed connect is kept in connected_ and not reported here, because the test with a peer of
  // another user expects a refusal. At most 107 of the 108 bytes of sun_path are filled, and the
  // zeroed struct supplies the terminator. Longer names are tested through the agent's client
  // instead.
  explicit RawConn(const fs::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConn() { ::close(fd_); }
  bool connected() const { return connected_; }

  // The socket is blocking, so one send takes the whole buffer and waits while the server is slow
  // to read. MSG_NOSIGNAL turns a closed peer into a failed send, where SIGPIPE would kill the
  // test process. The ASSERT returns from this helper only; the calling test runs on.
  void send_bytes(const std::vector<std::uint8_t>& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void send_envelope(const IpcEnvelope& envelope) {
    auto payload = ipc::encode(envelope);
    auto header = ipc::transport::frame_header(payload.size()).value();
    std::vector<std::uint8_t> bytes(header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    send_bytes(bytes);
  }
  // The deadline travels as time left, in seconds and nanoseconds: {0, 50'000'000} is 50 ms. The
  // default of ten seconds keeps it out of the way in tests about something else. Ids are the
  // caller's choice, so a test can send duplicates on purpose.
  void request(std::uint64_t id, AgentRequest request, ipc::WireDuration left = {10, 0},
               ipc::TraceContext trace = {}) {
    send_envelope(IpcEnvelope{IpcEnvelope::Request{{left, trace}, id, std::move(request)}});
  }
  void cancel(std::uint64_t id, ipc::TraceContext trace = {}) {
    send_envelope(IpcEnvelope{IpcEnvelope::Cancel{trace, id}});
  }
  // Only the sending half is shut. The server sees end of input, while its answers to requests
  // still in flight can be read here.
  void end_input() { ::shutdown(fd_, SHUT_WR); }

  // The next answer, or none at end of stream (or when none comes in time).
  // The ids answered until the server closes (or nothing comes in time).
  std::vector<std::uint64_t> answered_ids() {
    // Ids stay in order of arrival. The list ends the same way on a closed stream and on a
    // timeout, so tests that need the difference check closed_by_server() afterwards.
    std::vector<std::uint64_t> ids;
    while (auto answer = next()) ids.push_back(answer->request_id);
    return ids;
  }
  // The server closed the stream (rather than nothing arriving in time).
  bool closed_by_server() const { return closed_by_server_; }

  // Buffered frames are served before the socket is polled. One recv may bring several answers,
  // and polling first could wait for new bytes while a complete answer already lies in decoder_.
  std::optional<ipc::IpcResponse> next() {
    for (;;) {
      auto frame = decoder_.next();
      if (frame && *frame) return ipc::decode_response(**frame).value();
      pollfd p{fd_, POLLIN, 0};
      // A timeout gives 0 and an error gives -1; both end the call with closed_by_server_ still
      // false.
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kServerWait).count())) != 1) return std::nullopt;
      std::uint8_t buf[8192];
      const auto n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // Only a recv of 0, the orderly end of stream, counts as closed by the server. A negative
        // result such as a connection reset also ends the reading but leaves the flag false.
        closed_by_server_ = n == 0;
        return std::nullopt;
      }
      decoder_.feed(std::span(buf, static_cast<std::size_t>(n)));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_by_server_ = false;
  // Lives as long as the connection, so a frame split over several reads, or the start of the next
  // one, survives from one next() call to another.
  ipc::transport::FrameDecoder decoder_;
};

// Runs a whole server inside the test process. Members are built in the order they stand: the
// orchestrator needs bench and snapshot, and path needs home, so they must not be moved below
// their users. The test holds the same snapshot and orchestrator as the server and can publish
// state or block requests directly.
struct ServerFixture {
  explicit ServerFixture(log::Filter filter = log::Filter::parse("debug").value()) : capture(std::move(filter)) {}
  kit::HomeEnv home;
  log::ScopedCapture capture;
  hid::testing::Bench bench;
  Observable snapshot = Observable::create();
  SharedOrchestrator orchestrator{Orchestrator::create(
      Orchestrator::Inputs{core::config::Config{}, bench.transport(), bench.gate(), nullptr, snapshot})};
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::start(2).value();
  // As in the agent: connections on a thread of their own, the tasks of
  // requests that wait on `runtime`.
  std::unique_ptr<rt::Runtime> connections = rt::Runtime::start(1).value();
  // The client helpers below connect to this path, not to the one given to start(). A test that
  // binds elsewhere has to set it too.
  fs::path path = fs::path(home.runtime_dir()) / "quillfen" / "agent.sock";

  // The orchestrator's mutex, held by the test while the value lives.
  std::optional<SharedOrchestrator::Guard> hold() {
    // The guard must be kept in a named variable, since dropping it gives the mutex back at once.
    // Taking the orchestrator by copy still blocks the server's requests, because the copies share
    // one mutex.
    return runtime->block_on([](SharedOrchestrator o) -> asio::awaitable<std::optional<SharedOrchestrator::Guard>> {
      co_return co_await o.lock();
    }(orchestrator));
  }

  AgentServer server() {
    AgentServer s{orchestrator, snapshot};
    s.request_executor = runtime->make_executor();
    return s;
  }

  // Starts the listener on `at`, in the agent's arrangement.
  void start(std::optional<fs::path> at) {
    // Returns before anything is bound, as the listener runs on the other runtime. Wait for
    // listening() or disabled() before connecting or looking at the socket file.
    connections->spawn(listen_at(server(), std::move(at)));
  }
  bool listening() { return capture.wait_for("IPC server listening", kTarget, 1, kServerWait); }
  bool disabled() { return capture.wait_for("could not bind IPC socket; IPC disabled", kTarget, 1, kServerWait); }

  // Opens a new connection for each call, so these requests never share a stream with a RawConn. A
  // failed connect and a failed call come back through the same error type.
  std::expected<AgentResponse, ipc::client::ClientError> call(AgentRequest request) {
    return runtime->block_on([](fs::path p, AgentRequest r) -> asio::awaitable<std::expected<AgentResponse, ipc::client::ClientError>> {
      auto client = co_await ipc::client::Client::connect(p);
      if (!client) co_return std::unexpected(client.error());
      co_return co_await client->call(std::move(r), 10s);
    }(path, std::move(request)));
  }
  std::expected<ipc::client::VersionWithPeer, ipc::client::ClientError> version() {
    return runtime->block_on(ipc::client::query_protocol_version_at(path));
  }

  // The connections stop first, because they hand work to `runtime`. All this happens in the
  // destructor's body, before the members are destroyed, so tasks still ending can use the
  // orchestrator, the snapshot and the capture.
  ~ServerFixture() {
    connections->shutdown();
    runtime->shutdown();
  }
};

// Adds a home in which a reload can run to its end. The systemctl recorder stands in for the real
// command, and tests read its calls as the sign that a reload was applied. The recorders and the
// config directory are in place before start(), so no request can come ahead of them. No config
// file is written yet.
struct ReloadFixture : ServerFixture {
  kit::FakeBin bin;
  ReloadFixture() {
    bin.add_recorder("systemctl");
    bin.add_recorder("systemd-analyze", 1);
    kit::make_dirs(home.config_home() + "/quillfen");
    start(path);
  }
  void write_config(std::string_view text) { kit::write_file(home.config_home() + "/quillfen/config.toml", text); }
  bool launch_at_login() { return snapshot.snapshot().status.launch_at_login; }
  // Two kinds of failure are kept apart: a broken call fails the test here, while an error from
  // the reload itself is returned for the test to judge.
  std::expected<void, std::string> reload() {
    auto r = call(AgentRequest{AgentRequest::ReloadConfig{}});
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return std::get<AgentResponse::ReloadConfig>(r->value).result;
  }
};

TEST(IpcServer, AnswersVersionStatusAndInventoryThroughItsSocket) {
  ServerFixture f;
  f.start(f.path);
  ASSERT_TRUE(f.listening());

  auto version = f.version();
  ASSERT_TRUE(version.has_value()) << version.error().message;
  EXPECT_EQ(version->version, 35u);
  // Server and client live in the same process, so the peer's pid is the test's own.
  EXPECT_EQ(version->peer.pid, ::getpid());

  auto status = f.call(AgentRequest{AgentRequest::Status{}});
  ASSERT_TRUE(status.has_value()) << status.error().message;
  const auto& s = std::get<AgentResponse::Status>(status->value).status;
  // Nothing has published an inventory yet. The set_inventory call further down changes the shared
  // snapshot directly, and the server answers from it without a restart.
  EXPECT_EQ(s.inventory, ipc::InventoryState::Pending);
  EXPECT_EQ(s.protocol_version, 35u);
  EXPECT_EQ(s.version, "0.8.13");
  EXPECT_TRUE(s.accessibility);
  EXPECT_TRUE(s.input_monitoring);
  EXPECT_FALSE(s.input_hook);

  f.snapshot.set_inventory(ipc::InventoryState::Unavailable, {}, {}, false);
  auto inventory = f.call(AgentRequest{AgentRequest::Inventory{}});
  ASSERT_TRUE(inventory.has_value()) << inventory.error().message;
  EXPECT_TRUE(std::get<AgentResponse::Inventory>(inventory->value).receivers.empty());
}

TEST(IpcServer, CreatesPrivateDirectoriesAndSocket) {
  ServerFixture f;
  f.start(f.path);
  ASSERT_TRUE(f.listening());
  // The mask drops the file type bits and leaves the permissions: 0700 lets only the owner enter
  // the directory, and 0600 lets only the owner connect.
  EXPECT_EQ(kit::file_mode(f.path.parent_path().string()) & 0777, 0700);
  EXPECT_EQ(kit::file_mode(f.path.string()) & 0777, 0600);
}

// Each case gets a fixture and directory of its own, prepares what stands at the path, then starts
// the listener. The outcome is read from the log, and then checked either by a real client call or
// by the warning's text and what is left on disk.
TEST(IpcServer, BindingRules) {
  struct Case {
    const char* name;
    // Prepares the place and gives the path to bind.
    std::function<std::optional<fs::path>(const fs::path& dir)> prepare;
    bool binds;
    const char* error;  // a part of the warning's error, when it fails
    // Giving a file to another user needs privileges, so such a case is skipped, not failed, where
    // the uid cannot be changed.
    bool needs_root = false;
  };
  const auto occupy = [](const fs::path& dir, const char* text) {
    kit::write_file((dir / "agent.sock").string(), text);
    return dir / "agent.sock";
  };
  const std::vector<Case> cases = {
      {"stale socket of ours",
       [](const fs::path& dir) -> std::optional<fs::path> {
         auto p = dir / "agent.sock";
         const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         p.native().copy(a.sun_path, sizeof a.sun_path - 1);
         // Binding creates the socket file, and closing the descriptor does not remove it. What
         // remains is a socket nobody listens on, as a process that ended without cleaning up
         // would leave it.
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
         ::close(fd);
         return p;
       },
       true, ""},
      {"stray regular file of ours", [&](const fs::path& dir) -> std::optional<fs::path> { return occupy(dir, "x"); },
       true, ""},
      {"stray fifo of ours",
       [](const fs::path& dir) -> std::optional<fs::path> {
         EXPECT_EQ(::mkfifo((dir / "agent.sock").c_str(), 0600), 0);
         return dir / "agent.sock";
       },
       true, ""},
      {"stray file outside a private directory",
       [&](const fs::path& dir) -> std::optional<fs::path> {
         ::chmod(dir.c_str(), 0750);
         // The file is our own, just like the stray file accepted above; only the directory's mode
         // differs. With 0750 the group can look in, and that alone turns a replaceable file into
         // a refusal.
         return occupy(dir, "x");
       },
       false, "occupied by something other than our own socket"},
      {"another user's file",
       [&](const fs::path& dir) -> std::optional<fs::path> {
         auto p = occupy(dir, "x");
         // The directory stays at 0700 here, so the file's owner is the only thing that can cause
         // the refusal.
         EXPECT_EQ(::chown(p.c_str(), kit::unused_uid(), kit::unused_uid()), 0);
         return p;
       },
       false, "occupied by something other than our own socket", true},
      {"link to a file of ours",
       [](const fs::path& dir) -> std::optional<fs::path> {
         kit::write_file((dir / "kept").string(), "x");
         // The target is a regular file of ours, which would be replaced if it stood at the path
         // itself. The refusal shows that the link is judged and not what it points to; the
         // content of "kept" is checked after the run.
         fs::create_symlink(dir / "kept", dir / "agent.sock");
         return dir / "agent.sock";
       },
       false, "occupied by something other than our own socket"},
      {"dangling link",
       [](const fs::path& dir) -> std::optional<fs::path> {
         fs::create_symlink(dir / "nowhere", dir / "agent.sock");
         return dir / "agent.sock";
       },
       false, "occupied by something other than our own socket"},
      {"directory",
       [](const fs::path& dir) -> std::optional<fs::path> {
         fs::create_directory(dir / "agent.sock");
         return dir / "agent.sock";
       },
       false, "occupied"},
      {"no home", [](const fs::path&) -> std::optional<fs::path> { return std::nullopt; }, false,
       "could not resolve a home directory for the current user"},
      {"108 bytes",
       [](const fs::path& dir) -> std::optional<fs::path> {
         auto name = dir.string() + "/";
         // Pads the whole path to exactly 108 bytes: if the directory with its slash takes 30,
         // then 78 letters follow. That fills sun_path on Linux with no room for a terminating
         // zero. The subtraction is unsigned and would wrap if the directory alone were longer
         // than 108.
         return fs::path(name + std::string(108 - name.size(), 's'));
       },
       true, ""},
      {"109 bytes",
       [](const fs::path& dir) -> std::optional<fs::path> {
         auto name = dir.string() + "/";
         // One byte more than the longest name that fits, so the two cases pin the limit from both
         // sides.
         return fs::path(name + std::string(109 - name.size(), 's'));
       },
       false, "exceeds capacity of sun_path"},
      {"parent open to others",
       [](const fs::path& dir) -> std::optional<fs::path> {
         ::chmod(dir.c_str(), 0777);
         // Nothing stands at the path, so the refusal comes from the directory's mode alone.
         return dir / "agent.sock";
       },
       false, "writable by others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !kit::can_change_uid()) continue;
    ServerFixture f;
    // Short, so that 108 bytes fit below it.
    const fs::path dir = fs::path(f.home.runtime_dir()) / "q";
    kit::make_dirs(dir.string(), 0700);
    ::chmod(dir.c_str(), 0700);
    auto at = c.prepare(dir);
    // Must be read before start(), while the place is as the case prepared it. symlink_status does
    // not follow links, so a dangling link counts as occupied; fs::exists would report it as
    // absent.
    const bool occupied = at && fs::symlink_status(*at).type() != fs::file_type::not_found;
    f.start(at);
    if (c.binds) {
      ASSERT_TRUE(f.listening());
      EXPECT_EQ(kit::file_mode(at->string()) & 0777, 0600);
      f.path = *at;
      // The agent's client reaches every name the server binds.
      auto v = f.version();
      ASSERT_TRUE(v.has_value()) << v.error().message;
      EXPECT_EQ(v->version, 35u);
    } else {
      ASSERT_TRUE(f.disabled());
      auto events = f.capture.find("could not bind IPC socket; IPC disabled", kTarget);
      ASSERT_EQ(events.size(), 1u);
      EXPECT_NE(field_text(events[0], "error").find(c.error), std::string::npos) << field_text(events[0], "error");
      // Whatever stood there is left as it was; a link is not followed.
      if (occupied) {
        EXPECT_NE(fs::symlink_status(*at).type(), fs::file_type::not_found);
      }
      if (fs::exists(dir / "kept")) {
        EXPECT_EQ(kit::read_file((dir / "kept").string()), "x");
      }
    }
  }
}

TEST(IpcServer, ClosesPeersOfAnotherUser) {
  if (!kit::can_change_uid()) GTEST_SKIP() << "needs root to run a peer under another uid";
  ServerFixture f;
  f.start(f.path);
  ASSERT_TRUE(f.listening());
  const auto connect_as_other = [&] {
    // The child's exit code carries the outcome: 2 when it could not connect, 1 when it got an
    // answer, 0 when the stream ended without one. Nothing is sent, so a close must come from the
    // server by itself.
    auto child = kit::Process::fork(
        [path = f.path] {
          RawConn c(path);
          if (!c.connected()) return 2;
          return c.next() ? 1 : 0;  // closed without an answer
        },
        kit::ChildOptions{kit::unused_uid(), 30s});
    return child.wait();
  };
  // At first the 0700 directories keep the other user from reaching the socket, so connect fails
  // and the child exits with 2.
  auto refused = connect_as_other();
  EXPECT_TRUE(refused.exited && refused.exit_code == 2) << refused.describe();

  // Widened on purpose: now only the credential check stands in the way.
  for (const auto& dir : {f.home.root(), f.home.runtime_dir(), f.path.parent_path().string()}) {
    ::chmod(dir.c_str(), 0711);
  }
  ::chmod(f.path.c_str(), 0666);
  // Mode 0711 lets others pass through the directories, and 0666 gives the write permission that
  // connecting to a socket needs. next() also returns nothing on a timeout, so the log event below
  // is what confirms the server's refusal.
  auto closed = connect_as_other();
  EXPECT_TRUE(closed.ok()) << closed.describe();
  ASSERT_TRUE(f.capture.wait_for("IPC peer belongs to another user — connection closed", kTarget, 1, kServerWait));
  const auto event = f.capture.find("IPC peer belongs to another user — connection closed", kTarget).at(0);
  EXPECT_EQ(field_text(event, "uid"), std::to_string(kit::unused_uid()));
}

TEST(IpcServer, AnswersInCompletionOrderAndNeverAnswersCancelled) {
  ServerFixture f;
  f.start(f.path);
  ASSERT_TRUE(f.listening());
  RawConn c(f.path);
  ASSERT_TRUE(c.connected());
  {
    // A reload needs this mutex, so requests 1 and 2 stay in flight until the block ends. Status
    // and ProtocolVersion answer without it, which is how 3 can overtake 1.
    auto held = f.hold();
    c.request(1, AgentRequest{AgentRequest::ReloadConfig{}});
    c.request(2, AgentRequest{AgentRequest::ReloadConfig{}});
    c.cancel(2);
    c.request(1, AgentRequest{AgentRequest::Status{}});  // a duplicate id in flight: dropped
    c.request(3, AgentRequest{AgentRequest::Status{}});
    // Frames are read in order, so an answer to the duplicate id 1 would have come before this
    // one. Method 1 is Status, 3 is ReloadConfig and 0 is ProtocolVersion.
    auto first = c.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->request_id, 3u);
    EXPECT_EQ(first->result->method(), 1u);
  }
  auto second = c.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request_id, 1u);
  EXPECT_EQ(second->result->method(), 3u);
  // Once answered, an id may be used again; the cancelled 2 never answers.
  c.request(1, AgentRequest{AgentRequest::ProtocolVersion{}});
  auto third = c.next();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->request_id, 1u);
  EXPECT_EQ(third->result->method(), 0u);
}

// Fills the id with 16 rising bytes. The log prints the last byte first, so trace_of(0x10), stored
// as 10 11 ... 1f, appears as "1f1e...1110". Different first bytes let the table tell which
// message an event belongs to.
ipc::TraceContext trace_of(std::uint8_t first) {
  ipc::TraceContext t;
  for (std::uint8_t i = 0; i < 16; ++i) t.trace_id[i] = static_cast<std::uint8_t>(first + i);
  return t;
}

// The request/response layer's own events, under its own target, at levels
// that leave only DeadlineExceeded visible at the default filter.
TEST(IpcServer, RpcLayerLogsEachStepOfARequest) {
  ServerFixture f(log::Filter::parse("trace").value());
  f.start(f.path);
  ASSERT_TRUE(f.listening());
  RawConn c(f.path);
  {
    // Keeps request 1 unfinished, so that the duplicate and the cancel both find it in flight.
    // Request 2 is sent last; its answer proves that the server has read everything before it.
    auto held = f.hold();
    c.request(1, AgentRequest{AgentRequest::ReloadConfig{}}, {10, 0}, trace_of(0x10));
    c.request(1, AgentRequest{AgentRequest::Status{}}, {10, 0}, trace_of(0x40));  // a duplicate in flight
    c.cancel(1, trace_of(0x70));
    c.cancel(9, trace_of(0xA0));  // never seen
    c.request(2, AgentRequest{AgentRequest::ProtocolVersion{}});
    auto answer = c.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request_id, 2u);
  }
  c.end_input();
  EXPECT_EQ(c.answered_ids(), std::vector<std::uint64_t>{});
  EXPECT_TRUE(c.closed_by_server());

  struct Expected {
    const char* message;
    log::Level level;
    std::size_t count;
    const char* name;      // otel.name of the first such event
    const char* trace_id;  // its rpc.trace_id
  };
  // ReceiveRequest counts three: the first request, its duplicate and request 2. The cancel of 1
  // matches a live request, while the cancel of 9 finds none and gives the "already complete"
  // event. Only request 2 is answered, hence one SendResponse.
  const std::vector<Expected> table = {
      {"ReceiveRequest", log::Level::Debug, 3, "Agent.reload_config", "1f1e1d1c1b1a19181716151413121110"},
      {"DuplicateRequest", log::Level::Trace, 1, "Agent.status", "4f4e4d4c4b4a49484746454443424140"},
      {"ReceiveCancel", log::Level::Debug, 1, "Agent.reload_config", "1f1e1d1c1b1a19181716151413121110"},
      {"Received cancellation, but response handler is already complete.", log::Level::Trace, 1, nullptr,
       "afaeadacabaaa9a8a7a6a5a4a3a2a1a0"},
      {"SendResponse", log::Level::Debug, 1, "Agent.protocol_version", "00000000000000000000000000000000"},
      {"DeadlineExceeded", log::Level::Error, 0, nullptr, nullptr},
      {"ResponseCancelled", log::Level::Debug, 0, nullptr, nullptr},
  };
  for (const auto& e : table) {
    SCOPED_TRACE(e.message);
    const auto events = f.capture.find(e.message, kRpcTarget);
    ASSERT_EQ(events.size(), e.count);
    // Rows with a count of 0 have null strings and no event to look at, so they must stop here.
    if (events.empty()) continue;
    EXPECT_EQ(events[0].level, e.level);
    if (e.name) {
      EXPECT_EQ(field_text(events[0], "otel.name"), e.name);
      EXPECT_EQ(field_text(events[0], "otel.kind"), "server");
      EXPECT_FALSE(field_text(events[0], "rpc.deadline").empty());
    }
    EXPECT_EQ(field_text(events[0], "rpc.trace_id"), e.trace_id);
  }
  // None of it reaches the agent's own targets.
  EXPECT_EQ(f.capture.count("ReceiveRequest", kTarget), 0u);
}

// A request whose deadline passes is stopped where it waits, or never
// started when it arrives expired; it is never answered, and the one event
// a user sees at the default filter says why. A deadline beyond any clock
// is an ordinary one.
TEST(IpcServer, ExpiredRequestsAreNeverAnswered) {
  struct Case {
    const char* name;
    AgentRequest request;
    ipc::WireDuration left;
    bool hold;  // the orchestrator's lock is held, so a reload waits
    bool answered;
  };
  // The last two rows probe overflow. The largest 64-bit second count does not fit a signed 64-bit
  // number at all; 2^62 seconds does, but no longer once turned into nanoseconds. Both have to act
  // as a deadline far away and not as one already passed.
  const std::vector<Case> cases = {
      {"status arriving expired", AgentRequest{AgentRequest::Status{}}, {0, 0}, false, false},
      {"version arriving expired", AgentRequest{AgentRequest::ProtocolVersion{}}, {0, 0}, false, false},
      {"reload arriving expired", AgentRequest{AgentRequest::ReloadConfig{}}, {0, 0}, true, false},
      {"reload expiring while it waits", AgentRequest{AgentRequest::ReloadConfig{}}, {0, 50'000'000}, true, false},
      {"status with the longest deadline", AgentRequest{AgentRequest::Status{}},
       {std::numeric_limits<std::uint64_t>::max(), 999'999'999}, false, true},
      {"status with a deadline past the clock's range", AgentRequest{AgentRequest::Status{}},
       {std::uint64_t{1} << 62, 0}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReloadFixture f;
    ASSERT_TRUE(f.listening());
    RawConn conn(f.path);
    ASSERT_TRUE(conn.connected());
    auto held = c.hold ? f.hold() : std::optional<SharedOrchestrator::Guard>{};
    conn.request(1, c.request, c.left);
    // Follows every case on the same connection, so an expired request is shown to cost only its
    // own answer.
    conn.request(2, AgentRequest{AgentRequest::ProtocolVersion{}});
    if (!c.answered) {
      // The lock is released only after this event. Letting go earlier could allow the 50 ms
      // reload to get the mutex and finish before its deadline.
      ASSERT_TRUE(f.capture.wait_for("DeadlineExceeded", kRpcTarget, 1, kServerWait));
      const auto event = f.capture.find("DeadlineExceeded", kRpcTarget).at(0);
      EXPECT_EQ(event.level, log::Level::Error);
      EXPECT_EQ(field_text(event, "otel.name"), ipc::full_method_name(c.request.method()));
      EXPECT_EQ(field_text(event, "request_id"), "1");
    }
    held.reset();
    conn.end_input();
    auto ids = conn.answered_ids();
    // Answers come in completion order, which is not what this test is about, so the ids are
    // sorted before the comparison.
    std::sort(ids.begin(), ids.end());
    const std::vector<std::uint64_t> expected = c.answered ? std::vector<std::uint64_t>{1, 2} : std::vector<std::uint64_t>{2};
    EXPECT_EQ(ids, expected);
    EXPECT_TRUE(conn.closed_by_server());
    if (c.answered) {
      EXPECT_EQ(f.capture.count("DeadlineExceeded", kRpcTarget), 0u);
    }
    // A stopped reload applied nothing.
    EXPECT_TRUE(f.bin.calls("systemctl").empty());
  }
}

// A handler that fails gives its request up at once: the connection does not
// wait for the request's deadline before it ends.
TEST(IpcServer, AHandlerThatFailsEndsItsRequestAtOnce) {
  ServerFixture f;
  auto [haptics, unused] = rt::watch<std::optional<agent_core::action_ring::HapticRequest>>();
  auto ring = std::make_shared<agent_core::action_ring::ActionRing>(std::move(haptics));
  AgentServer server = f.server();
  server.ring = ring;
  server.ring_actions = [](const core::binding::Action&, const std::optional<std::string>&,
                           agent_core::action_ring::PointerTarget) { throw std::runtime_error("executor failed"); };
  // Spawned directly, since start() builds its own AgentServer and would not carry the ring and
  // the failing executor.
  f.runtime->spawn(listen_at(server, f.path));
  ASSERT_TRUE(f.listening());
  agent_core::action_ring::RingSession session;
  session.invocation_id = ring->take_invocation_id();
  // The open session offers Copy at the top position, and the request below names the same session
  // id and position. So the activation gets as far as ring_actions, which throws.
  session.entries = {{core::binding::action_ring::RingPosition::Top, {"Copy", false, core::binding::action_ring::RingIcon::Copy}}};
  session.actions = {{core::binding::action_ring::RingPosition::Top, core::binding::ActionKind::Copy}};
  session.opened_at = std::chrono::steady_clock::now();
  // Copied out before the session is moved into the ring on the next line.
  const auto id = session.invocation_id;
  ring->open_session(std::move(session));

  RawConn c(f.path);
  // Far beyond the test's patience, so only the failure can end it.
  c.request(1, AgentRequest{AgentRequest::ActionRingActivate{id, core::binding::action_ring::RingPosition::Top}},
            {3600, 0});
  c.end_input();
  ASSERT_TRUE(f.capture.wait_for("ResponseCancelled", kRpcTarget, 1, kServerWait));
  EXPECT_EQ(field_text(f.capture.find("ResponseCancelled", kRpcTarget).at(0), "otel.name"),
            "Agent.action_ring_activate");
  EXPECT_TRUE(f.capture.wait_for("agent panicked: executor failed", "quillfen_agent::logging", 1, kServerWait));
  EXPECT_EQ(c.answered_ids(), std::vector<std::uint64_t>{});
  EXPECT_TRUE(c.closed_by_server());
}

// More answers than the socket holds at once: the client writes all its
// requests before it reads, and still gets every answer once, in the order
// they were completed.
TEST(IpcServer, PipelinedAnswersBeyondTheSocketBuffersAllArrive) {
  ServerFixture f;
  f.start(f.path);
  ASSERT_TRUE(f.listening());
  RawConn c(f.path);
  ASSERT_TRUE(c.connected());
  constexpr std::uint64_t kRequests = 20000;
  std::vector<std::uint8_t> bytes;
  for (std::uint64_t id = 0; id < kRequests; ++id) {
    auto payload = ipc::encode(
        IpcEnvelope{IpcEnvelope::Request{{{10, 0}, {}}, id, AgentRequest{id % 2 ? AgentRequest{AgentRequest::Status{}}
                                                                                : AgentRequest{AgentRequest::Inventory{}}}}});
    auto header = ipc::transport::frame_header(payload.size()).value();
    bytes.insert(bytes.end(), header.begin(), header.end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
  }
  // Writing has its own thread because send blocks once the buffers are full. With a single thread
  // the client could wait for the server to read while the server waits for the client to take
  // answers.
  std::thread writer([&] {
    c.send_bytes(bytes);
    c.end_input();
  });
  const auto ids = c.answered_ids();
  // Joined before any ASSERT: an ASSERT returns from the test, and destroying a thread that is
  // still joinable ends the process.
  writer.join();
  ASSERT_EQ(ids.size(), kRequests);
  // Both request kinds answer without waiting for the orchestrator, so completion order equals
  // sending order. ASSERT stops at the first gap and so avoids thousands of failures.
  for (std::uint64_t id = 0; id < kRequests; ++id) ASSERT_EQ(ids[id], id);
  EXPECT_TRUE(c.closed_by_server());
}

TEST(IpcServer, EndOfInputDrainsRequestsInFlight) {
  ServerFixture f;
  f.start(f.path);
  ASSERT_TRUE(f.listening());
  RawConn c(f.path);
  std::optional<ipc::IpcResponse> answer;
  {
    auto held = f.hold();
    // Still waiting for the mutex when the client ends its input. Its answer must come once the
    // lock is released, and only then may the server close the stream.
    c.request(7, AgentRequest{AgentRequest::ReloadConfig{}});
    c.request(8, AgentRequest{AgentRequest::ProtocolVersion{}});
    c.end_input();
    answer = c.next();
  }
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->request_id, 8u);
  auto last = c.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->request_id, 7u);
  EXPECT_FALSE(c.next());  // then the server closes
}

std::vector<std::uint8_t> framed(std::vector<std::uint8_t> payload) {
  auto header = ipc::transport::frame_header(payload.size()).value();
  payload.insert(payload.begin(), header.begin(), header.end());
  return payload;
}

TEST(IpcServer, MalformedInputEndsOnlyItsConnection) {
  // A valid Status request's envelope, for the cases that spoil it.
  const auto good = ipc::encode(IpcEnvelope{IpcEnvelope::Request{{{10, 0}, {}}, 1, AgentRequest{AgentRequest::Status{}}}});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
  };
  auto truncated = framed(good);
  // The header still announces the full length, so the stream ends three bytes short of its frame.
  truncated.resize(truncated.size() - 3);
  auto bad_method = good;
  bad_method.back() = 31;  // the method tag is the last byte of a Status request
  // The header is big-endian: 00 80 00 01 is 8,388,609, one byte above the 8 MiB limit. The cases
  // built from `good` replace its last byte, the method tag, and append a body for that method. In
  // the bad UTF-8 case C3 opens a two-byte character, but 28 cannot continue one.
  const std::vector<Case> cases = {
      {"header above 8 MiB", {0x00, 0x80, 0x00, 0x01}},
      {"truncated frame", truncated},
      {"unknown envelope tag", framed({0x02})},
      {"unknown method", framed(bad_method)},
      {"bytes left over", [&] { auto b = good; b.push_back(0); return framed(b); }()},
      // SetLight-like text claims are covered by codec tests; here a huge
      // text length with a few bytes behind it.
      {"huge text claim", [&] { auto b = good; b.back() = 5; b.insert(b.end(), {0xFD, 0xFF, 0xFF, 0xFF, 0x7F, 'a'}); return framed(b); }()},
      {"bad utf-8", [&] { auto b = good; b.back() = 5; b.insert(b.end(), {0x02, 0xC3, 0x28}); return framed(b); }()},
      {"huge list claim", [&] { auto b = good; b.back() = 25; b.insert(b.end(), {0xFE}); return framed(b); }()},
  };
  ServerFixture f;
  f.start(f.path);
  ASSERT_TRUE(f.listening());
  RawConn other(f.path);  // a bystander that stays open throughout
  ASSERT_TRUE(other.connected());
  // Counts the cases so far and serves twice: as the total of log events to wait for, because the
  // capture is not reset between cases, and as a fresh request id on the bystander's connection.
  std::size_t warnings = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn bad(f.path);
    ASSERT_TRUE(bad.connected());
    bad.send_bytes(c.bytes);
    // Without the end of input, the truncated frame would look like one whose remaining bytes are
    // still on their way.
    bad.end_input();
    EXPECT_FALSE(bad.next());
    ++warnings;
    EXPECT_TRUE(f.capture.wait_for("Requests stream errored out: could not read from the transport", kRpcTarget,
                                   warnings, kServerWait));
    other.request(warnings, AgentRequest{AgentRequest::ProtocolVersion{}});
    auto answer = other.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request_id, warnings);
    auto v = f.version();
    ASSERT_TRUE(v.has_value()) << v.error().message;
  }
}


TEST(IpcServer, ReloadConfigAppliesOrKeepsTheConfiguration) {
  ReloadFixture f;
  ASSERT_TRUE(f.listening());
  // No file: the built-in defaults, which launch at login.
  ASSERT_TRUE(f.reload().has_value());
  EXPECT_TRUE(f.launch_at_login());
  EXPECT_FALSE(f.bin.calls("systemctl").empty());

  f.write_config("schema_version = 7\n[app_settings]\nlaunch_at_login = false\n");
  ASSERT_TRUE(f.reload().has_value());
  EXPECT_FALSE(f.launch_at_login());

  // The array is never closed, so the TOML parser has to fail.
  f.write_config("schema_version = [\n");
  auto failed = f.reload();
  ASSERT_FALSE(failed.has_value());
  EXPECT_FALSE(failed.error().empty());
  const auto warned = f.capture.find("reload_config: parse failed; keeping current config", kTarget);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field_text(warned[0], "error"), failed.error());
  // Still the value from the last good file. The built-in default is true, so a fall back to
  // defaults would show here.
  EXPECT_FALSE(f.launch_at_login());
}

TEST(IpcServer, ReloadStoppedAtTheLockChangesNothing) {
  ReloadFixture f;
  ASSERT_TRUE(f.listening());
  f.write_config("schema_version = 7\n[app_settings]\nlaunch_at_login = true\n");
  const bool before = f.launch_at_login();
  RawConn c(f.path);
  {
    auto held = f.hold();
    // Waits for the mutex when the cancel arrives, so it is stopped before it could change
    // anything.
    c.request(1, AgentRequest{AgentRequest::ReloadConfig{}});
    c.cancel(1);
    // protocol_version answers while the lock is held, after the cancel was read.
    c.request(2, AgentRequest{AgentRequest::ProtocolVersion{}});
    auto answer = c.next();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->request_id, 2u);
    EXPECT_EQ(std::get<AgentResponse::ProtocolVersion>(answer->result->value).version, 35u);
  }
  // A later lock holder proves the stopped reload gave its place up unapplied.
  { auto again = f.hold(); }
  // The hold just above had to get the mutex first. The unchanged status and the absence of
  // systemctl calls are two separate signs that nothing was applied.
  EXPECT_EQ(f.launch_at_login(), before) << kit::events_text(f.capture);
  EXPECT_TRUE(f.bin.calls("systemctl").empty());
}

}  // namespace
}  // namespace quillfen::agent::server

namespace quillfen::agent::server {
namespace {

// Gives the peak resident memory of this process in kB, or -1 when the line is absent. substr(6)
// cuts off "VmHWM:", and stol skips the blanks and stops at the unit: "VmHWM:    5120 kB" gives
// 5120.
long vm_hwm_kib() {
  for (const auto& line : kit::lines(kit::read_file("/proc/self/status"))) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(IpcServer, AnnouncedFramesAreNotAllocatedAhead) {
  // Its own process, so the high-water mark is the server's alone.
  auto child = kit::Process::fork([] {
    // The fork inherits the test process's peak; start the count afresh.
    if (FILE* reset = std::fopen("/proc/self/clear_refs", "w")) {
      // Writing 5 to clear_refs makes Linux set the peak back to the current resident size. The
      // first reading must follow this, or growth below the inherited peak would stay hidden.
      std::fputs("5", reset);
      std::fclose(reset);
    }
    const long before = vm_hwm_kib();
    ServerFixture f;
    f.start(f.path);
    if (!f.listening()) return 2;
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 64; ++i) {
      auto c = std::make_unique<RawConn>(f.path);
      if (!c->connected()) return 3;
      // 00 80 00 00 is 8,388,608, the largest length the header check lets through, followed by
      // only three bytes of body.
      c->send_bytes({0x00, 0x80, 0x00, 0x00, 1, 2, 3});  // exactly 8 MiB announced
      // Keeps all 64 connections open together, so that any memory reserved for them would add up.
      conns.push_back(std::move(c));
    }
    // Each ends inside its frame, so the server reports every one once read.
    for (auto& c : conns) c->end_input();
    // Each connection logs one such event when it ends inside its frame. Waiting for all 64 makes
    // sure every header was read before the peak is measured.
    if (!f.capture.wait_for("Requests stream errored out: could not read from the transport", kRpcTarget, 64, kServerWait)) {
      return 4;
    }
    const long grown = vm_hwm_kib() - before;
    // The child's output comes back to the parent in result.out, which records it as a test
    // property.
    std::printf("VmHWM grew by %ld kB\n", grown);
    // The limit is 131072 kB, a quarter of what full buffers for all connections would take, which
    // leaves room for the fixture's own start-up. The exit codes name the step that failed: 2 no
    // listener, 3 no connection, 4 missing log events, 5 too much memory.
    return grown < 128 * 1024 ? 0 : 5;  // 64 x 8 MiB would be 512 MiB
  });
  auto result = child.wait();
  EXPECT_TRUE(result.ok()) << result.describe();
  RecordProperty("server_vm_hwm", result.out);
}

}  // namespace
}  // namespace quillfen::agent::server

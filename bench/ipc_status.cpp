// `status` round trips through the real IPC server socket, beside a bare
// Unix-socket echo of frames of the same sizes, in the same run. The server
// runs as the agent runs it: its connections on a thread of their own, the
// tasks of requests that wait on the two-thread pool.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/server/server.hpp"
#include "agent_core/orchestrator/state.hpp"
#include "hid/bench.hpp"
#include "ipc/envelope.hpp"
#include "ipc/transport.hpp"
#include "kit/env.hpp"
#include "log/capture.hpp"
#include "pinned.hpp"
#include "rt/runtime.hpp"

namespace {

using namespace quillfen;
namespace fs = std::filesystem;

int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    const auto got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// One framed payload; its size from the header.
bool read_frame(int fd, std::vector<std::uint8_t>& out) {
  std::uint8_t h[4];
  if (!read_exact(fd, h, 4)) return false;
  out.resize((std::size_t{h[0]} << 24) | (std::size_t{h[1]} << 16) | (std::size_t{h[2]} << 8) | h[3]);
  return read_exact(fd, out.data(), out.size());
}

std::vector<std::uint8_t> status_frame() {
  auto payload = ipc::encode(ipc::IpcEnvelope{
      ipc::IpcEnvelope::Request{{{10, 0}, {}}, 1, ipc::AgentRequest{ipc::AgentRequest::Status{}}}});
  auto header = ipc::transport::frame_header(payload.size()).value();
  payload.insert(payload.begin(), header.begin(), header.end());
  return payload;
}

struct Server {
  kit::HomeEnv home;
  // Only to see the server listen: a capture left on would record the
  // requests' DEBUG events and weigh every round trip.
  std::optional<log::ScopedCapture> capture{std::in_place};
  hid::testing::Bench bench;
  agent_core::observable::Observable snapshot = agent_core::observable::Observable::create();
  agent_core::orchestrator::SharedOrchestrator orchestrator{agent_core::orchestrator::Orchestrator::create(
      {core::config::Config{}, bench.transport(), bench.gate(), nullptr, snapshot})};
  std::unique_ptr<rt::Runtime> pool = rt::Runtime::start(2).value();
  std::unique_ptr<rt::Runtime> connections = rt::Runtime::start(1).value();
  fs::path path = fs::path(home.runtime_dir()) / "quillfen" / "agent.sock";

  Server() {
    agent::server::AgentServer server{orchestrator, snapshot};
    server.request_executor = pool->make_executor();
    connections->spawn(agent::server::listen_at(std::move(server), path));
    capture->wait_for("IPC server listening", agent::server::kTarget, 1, std::chrono::seconds(20));
    capture.reset();
  }
  ~Server() {
    connections->shutdown();
    pool->shutdown();
  }
};

// A thread that answers each frame with a frame of `answer_size` bytes.
class Echo {
 public:
  explicit Echo(std::size_t answer_size) {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair_);
    thread_ = std::thread([fd = pair_[1], answer_size] {
      std::vector<std::uint8_t> in;
      std::vector<std::uint8_t> out(4 + answer_size);
      out[0] = static_cast<std::uint8_t>(answer_size >> 24);
      out[1] = static_cast<std::uint8_t>(answer_size >> 16);
      out[2] = static_cast<std::uint8_t>(answer_size >> 8);
      out[3] = static_cast<std::uint8_t>(answer_size);
      while (read_frame(fd, in)) ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(fd);
    });
  }
  ~Echo() {
    ::shutdown(pair_[0], SHUT_WR);
    thread_.join();
    ::close(pair_[0]);
  }
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;

  int fd() const { return pair_[0]; }

 private:
  int pair_[2] = {-1, -1};
  std::thread thread_;
};

// The size of the server's answer to `status`; zero when it gives none.
std::size_t status_answer_size(const Server& server) {
  const int fd = connect_to(server.path);
  if (fd < 0) return 0;
  const auto request = status_frame();
  std::vector<std::uint8_t> answer;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const bool answered = read_frame(fd, answer);
  ::close(fd);
  return answered ? answer.size() : 0;
}

bool round_trip(int fd, const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& answer) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) return false;
  return read_frame(fd, answer);
}

void BM_StatusThroughServer(benchmark::State& state) {
  std::optional<bench::PinnedToOneCpu> pin;
  if (state.range(0) != 0) pin.emplace();
  Server server;
  const int fd = connect_to(server.path);
  if (fd < 0) {
    state.SkipWithError("no server");
    return;
  }
  const auto request = status_frame();
  std::vector<std::uint8_t> answer;
  for (auto _ : state) {
    if (!round_trip(fd, request, answer)) {
      state.SkipWithError("no answer");
      break;
    }
    benchmark::DoNotOptimize(answer.data());
  }
  ::close(fd);
}
BENCHMARK(BM_StatusThroughServer)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

// The floor: the same frames through a bare echo thread.
void BM_BareUnixEcho(benchmark::State& state) {
  std::optional<bench::PinnedToOneCpu> pin;
  if (state.range(0) != 0) pin.emplace();
  std::size_t answer_size = 0;
  {
    Server server;
    answer_size = status_answer_size(server);
  }
  if (answer_size == 0) {
    state.SkipWithError("no server");
    return;
  }
  Echo echo(answer_size);
  const auto request = status_frame();
  std::vector<std::uint8_t> answer;
  for (auto _ : state) {
    if (!round_trip(echo.fd(), request, answer)) break;
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(BM_BareUnixEcho)->ArgName("pinned")->Arg(0)->Arg(1)->UseRealTime();

// Batches of `status` round trips and of bare echoes, alternating in one
// run, so the ratio between them is taken under the same load.
void BM_StatusRatioToBare(benchmark::State& state) {
  constexpr int kBatch = 64;
  std::optional<bench::PinnedToOneCpu> pin;
  if (state.range(0) != 0) pin.emplace();
  Server server;
  const std::size_t answer_size = status_answer_size(server);
  const int fd = connect_to(server.path);
  if (answer_size == 0 || fd < 0) {
    if (fd >= 0) ::close(fd);
    state.SkipWithError("no server");
    return;
  }
  Echo echo(answer_size);
  const auto request = status_frame();
  std::vector<std::uint8_t> answer;
  double status_ns = 0;
  double bare_ns = 0;
  bool failed = false;
  using Clock = std::chrono::steady_clock;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kBatch; ++i) failed |= !round_trip(fd, request, answer);
    const auto t1 = Clock::now();
    for (int i = 0; i < kBatch; ++i) failed |= !round_trip(echo.fd(), request, answer);
    const auto t2 = Clock::now();
    status_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (failed) break;
  }
  ::close(fd);
  if (failed) state.SkipWithError("a round trip failed");
  const double n = static_cast<double>(state.iterations()) * kBatch;
  state.counters["status_ns"] = status_ns / n;
  state.counters["bare_ns"] = bare_ns / n;
  state.counters["ratio"] = bare_ns > 0 ? status_ns / bare_ns : 0;
}
BENCHMARK(BM_StatusRatioToBare)->ArgName("pinned")->Arg(0)->Arg(1)->UseManualTime();

}  // namespace

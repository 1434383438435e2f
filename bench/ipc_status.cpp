// `status` round trips through the real IPC server socket, beside a bare
// Unix-socket echo of frames of the same sizes, in the same run.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "agent/server/server.hpp"
#include "hid/bench.hpp"
#include "ipc/envelope.hpp"
#include "ipc/transport.hpp"
#include "kit/env.hpp"
#include "log/capture.hpp"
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
  std::unique_ptr<rt::Runtime> runtime = rt::Runtime::start(2).value();
  fs::path path = fs::path(home.runtime_dir()) / "quillfen" / "agent.sock";

  Server() {
    runtime->spawn(agent::server::listen_at(agent::server::AgentServer{orchestrator, snapshot}, path));
    capture->wait_for("IPC server listening", agent::server::kTarget, 1, std::chrono::seconds(20));
    capture.reset();
  }
  ~Server() { runtime->shutdown(); }
};

void BM_StatusThroughServer(benchmark::State& state) {
  Server server;
  const int fd = connect_to(server.path);
  if (fd < 0) {
    state.SkipWithError("no server");
    return;
  }
  const auto request = status_frame();
  std::vector<std::uint8_t> answer;
  for (auto _ : state) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (!read_frame(fd, answer)) {
      state.SkipWithError("no answer");
      break;
    }
    benchmark::DoNotOptimize(answer.data());
  }
  ::close(fd);
}
BENCHMARK(BM_StatusThroughServer);

// The floor: a thread that answers each frame with a frame of the size the
// server's status answer has.
void BM_BareUnixEcho(benchmark::State& state) {
  Server server;  // for the answer's size, measured once
  std::size_t answer_size = 0;
  {
    const int fd = connect_to(server.path);
    const auto request = status_frame();
    std::vector<std::uint8_t> answer;
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (fd < 0 || !read_frame(fd, answer)) {
      state.SkipWithError("no server");
      return;
    }
    answer_size = answer.size();
    ::close(fd);
  }
  int pair[2];
  ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  std::thread echo([fd = pair[1], answer_size] {
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out(4 + answer_size);
    out[0] = static_cast<std::uint8_t>(answer_size >> 24);
    out[1] = static_cast<std::uint8_t>(answer_size >> 16);
    out[2] = static_cast<std::uint8_t>(answer_size >> 8);
    out[3] = static_cast<std::uint8_t>(answer_size);
    while (read_frame(fd, in)) ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
  const auto request = status_frame();
  std::vector<std::uint8_t> answer;
  for (auto _ : state) {
    ::send(pair[0], request.data(), request.size(), MSG_NOSIGNAL);
    if (!read_frame(pair[0], answer)) break;
    benchmark::DoNotOptimize(answer.data());
  }
  ::shutdown(pair[0], SHUT_WR);
  echo.join();
  ::close(pair[0]);
}
BENCHMARK(BM_BareUnixEcho);

}  // namespace

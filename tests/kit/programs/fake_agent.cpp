// A stand-in for a running agent, for takeover tests: it takes agent.lock,
// serves agent.sock and answers every protocol-version call with the
// version it is given. Copied under the name "quillfen-agent" by the tests.
//
//   fake_agent [--answer N | --silent | --no-socket | --decoy] [--ignore-term] [--uid U]
//
// "ready" on standard output once the lock is held and the socket listens.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "core/single_instance.hpp"
#include "ipc/envelope.hpp"
#include "ipc/transport.hpp"
#include "kit/stream_io.hpp"

namespace {

void serve(int conn, std::optional<std::uint32_t> answer) {
  for (;;) {
    const auto payload = quillfen::kit::read_frame(conn);
    if (!payload) return;
    if (!answer) continue;
    auto envelope = quillfen::ipc::decode_envelope(*payload);
    if (!envelope) return;
    const auto* request = std::get_if<quillfen::ipc::IpcEnvelope::Request>(&envelope->value);
    if (!request) continue;
    auto reply = quillfen::ipc::encode(quillfen::ipc::IpcResponse{
        request->request_id, quillfen::ipc::AgentResponse{quillfen::ipc::AgentResponse::ProtocolVersion{*answer}}});
    auto header = *quillfen::ipc::transport::frame_header(reply.size());
    std::vector<std::uint8_t> out(header.begin(), header.end());
    out.insert(out.end(), reply.begin(), reply.end());
    quillfen::kit::write_all(conn, out);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::uint32_t> answer = 35;
  bool socket = true, decoy = false;
  std::optional<uid_t> uid;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--answer" && i + 1 < argc) answer = static_cast<std::uint32_t>(std::stoul(argv[++i]));
    else if (arg == "--silent") answer.reset();
    else if (arg == "--no-socket") socket = false;
    else if (arg == "--decoy") decoy = true;
    else if (arg == "--ignore-term") std::signal(SIGTERM, SIG_IGN);
    else if (arg == "--uid" && i + 1 < argc) uid = static_cast<uid_t>(std::stoul(argv[++i]));
    else return 2;
  }
  if (decoy) {
    std::puts("ready");
    std::fflush(stdout);
    for (;;) ::pause();
  }
  auto lock = quillfen::core::single_instance::acquire();
  if (!lock) return 3;
  int listener = -1;
  if (socket) {
    auto name = quillfen::core::paths::socket_name();
    if (!name || !quillfen::core::paths::create_private_dirs(name->parent_path())) return 4;
    ::unlink(name->c_str());
    listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name->c_str());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 5;
    // The kernel records the listener's credentials at listen time.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) return 6;
    if (::listen(listener, 8) != 0) return 7;
  }
  std::puts("ready");
  std::fflush(stdout);
  for (;;) {
    if (listener < 0) {
      ::pause();
      continue;
    }
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    serve(conn, answer);
    ::close(conn);
  }
}

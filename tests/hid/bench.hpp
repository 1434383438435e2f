#pragma once
// The hid tests' bench: a fake sysfs tree whose nodes are emulated devices
// served on socketpairs, a node I/O seam mapping the tree's device files to
// those sockets, a private device I/O gate, and a private lock directory
// (TMPDIR points into the tree while the bench lives).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async_hid/fake_node_io.hpp"
#include "kit/run_awaitable.hpp"
#include "hid/device_io.hpp"
#include "hid/transport/native.hpp"
#include "kit/emulator/emulator.hpp"
#include "kit/sysfs/fake_sysfs.hpp"

namespace quillfen::hid::testing {

namespace emulator = kit::emulator;
using kit::run_awaitable;

class Bench {
 public:
  Bench() : gate_pair_(device_io::make_gate()) {
    io_ = std::make_shared<async_hid::testing::FakeNodeIo>();
    auto backend = std::make_shared<async_hid::backend::hidraw::Backend>();
    backend->sysfs_root = tree_.sys();
    backend->dev_root = tree_.dev();
    backend->io = io_;
    backend_ = backend;
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tree_.root().c_str(), 1);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  ~Bench() {
    served_.clear();
    if (old_tmpdir_) {
      ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

  // A node in the tree served by `model`.
  const kit::sysfs::Node& serve(std::shared_ptr<emulator::Model> model, kit::sysfs::NodeOptions options = {}) {
    const auto& node = tree_.add(model->describe(), options);
    auto served = emulator::serve(std::move(model));
    std::weak_ptr<emulator::Node> weak = served.node;
    io_->attach(node.dev_path, served.fd.get(), [weak] {
      auto n = weak.lock();
      return !n || n->disconnected();
    });
    served_.push_back(std::move(served));
    return node;
  }
  // A node in the tree that nothing serves.
  const kit::sysfs::Node& add(const emulator::NodeDescription& description, kit::sysfs::NodeOptions options = {}) {
    return tree_.add(description, options);
  }

  transport::NativeOptions options(std::shared_ptr<recording::NativeRecorder> recorder = nullptr) const {
    transport::NativeOptions o;
    o.backend = backend_;
    o.gate = gate_pair_.first.subscribe();
    o.recorder = std::move(recorder);
    o.channel_timings.reply_timeout = std::chrono::seconds(5);
    return o;
  }
  std::shared_ptr<transport::NativeTransport> transport(std::shared_ptr<recording::NativeRecorder> recorder = nullptr) {
    return std::make_shared<transport::NativeTransport>(options(std::move(recorder)));
  }

  void suspend(bool suspended) { gate_pair_.first.set_suspended(suspended); }
  // The gate's writer, for a component that moves the gate itself.
  const device_io::DeviceIoGateWriter& gate_writer() const { return gate_pair_.first; }
  device_io::DeviceIoGate gate() const { return gate_pair_.first.subscribe(); }
  const async_hid::backend::hidraw::Backend& backend() const { return *backend_; }

  kit::sysfs::FakeSysfs& tree() { return tree_; }
  async_hid::testing::FakeNodeIo& io() { return *io_; }
  emulator::Node& served(std::size_t i) { return *served_.at(i).node; }
  std::filesystem::path lock_dir() const { return tree_.root() / "quillfen-locks"; }

 private:
  kit::sysfs::FakeSysfs tree_;
  std::shared_ptr<async_hid::testing::FakeNodeIo> io_;
  std::shared_ptr<const async_hid::backend::hidraw::Backend> backend_;
  std::pair<device_io::DeviceIoGateWriter, device_io::DeviceIoGate> gate_pair_;
  std::vector<emulator::Served> served_;
  std::optional<std::string> old_tmpdir_;
};

// Runs `body` in a forked child and gives its exit status (-1 when it did
// not exit normally).
inline int run_in_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 100;
    try {
      code = body();
    } catch (...) {
      code = 101;
    }
    std::fflush(nullptr);
    ::_exit(code);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The one HidDeviceInfo of `list` for `node` with the given usage.
inline std::optional<HidDeviceInfo> find_info(const std::vector<HidDeviceInfo>& list, const kit::sysfs::Node& node,
                                              std::uint16_t usage_page, std::uint16_t usage_id) {
  for (const auto& info : list) {
    if (info.id == node.id_text() && info.usage_page == usage_page && info.usage_id == usage_id) return info;
  }
  return std::nullopt;
}

}  // namespace quillfen::hid::testing

#pragma once
// The socketpair port: serves one model on one end of a SOCK_SEQPACKET
// socketpair (which keeps report boundaries like a hidraw node), from a
// thread of its own. The other end goes to the test.
//
//   auto [node, fd] = emulator::serve(receiver);
//
// A closed peer reads as 0 and writes fail with EPIPE, unlike a vanished
// hidraw node (EIO/ENODEV): `disconnect()` records the fact so that the test
// side's I/O seam can ask `disconnected()` and present the hidraw errors.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/unique_fd.hpp"
#include "kit/emulator/model.hpp"

namespace quillfen::kit::emulator {

using UniqueFd = core::UniqueFd;

class Node {
 public:
  explicit Node(std::shared_ptr<Model> model, UniqueFd socket);
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Stops the thread; pending delayed reports are dropped.
  ~Node();

  [[nodiscard]] Model& model() const noexcept { return *model_; }
  [[nodiscard]] NodeDescription describe() const { return model_->describe(); }

  // Every report received from the test side, in order (also while the
  // model does not answer).
  [[nodiscard]] std::vector<Report> received() const;
  // The same with the kernel's time of each write into the socket (the test
  // side's write, not this thread's read), so that reports of several nodes
  // can be put in the order they were written. A report is listed here as
  // soon as it is read, before the model handles it.
  struct Arrival {
    Report report;
    std::chrono::system_clock::time_point written;
  };
  [[nodiscard]] std::vector<Arrival> arrivals() const;
  void clear_received();
  // Waits (bounded) until at least `count` reports were received and
  // handled by the model.
  bool wait_received(std::size_t count, Millis limit = Millis{5000}) const;
  // Waits (bounded) until every report produced so far has been written.
  bool wait_idle(Millis limit = Millis{5000}) const;

  // Writes a report to the test side as it is, bypassing the model.
  void inject(Report report, Millis delay = Millis{0});
  // Another reader of the node (the kernel's own driver) sends `request`:
  // the model carries it out, and its answers reach the test side as well,
  // as a hidraw node hands every report to every reader. Not listed in
  // `received()`.
  void foreign_request(const Report& request);

  // The device went away: no more answers, the node's socket end is shut
  // down so a blocked reader wakes, and the callbacks run (once).
  void disconnect();
  [[nodiscard]] bool disconnected() const noexcept { return disconnected_.load(); }
  void on_disconnect(std::function<void()> callback);

 private:
  // Queued reports by due time, then by order of production.
  using Key = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

  void run();
  void enqueue(Outgoing out);
  void wake() const;

  std::shared_ptr<Model> model_;
  UniqueFd socket_;
  UniqueFd wake_fd_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> disconnected_{false};

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Report> received_;
  std::vector<Arrival> arrivals_;
  std::map<Key, Report> queue_;
  std::uint64_t seq_ = 0;
  bool sending_ = false;
  std::vector<std::function<void()>> on_disconnect_;
  std::thread thread_;
};

struct Served {
  std::shared_ptr<Node> node;
  UniqueFd fd;
};

// Serves `model` on a new socketpair; the returned fd is the test's end.
[[nodiscard]] Served serve(std::shared_ptr<Model> model);

}  // namespace quillfen::kit::emulator

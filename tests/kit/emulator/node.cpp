/*
 * Serves a model over a socket from one thread that both reads requests and sends reports.
 * Anything to be sent, whether an answer, an injected report or a model's own notification, goes
 * through enqueue() into a queue ordered by due time, and an eventfd wakes the thread to look at
 * it. run() polls the socket and the eventfd, handles at most one request per pass, then sends all
 * that is due. mutex_ guards the queue, the logs and sending_, and changed_ is notified when the
 * waiters' conditions may have changed.
 */
#include "kit/emulator/node.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"

namespace quillfen::kit::emulator {

Node::Node(std::shared_ptr<Model> model, UniqueFd socket)
    : model_(std::move(model)), socket_(std::move(socket)) {
  // Must be non-blocking: run() reads it on every pass, including those where nobody called
  // wake().
  const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  wake_fd_ = UniqueFd(efd);
  const int on = 1;
  // Makes the kernel attach a timestamp to each message, which run() reads for Arrival::written.
  if (::setsockopt(socket_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) {
    throw std::system_error(errno, std::generic_category(), "SO_TIMESTAMPNS");
  }
  // The sink holds a bare `this`, which is why the destructor detaches it first. The thread starts
  // last, once both descriptors and the sink are in place.
  model_->attach([this](Outgoing out) { enqueue(std::move(out)); });
  thread_ = std::thread([this] { run(); });
}

Node::~Node() {
  model_->attach({});
  // Set before the wake, so that the woken loop sees it and ends; otherwise join() could wait
  // forever.
  stop_ = true;
  wake();
  if (thread_.joinable()) thread_.join();
}

void Node::wake() const {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_fd_.get(), &one, sizeof one);
}

void Node::enqueue(Outgoing out) {
  {
    std::lock_guard lock(mutex_);
    if (disconnected_) return;
    // seq_ keeps keys unique and settles ties: reports due at the same instant leave in the order
    // they were queued. One queued with 50 ms delay is overtaken by one queued just after it with
    // none.
    queue_.emplace(Key{std::chrono::steady_clock::now() + out.delay, seq_++}, std::move(out.bytes));
  }
  wake();
}

void Node::inject(Report report, Millis delay) { enqueue(Outgoing{std::move(report), delay}); }

void Node::foreign_request(const Report& request) {
  // The model runs on the caller's thread here, not on the node's.
  for (auto& out : model_->handle(request)) enqueue(std::move(out));
}

std::vector<Report> Node::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::vector<Node::Arrival> Node::arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

void Node::clear_received() {
  std::lock_guard lock(mutex_);
  received_.clear();
  arrivals_.clear();
}

bool Node::wait_received(std::size_t count, Millis limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return received_.size() >= count; });
}

bool Node::wait_idle(Millis limit) const {
  std::unique_lock lock(mutex_);
  // A report leaves the queue before it is sent, so an empty queue alone does not mean idle.
  // Delayed reports count as pending until they are due and sent.
  return changed_.wait_for(lock, limit, [&] { return queue_.empty() && !sending_; });
}

void Node::on_disconnect(std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  on_disconnect_.push_back(std::move(callback));
}

void Node::disconnect() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mutex_);
    // The exchange lets only the first caller go on, so the callbacks run once. They are swapped
    // out and called without the lock, so they may use the node themselves.
    if (disconnected_.exchange(true)) return;
    queue_.clear();
    callbacks.swap(on_disconnect_);
  }
  changed_.notify_all();
  ::shutdown(socket_.get(), SHUT_RDWR);
  wake();
  for (auto& cb : callbacks) cb();
}

void Node::run() {
  try {
    std::array<std::uint8_t, 256> buf{};
    // Set while the test side does not read and the socket buffer is full:
    // the thread then waits for room instead of blocking in send.
    bool blocked = false;
    while (!stop_) {
      int timeout = -1;
      {
        std::lock_guard lock(mutex_);
        if (!queue_.empty()) {
          // Rounded up, since 0.4 ms rounded down to 0 would make the loop spin until the report
          // is due. An overdue report gives a negative value, which poll would take as no limit,
          // hence the floor of 0.
          const auto left = std::chrono::ceil<Millis>(queue_.begin()->first.first - std::chrono::steady_clock::now());
          timeout = static_cast<int>(std::max<Millis::rep>(0, left.count()));
        }
      }
      const short socket_events = static_cast<short>(POLLIN | (blocked ? POLLOUT : 0));
      std::array<pollfd, 2> fds{pollfd{socket_.get(), socket_events, 0}, pollfd{wake_fd_.get(), POLLIN, 0}};
      // The report that could not be sent is already due, so its timeout would be 0 and the loop
      // would spin. Room in the socket or a wake ends the wait instead.
      if (blocked) timeout = -1;
      const nfds_t nfds = disconnected_ ? 1 : 2;
      // After a disconnect only the wake fd is watched.
      if (disconnected_) fds[0] = fds[1];
      if (::poll(fds.data(), nfds, timeout) < 0 && errno != EINTR) break;
      // Input is tested before hang-up, so reports written just before the peer closed are still
      // handled.
      if (!disconnected_ && (fds[0].revents & POLLIN)) {
        iovec iov{buf.data(), buf.size()};
        alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(timespec))> control{};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
        const auto n = ::recvmsg(socket_.get(), &msg, MSG_DONTWAIT);
        if (n == 0) {
          // The test closed its end; nothing more to serve.
          break;
        }
        if (n > 0) {
          Report request(buf.begin(), buf.begin() + n);
          // Stands in for the write time if the message carries no timestamp.
          auto written = std::chrono::system_clock::now();
          for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            written = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                               std::chrono::nanoseconds(ts.tv_nsec)));
          }
          {
            std::lock_guard lock(mutex_);
            arrivals_.push_back(Arrival{request, written});
          }
          // Called without mutex_, because enqueue() takes it, also when the model emits a
          // notification while handling the request.
          for (auto& out : model_->handle(request)) enqueue(std::move(out));
          // Logged once handled, so a test that waited for it knows the
          // model has seen it.
          {
            std::lock_guard lock(mutex_);
            received_.push_back(std::move(request));
          }
          changed_.notify_all();
        }
      } else if (!disconnected_ && (fds[0].revents & (POLLHUP | POLLERR))) {
        break;
      }
      std::uint64_t drained = 0;
      // Resets the eventfd counter, so many wakes cost one pass and the next poll can sleep again.
      [[maybe_unused]] auto r = ::read(wake_fd_.get(), &drained, sizeof drained);

      // Send what is due, in order of due time then production.
      blocked = false;
      for (;;) {
        Key key;
        Report bytes;
        {
          std::lock_guard lock(mutex_);
          if (queue_.empty()) break;
          const auto next = queue_.begin();
          if (next->first.first > std::chrono::steady_clock::now()) break;
          key = next->first;
          bytes = std::move(next->second);
          queue_.erase(next);
          // Set under the same lock as the erase, so wait_idle() can't see an empty queue with a
          // report still in hand.
          sending_ = true;
        }
        if (!disconnected_) {
          const auto w = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            std::lock_guard lock(mutex_);
            // Goes back under its old key and so keeps its place. After a disconnect it is
            // dropped, as the queue must stay empty.
            if (!disconnected_) queue_.emplace(key, std::move(bytes));
            sending_ = false;
            blocked = true;
            break;
          }
        }
        {
          std::lock_guard lock(mutex_);
          sending_ = false;
        }
        changed_.notify_all();
      }
    }
  } catch (const std::exception& e) {
    log::report_panic(fmt::format("emulator node thread: {}", e.what()));
  } catch (...) {
    log::report_panic("emulator node thread: unknown exception");
  }
  {
    std::lock_guard lock(mutex_);
    // Nothing will be sent once the thread ends; clearing the queue lets wait_idle() return.
    queue_.clear();
  }
  changed_.notify_all();
}

Served serve(std::shared_ptr<Model> model) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  // Wrapped before the node is built, so the descriptor has an owner if Node's constructor throws.
  UniqueFd test_end(sv[0]);
  auto node = std::make_shared<Node>(std::move(model), UniqueFd(sv[1]));
  return Served{std::move(node), std::move(test_end)};
}

}  // namespace quillfen::kit::emulator

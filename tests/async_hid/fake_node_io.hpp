#pragma once
// A node I/O seam for tests: device-file paths map to descriptors the test
// owns (socketpair ends, usually an emulator's), opened as dups; the hidraw
// check passes; reads and writes can be made to fail with chosen errors, and
// a node can be made to vanish the way a hidraw node does (reads EIO, writes
// ENODEV), or can stop taking reports: a held write blocks its thread in the
// write call, as the kernel's synchronous hidraw write does on a stalled
// endpoint.

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>

#include "async_hid/backend/hidraw.hpp"

namespace quillfen::async_hid::testing {

class FakeNodeIo final : public backend::hidraw::NodeIo {
 public:
  // Opening `path` gives a dup of `fd`. `gone`, when given, says whether the
  // node has vanished.
  void attach(const std::filesystem::path& path, int fd, std::function<bool()> gone = {}) {
    std::lock_guard lock(mutex_);
    paths_[path] = Entry{fd, std::move(gone), false};
  }
  void vanish(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    paths_[path].vanished = true;
  }
  void fail_open(const std::filesystem::path& path, int error) {
    std::lock_guard lock(mutex_);
    open_errors_[path] = error;
  }
  void allow_open(const std::filesystem::path& path) {
    std::lock_guard lock(mutex_);
    open_errors_.erase(path);
  }
  void fail_check(int error) { check_error_ = error; }
  // Runs after every successful open (a test's hook into the middle of an
  // opening).
  void on_open(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_open_ = std::move(hook);
  }
  // The next `times` reads (writes) fail with `error`.
  void fail_reads(int error, int times = 1) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) read_errors_.push_back(error);
  }
  void fail_writes(int error, int times = 1) {
    std::lock_guard lock(mutex_);
    for (int i = 0; i < times; ++i) write_errors_.push_back(error);
  }
  // From now on every write blocks inside the call until `release_writes`,
  // or gives up with ETIMEDOUT after `limit` (the kernel's bound).
  void hold_writes(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::lock_guard lock(hold_mutex_);
    holding_ = true;
    hold_limit_ = limit;
  }
  void release_writes() {
    {
      std::lock_guard lock(hold_mutex_);
      holding_ = false;
    }
    hold_changed_.notify_all();
  }
  // Waits (bounded) until `count` writes are blocked in the call.
  bool wait_held(int count, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(hold_mutex_);
    return hold_changed_.wait_for(lock, limit, [&] { return held_ >= count; });
  }
  int held() {
    std::lock_guard lock(hold_mutex_);
    return held_;
  }
  int opens() const { return opens_.load(); }
  int writes() const { return writes_.load(); }
  int reads() const { return reads_.load(); }

  std::expected<int, int> open(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    ++opens_;
    if (auto e = open_errors_.find(path); e != open_errors_.end()) return std::unexpected(e->second);
    auto it = paths_.find(path);
    if (it == paths_.end()) return std::unexpected(ENOENT);
    const int fd = ::fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno);
    fds_[fd] = path;
    if (on_open_) on_open_();
    return fd;
  }
  std::expected<void, int> check_hidraw(int) override {
    if (check_error_ != 0) return std::unexpected(check_error_.load());
    return {};
  }
  std::expected<std::size_t, int> read(int fd, std::span<std::uint8_t> buffer) override {
    ++reads_;
    {
      std::lock_guard lock(mutex_);
      if (!read_errors_.empty()) {
        const int e = read_errors_.front();
        read_errors_.pop_front();
        return std::unexpected(e);
      }
      if (gone_locked(fd)) return std::unexpected(EIO);
    }
    const auto n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }
  std::expected<std::size_t, int> write(int fd, std::span<const std::uint8_t> bytes) override {
    {
      std::unique_lock lock(hold_mutex_);
      if (holding_) {
        ++held_;
        hold_changed_.notify_all();
        const bool released = hold_changed_.wait_for(lock, hold_limit_, [&] { return !holding_; });
        --held_;
        if (!released) return std::unexpected(ETIMEDOUT);
      }
    }
    ++writes_;
    {
      std::lock_guard lock(mutex_);
      if (!write_errors_.empty()) {
        const int e = write_errors_.front();
        write_errors_.pop_front();
        return std::unexpected(e);
      }
      if (gone_locked(fd)) return std::unexpected(ENODEV);
    }
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return std::unexpected(errno);
    return static_cast<std::size_t>(n);
  }

 private:
  struct Entry {
    int fd = -1;
    std::function<bool()> gone;
    bool vanished = false;
  };
  bool gone_locked(int fd) const {
    auto p = fds_.find(fd);
    if (p == fds_.end()) return false;
    auto e = paths_.find(p->second);
    if (e == paths_.end()) return false;
    return e->second.vanished || (e->second.gone && e->second.gone());
  }

  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Entry> paths_;
  std::map<std::filesystem::path, int> open_errors_;
  std::map<int, std::filesystem::path> fds_;
  std::function<void()> on_open_;
  std::deque<int> read_errors_;
  std::deque<int> write_errors_;
  std::atomic<int> check_error_{0};
  std::atomic<int> opens_{0}, writes_{0}, reads_{0};
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  bool holding_ = false;
  std::chrono::milliseconds hold_limit_{0};
  int held_ = 0;
};

}  // namespace quillfen::async_hid::testing

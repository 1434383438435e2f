// A process that ends without joining its threads first lets the lines in
// flight reach every output.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/log.hpp"

namespace {

using namespace quillfen;
using namespace std::chrono_literals;

// An output that holds each line until let go, and tells when a line has
// come in and when it has gone out.
class GatedSink : public log::Sink {
 public:
  void write(const log::Event& event) override {
    std::unique_lock lock(mutex_);
    entered_.push_back(event.message);
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    written_.push_back(event.message);
    changed_.notify_all();
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool wait_entered(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return entered_.size() >= n; });
  }
  bool wait_written(std::size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return written_.size() >= n; });
  }
  std::vector<std::string> written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::vector<std::string> entered_;
  std::vector<std::string> written_;
};

class Quiesce : public ::testing::Test {
 protected:
  void SetUp() override { log::install(log::Filter::from_env(nullptr), {sink_}); }
  void TearDown() override {
    sink_->open();
    log::install(log::Filter::from_env(nullptr), {});
  }
  std::shared_ptr<GatedSink> sink_ = std::make_shared<GatedSink>();
};

TEST_F(Quiesce, WaitsForTheLineBeingWrittenAndHoldsBackTheNext) {
  std::thread first([] { QF_INFO("quillfen_tests::log", "in flight"); });
  ASSERT_TRUE(sink_->wait_entered(1));
  // The hold is taken and dropped on one thread, as an ending process does.
  std::promise<std::pair<bool, std::size_t>> returned;  // whole, and what had gone out
  std::promise<void> drop;
  std::thread ending([&] {
    const auto hold = log::quiesce(10s);
    returned.set_value({hold.whole(), sink_->written().size()});
    drop.get_future().wait();
  });
  auto at_return = returned.get_future();
  EXPECT_EQ(at_return.wait_for(0s), std::future_status::timeout) << "returned with a line half written";
  sink_->open();
  first.join();
  EXPECT_EQ(at_return.get(), std::make_pair(true, std::size_t{1}));
  std::thread later([] { QF_INFO("quillfen_tests::log", "after"); });
  drop.set_value();
  ending.join();
  // Once the hold is dropped the held-back line goes out.
  ASSERT_TRUE(sink_->wait_written(2));
  later.join();
  EXPECT_EQ(sink_->written(), (std::vector<std::string>{"in flight", "after"}));
}

TEST_F(Quiesce, GivesUpAtItsLimitWhenALineNeverEnds) {
  std::thread stuck([] { QF_INFO("quillfen_tests::log", "never ends"); });
  ASSERT_TRUE(sink_->wait_entered(1));
  {
    const auto hold = log::quiesce(20ms);
    EXPECT_FALSE(hold.whole());
  }
  sink_->open();
  stuck.join();
  // Not held: lines go on as before.
  QF_INFO("quillfen_tests::log", "next");
  EXPECT_EQ(sink_->written(), (std::vector<std::string>{"never ends", "next"}));
}

}  // namespace

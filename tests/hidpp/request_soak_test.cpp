// A seeded, time-bounded soak of one channel: many tasks on a multi-threaded
// context race requests with short reply timeouts against a hostile peer
// that answers at once, late (inside the park window), never, or with a
// foreign header. Every delivered reply must answer the request that got it.
//
//   QUILLFEN_SOAK_SEED=<n>     replays a seed (printed on failure)
//   QUILLFEN_SOAK_SECONDS=<n>  soaks longer than the default few seconds
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <queue>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "hidpp/channel.hpp"
#include "hidpp/protocol/v20.hpp"
#include "support.hpp"

namespace quillfen::hidpp::channel {
namespace {

using namespace std::chrono_literals;
using namespace quillfen::hidpp::testing;
using Clock = std::chrono::steady_clock;

constexpr auto kReplyTimeout = 30ms;
// Late replies leave the peer 1.5 to 3 reply timeouts after the request came.
constexpr auto kLateMin = 45ms;
constexpr auto kLateMax = 90ms;
// Long against the late replies, so that only a fault lets one through.
constexpr auto kParkDuration = 400ms;
constexpr std::size_t kTasks = 24;
constexpr std::size_t kThreads = 4;
constexpr std::uint8_t kSoftwareId = 1;

// Tagged requests carry a 23-bit tag in p0..p2 (p0's top bit clear); the
// honest reply echoes the request's parameters.
constexpr std::uint32_t kTagLimit = 1u << 23;
// Idempotent requests carry 0x80 | index in p0 and nothing else, so that
// equal indexes are byte-identical; the reply adds a value that depends on
// the index only.
constexpr std::uint8_t kIdempotentFlag = 0x80;
constexpr std::uint8_t kIdempotentIndexes = 3;
constexpr std::uint8_t idempotent_value(std::uint8_t index) { return static_cast<std::uint8_t>(0x30 + 7 * index); }
constexpr std::uint8_t kIdempotentMark = 0x5A;

// Headers: eight per task of its own, eight shared by all tasks, and one that
// idempotent requests share with tagged ones. Functions stay below 8 and the
// device indexes below 0x0C, which the peer's foreign replies use.
RequestHeader own_header(std::size_t task, std::uint8_t function) {
  return {0x01, static_cast<std::uint8_t>(0x10 + task), function, kSoftwareId};
}
RequestHeader shared_header(std::uint8_t k) { return {0x02, static_cast<std::uint8_t>(0x40 + k), 0, kSoftwareId}; }
constexpr RequestHeader kIdempotentHeader{0x03, 0x01, 1, kSoftwareId};

std::uint64_t splitmix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct SoakConfig {
  std::uint64_t seed = 20240611;
  std::chrono::milliseconds length = 4s;

  static SoakConfig from_env() {
    SoakConfig c;
    if (const char* s = std::getenv("QUILLFEN_SOAK_SEED"); s && *s) c.seed = std::strtoull(s, nullptr, 0);
    if (const char* s = std::getenv("QUILLFEN_SOAK_SECONDS"); s && *s) {
      c.length = std::chrono::milliseconds(static_cast<std::int64_t>(std::strtod(s, nullptr) * 1000));
    }
    return c;
  }
};

// The other end of the socketpair, on a thread of its own. What it does
// with a request follows from the seed and the request's bytes.
class HostilePeer {
 public:
  HostilePeer(emu::UniqueFd fd, std::uint64_t seed) : fd_(std::move(fd)), seed_(seed), thread_([this] { run(); }) {}
  ~HostilePeer() {
    if (thread_.joinable()) thread_.join();
  }
  HostilePeer(const HostilePeer&) = delete;
  HostilePeer& operator=(const HostilePeer&) = delete;

  // Returns once the channel's end has closed and every report it wrote has
  // been read.
  void join() { thread_.join(); }
  std::uint64_t received() const { return received_.load(); }
  std::uint64_t late_sent() const { return late_sent_.load(); }
  std::uint64_t foreign_sent() const { return foreign_sent_.load(); }

 private:
  enum class Answer : std::uint8_t { AtOnce, Late, Never };
  struct Due {
    Clock::time_point at;
    std::vector<std::uint8_t> report;
    bool operator>(const Due& o) const { return at > o.at; }
  };

  void run() {
    std::mt19937_64 repeats(seed_);  // idempotent requests repeat their bytes
    std::array<std::uint8_t, 64> buffer{};
    for (;;) {
      int wait_ms = -1;
      if (!due_.empty()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(due_.top().at - Clock::now());
        wait_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
      }
      pollfd p{fd_.get(), POLLIN, 0};
      const int n = ::poll(&p, 1, wait_ms);
      if (n < 0 && errno != EINTR) return;
      send_due();
      if (n <= 0) continue;
      const ssize_t got = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0) {
        ++received_;
        plan(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(got)), repeats);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        return;  // the channel closed its end; all it wrote has been read
      }
    }
  }

  void plan(std::span<const std::uint8_t> request, std::mt19937_64& repeats) {
    const auto message = HidppMessage::from_report(request);
    if (!message) return;
    std::uint64_t h = seed_;
    for (auto b : request) h = splitmix(h ^ b);
    if (message->param(0) & kIdempotentFlag) h ^= repeats();
    std::mt19937_64 rng(h);

    std::vector<std::uint8_t> reply(request.begin(), request.end());
    if (message->param(0) & kIdempotentFlag) {
      const std::uint8_t index = message->param(0) & 0x7F;
      reply[5] = idempotent_value(index);
      reply[6] = kIdempotentMark;
    }

    const unsigned roll = std::uniform_int_distribution<unsigned>(0, 99)(rng);
    Answer answer = Answer::AtOnce;
    if (roll < 75) {
      answer = Answer::AtOnce;
    } else if (roll < 87) {
      answer = Answer::Late;
    } else if (roll < 90) {
      answer = Answer::Never;
    } else {
      // A report no request of ours can take: another software id, another
      // function or another device. Then the honest answer, or none.
      std::vector<std::uint8_t> foreign = reply;
      switch (roll % 3) {
        case 0: foreign[3] = static_cast<std::uint8_t>((foreign[3] & 0xF0) | 0x0E); break;
        case 1: foreign[3] = static_cast<std::uint8_t>(foreign[3] | 0x80); break;
        default: foreign[1] = 0x0C; break;
      }
      ++foreign_sent_;
      send(foreign);
      const unsigned then = std::uniform_int_distribution<unsigned>(0, 99)(rng);
      answer = then < 50 ? Answer::AtOnce : then < 85 ? Answer::Late : Answer::Never;
    }
    switch (answer) {
      case Answer::AtOnce: send(reply); break;
      case Answer::Late: {
        const auto delay = std::uniform_int_distribution<std::int64_t>(
            std::chrono::microseconds(kLateMin).count(), std::chrono::microseconds(kLateMax).count())(rng);
        due_.push(Due{Clock::now() + std::chrono::microseconds(delay), std::move(reply)});
        break;
      }
      case Answer::Never: break;
    }
  }

  void send_due() {
    const auto now = Clock::now();
    while (!due_.empty() && due_.top().at <= now) {
      ++late_sent_;
      send(due_.top().report);
      due_.pop();
    }
  }

  void send(const std::vector<std::uint8_t>& report) {
    // Fails once the channel has gone; nothing to do then.
    (void)::send(fd_.get(), report.data(), report.size(), MSG_NOSIGNAL);
  }

  emu::UniqueFd fd_;
  std::uint64_t seed_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> late_sent_{0};
  std::atomic<std::uint64_t> foreign_sent_{0};
  std::thread thread_;
};

// Counts what the soak needs; records nothing else.
class CountingObserver final : public ChannelObserver {
 public:
  void on_traffic(const TrafficEvent& event) override {
    if (event.kind == traffic_kind::Outgoing) ++outgoing;
    if (event.kind == traffic_kind::RequestOutcome) ++outcomes;
  }
  std::atomic<std::uint64_t> outgoing{0};
  std::atomic<std::uint64_t> outcomes{0};
};

struct Misdelivery {
  std::size_t task = 0;
  std::string request;
  std::string reply;
  std::optional<std::uint32_t> victim_tag;  // the request's own tag, if it had one
  std::optional<std::uint32_t> owner_tag;   // the tagged request the reply answers, if any
  Clock::time_point received{};
};

// What one task saw.
struct TaskLog {
  std::uint64_t requests = 0;
  std::uint64_t replies = 0;
  std::uint64_t timeouts = 0;
  std::uint64_t idempotent = 0;
  std::vector<std::string> errors;  // outcomes other than a reply or a timeout
  std::vector<Misdelivery> misdeliveries;
  std::unordered_map<std::uint32_t, Clock::time_point> started;  // tag -> request start
};

struct Shared {
  std::shared_ptr<HidppChannel> channel;
  std::uint64_t seed = 0;
  Clock::time_point end;
  std::atomic<std::uint32_t> next_tag{0};
  std::mutex mutex;
  std::condition_variable finished_cv;
  std::size_t finished = 0;
};

std::string hex(const HidppMessage& m) {
  std::string out;
  for (auto b : m.bytes()) out += fmt::format("{:02X} ", b);
  if (!out.empty()) out.pop_back();
  return out;
}

std::uint32_t tag_of(const HidppMessage& m) {
  return static_cast<std::uint32_t>(m.param(0)) << 16 | static_cast<std::uint32_t>(m.param(1)) << 8 | m.param(2);
}

asio::awaitable<void> soak_task(std::shared_ptr<Shared> shared, std::size_t task, std::shared_ptr<TaskLog> out) {
  std::mt19937_64 rng(splitmix(shared->seed ^ (task + 1) * 0x100000001B3ull));
  auto percent = [&] { return std::uniform_int_distribution<unsigned>(0, 99)(rng); };
  // The header of the last request if it timed out, unless that request was
  // itself such a retry.
  std::optional<RequestHeader> retry;
  while (Clock::now() < shared->end) {
    RequestHeader header;
    bool idempotent = false;
    const unsigned roll = percent();
    const bool retrying = retry && roll < 80;
    if (retrying) {
      header = *retry;  // at once again on the header that just timed out
      idempotent = header == kIdempotentHeader && percent() < 50;
    } else if (roll < 62) {
      header = own_header(task, static_cast<std::uint8_t>(percent() % 8));
    } else if (roll < 88) {
      header = shared_header(static_cast<std::uint8_t>(percent() % 8));
    } else {
      header = kIdempotentHeader;
      idempotent = percent() < 80;
    }

    std::uint32_t tag = 0;
    HidppMessage message;
    if (idempotent) {
      const auto index = static_cast<std::uint8_t>(percent() % kIdempotentIndexes);
      const std::array<std::uint8_t, 3> params{static_cast<std::uint8_t>(kIdempotentFlag | index), 0, 0};
      message = hidpp::pack(header, params);
    } else {
      tag = shared->next_tag.fetch_add(1);
      if (tag >= kTagLimit) break;
      const std::array<std::uint8_t, 3> t{static_cast<std::uint8_t>(tag >> 16), static_cast<std::uint8_t>(tag >> 8),
                                          static_cast<std::uint8_t>(tag)};
      if (percent() < 50) {
        message = hidpp::pack(header, t);
      } else {
        std::array<std::uint8_t, 16> params{};
        std::copy(t.begin(), t.end(), params.begin());
        for (std::size_t i = 3; i < params.size(); ++i) params[i] = static_cast<std::uint8_t>(task + i);
        message = hidpp::pack(header, params);
      }
    }

    const auto started = Clock::now();
    if (!idempotent) out->started.emplace(tag, started);
    ++out->requests;
    if (idempotent) ++out->idempotent;
    auto matcher = v20::matcher(header);
    auto result = co_await HidppChannel::request(shared->channel, message, std::move(matcher), idempotent);
    const auto ended = Clock::now();

    retry.reset();
    if (!result) {
      if (result.error().kind() == Error::Kind::Timeout) {
        ++out->timeouts;
        if (!retrying) retry = header;
      } else {
        out->errors.push_back(result.error().debug());
      }
      continue;
    }
    ++out->replies;
    const HidppMessage& reply = *result;
    bool answers = false;
    if (idempotent) {
      // Any reply to these bytes will do: an identical request's counts.
      answers = reply.param(0) == message.param(0) && reply.param(1) == idempotent_value(message.param(0) & 0x7F) &&
                reply.param(2) == kIdempotentMark;
    } else {
      answers = tag_of(reply) == tag;
    }
    if (!answers) {
      Misdelivery m;
      m.task = task;
      m.request = hex(message);
      m.reply = hex(reply);
      if (!idempotent) m.victim_tag = tag;
      if ((reply.param(0) & kIdempotentFlag) == 0) m.owner_tag = tag_of(reply);
      m.received = ended;
      out->misdeliveries.push_back(std::move(m));
    }
  }
}

TEST(RequestSoak, EveryReplyReachesTheRequestItAnswers) {
  const SoakConfig config = SoakConfig::from_env();
  SCOPED_TRACE(fmt::format("QUILLFEN_SOAK_SEED={} QUILLFEN_SOAK_SECONDS={}", config.seed,
                           static_cast<double>(config.length.count()) / 1000));

  auto [ours, theirs] = socket_pair();
  HostilePeer peer(std::move(theirs), config.seed);
  auto observer = std::make_shared<CountingObserver>();
  Timings timings;
  timings.reply_timeout = kReplyTimeout;
  timings.park_duration = kParkDuration;
  auto opened = open_channel(std::make_unique<SocketDevice>(std::move(ours)), observer, timings);
  ASSERT_TRUE(opened) << opened.error().debug();

  auto shared = std::make_shared<Shared>();
  shared->channel = std::move(*opened);
  shared->seed = config.seed;
  shared->end = Clock::now() + config.length;

  std::vector<std::shared_ptr<TaskLog>> logs;
  std::vector<std::string> escaped;  // exceptions out of a task
  asio::io_context io;
  for (std::size_t t = 0; t < kTasks; ++t) {
    logs.push_back(std::make_shared<TaskLog>());
    // Half the tasks on strands of their own, as the agent's runtime runs
    // them, half straight on the pool: a request may come from any executor.
    const asio::any_io_executor exec =
        t % 2 == 0 ? asio::any_io_executor(asio::make_strand(io)) : asio::any_io_executor(io.get_executor());
    asio::co_spawn(exec, soak_task(shared, t, logs.back()), [shared, &escaped](std::exception_ptr e) {
      std::lock_guard lock(shared->mutex);
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          escaped.push_back(ex.what());
        } catch (...) {
          escaped.push_back("unknown exception");
        }
      }
      ++shared->finished;
      shared->finished_cv.notify_all();
    });
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) threads.emplace_back([&io] { io.run(); });

  bool all_finished = false;
  {
    std::unique_lock lock(shared->mutex);
    // A task ends within one request after the end; anything longer is a hang.
    all_finished = shared->finished_cv.wait_for(lock, config.length + 30s, [&] { return shared->finished == kTasks; });
  }
  if (!all_finished) io.stop();
  for (auto& th : threads) th.join();
  ASSERT_TRUE(all_finished) << "tasks still running long after the soak ended";

  // The last reference: the writer and the reader stop, the node closes, and
  // the peer reads what is left and ends.
  shared->channel.reset();
  peer.join();

  TaskLog total;
  std::unordered_map<std::uint32_t, Clock::time_point> started;
  for (auto& l : logs) {
    total.requests += l->requests;
    total.replies += l->replies;
    total.timeouts += l->timeouts;
    total.idempotent += l->idempotent;
    total.errors.insert(total.errors.end(), l->errors.begin(), l->errors.end());
    total.misdeliveries.insert(total.misdeliveries.end(), l->misdeliveries.begin(), l->misdeliveries.end());
    started.merge(l->started);
  }
  EXPECT_TRUE(escaped.empty()) << escaped.front();
  EXPECT_TRUE(total.errors.empty()) << total.errors.size() << " requests ended otherwise, first: "
                                    << total.errors.front();

  // A reply that comes after its request's parked entry expired may go to
  // the next request with that header, and that request's own reply to the
  // one after: allowed, and unreachable here unless the machine stalls for
  // longer than the park window. Such a chain is told apart, not counted: its
  // first link got the reply only after the owner's window could have closed
  // (a request's window opens at the earliest a reply timeout after it
  // started). Every other misdelivery is a fault.
  std::unordered_map<std::uint32_t, const Misdelivery*> by_victim;
  for (const auto& m : total.misdeliveries)
    if (m.victim_tag) by_victim.emplace(*m.victim_tag, &m);
  auto past_window = [&](const Misdelivery& first) {
    const Misdelivery* m = &first;
    for (std::size_t depth = 0; m->owner_tag && depth < by_victim.size(); ++depth) {
      // The owner got somebody else's reply, so its own was free to go astray.
      auto astray = by_victim.find(*m->owner_tag);
      if (astray == by_victim.end()) break;
      m = astray->second;
    }
    if (!m->owner_tag) return false;
    auto owner = started.find(*m->owner_tag);
    return owner != started.end() && m->received >= owner->second + kReplyTimeout + kParkDuration;
  };
  std::size_t faults = 0;
  std::size_t late = 0;
  std::string shown;
  for (const auto& m : total.misdeliveries) {
    if (past_window(m)) {
      ++late;
      continue;
    }
    if (faults++ < 5) shown += fmt::format("\n  task {} asked {}\n         and got {}", m.task, m.request, m.reply);
  }
  std::printf("soak seed %llu: %llu requests (%llu idempotent), %llu replies, %llu timeouts, %zu misdelivered "
              "(%zu past the park window); peer: %llu received, %llu late and %llu foreign replies sent\n",
              static_cast<unsigned long long>(config.seed), static_cast<unsigned long long>(total.requests),
              static_cast<unsigned long long>(total.idempotent), static_cast<unsigned long long>(total.replies),
              static_cast<unsigned long long>(total.timeouts), faults + late, late,
              static_cast<unsigned long long>(peer.received()), static_cast<unsigned long long>(peer.late_sent()),
              static_cast<unsigned long long>(peer.foreign_sent()));
  EXPECT_EQ(faults, 0u) << "replies delivered to requests they do not answer (and " << late
                        << " past their park window):" << shown;

  EXPECT_EQ(observer->outgoing.load(), peer.received()) << "outgoing events against reports the peer received";
  EXPECT_EQ(observer->outcomes.load(), total.requests) << "outcome events against requests made";
}

}  // namespace
}  // namespace quillfen::hidpp::channel

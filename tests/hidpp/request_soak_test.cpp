// A seeded, time-bounded soak of one channel: many tasks on a multi-threaded
// context race requests with short reply timeouts against a hostile peer
// that answers at once, late (inside the park window), never, or with a
// foreign header. Every delivered reply must answer the request that got it,
// and every request's traffic comes in order: its report goes out, then its
// reply comes in, then it ends. A second run adds stray reports with the
// headers of live requests, which a request may take only once its own
// report is out.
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
#include <map>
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
// The parameters of a stray report: a tag no request carries.
constexpr std::array<std::uint8_t, 3> kStrayTag{0x7F, 0xFF, 0xFF};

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
  // `strays`: besides its answers, the peer sends reports nobody asked for,
  // with the headers that live requests use.
  HostilePeer(emu::UniqueFd fd, std::uint64_t seed, bool strays)
      : fd_(std::move(fd)), seed_(seed), strays_(strays), thread_([this] { run(); }) {}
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
  std::uint64_t strays_sent() const { return strays_sent_.load(); }

 private:
  enum class Answer : std::uint8_t { AtOnce, Late, Never };
  struct Due {
    Clock::time_point at;
    std::vector<std::uint8_t> report;
    bool operator>(const Due& o) const { return at > o.at; }
  };

  void run() {
    std::mt19937_64 repeats(seed_);  // idempotent requests repeat their bytes
    std::mt19937_64 strays(splitmix(seed_ ^ 0x57A7));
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
        if (strays_) send_strays(strays);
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

  // A burst of strays at once, while the requests queued behind the one just
  // read are registered but not yet written, and one more a little later.
  void send_strays(std::mt19937_64& rng) {
    const unsigned burst = std::uniform_int_distribution<unsigned>(1, 3)(rng);
    for (unsigned i = 0; i <= burst; ++i) {
      auto report = stray(rng);
      if (i == burst) {
        const auto delay = std::uniform_int_distribution<std::int64_t>(0, 2000)(rng);
        due_.push(Due{Clock::now() + std::chrono::microseconds(delay), std::move(report)});
      } else {
        ++strays_sent_;
        send(report);
      }
    }
  }

  // A short report with a live header: a task's own or a shared one.
  static std::vector<std::uint8_t> stray(std::mt19937_64& rng) {
    const unsigned pick = std::uniform_int_distribution<unsigned>(0, 99)(rng);
    const auto k = static_cast<std::uint8_t>(std::uniform_int_distribution<unsigned>(0, 7)(rng));
    const RequestHeader h =
        pick < 50 ? shared_header(k)
                  : own_header(std::uniform_int_distribution<std::size_t>(0, kTasks - 1)(rng), k);
    return {kShortReportId, h.device_index, h.feature_index, h.function_byte(), kStrayTag[0], kStrayTag[1],
            kStrayTag[2]};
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
  bool strays_;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> late_sent_{0};
  std::atomic<std::uint64_t> foreign_sent_{0};
  std::atomic<std::uint64_t> strays_sent_{0};
  std::thread thread_;
};

// Records, in one order, each request's outgoing report, its incoming reply
// and its outcome.
class OrderObserver final : public ChannelObserver {
 public:
  void on_traffic(const TrafficEvent& event) override {
    if (!event.request_id) return;  // strays and unanswered reports
    if (event.kind != traffic_kind::Outgoing && event.kind != traffic_kind::Incoming &&
        event.kind != traffic_kind::RequestOutcome)
      return;
    std::lock_guard lock(mutex_);
    events_.push_back({event.kind, event.outcome, *event.request_id});
  }

  std::uint64_t count(std::uint8_t kind) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::uint64_t>(
        std::count_if(events_.begin(), events_.end(), [&](const Recorded& e) { return e.kind == kind; }));
  }

  // What is out of order for requests 1 to `requests`, by kind of fault,
  // with the first few ids of each; empty when all is in order.
  std::string faults(std::uint64_t requests) const {
    struct Seen {
      std::vector<std::size_t> out, in, end;
      std::uint8_t outcome = 0;
    };
    std::vector<Seen> seen(requests + 1);
    std::vector<std::string> strays;  // ids the channel never gave out
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < events_.size(); ++i) {
        const auto& e = events_[i];
        if (e.request_id == 0 || e.request_id > requests) {
          strays.push_back(std::to_string(e.request_id));
          continue;
        }
        auto& s = seen[e.request_id];
        if (e.kind == traffic_kind::Outgoing) s.out.push_back(i);
        if (e.kind == traffic_kind::Incoming) s.in.push_back(i);
        if (e.kind == traffic_kind::RequestOutcome) {
          s.end.push_back(i);
          s.outcome = e.outcome;
        }
      }
    }
    std::map<std::string, std::vector<std::uint64_t>> by_fault;
    for (std::uint64_t id = 1; id <= requests; ++id) {
      const auto& s = seen[id];
      auto fault = [&](const char* what) { by_fault[what].push_back(id); };
      if (s.end.size() != 1) fault("not exactly one outcome");
      if (s.out.size() > 1) fault("more than one outgoing report");
      if (s.in.size() > 1) fault("more than one incoming reply");
      if (s.end.size() != 1 || s.out.size() > 1 || s.in.size() > 1) continue;
      if (s.outcome == traffic_outcome::Response && s.in.empty()) fault("a response without an incoming reply");
      if (s.in.empty()) continue;
      if (s.out.empty()) {
        fault("a reply to a report that never went out");
      } else if (s.in[0] < s.out[0]) {
        fault("incoming reply before its outgoing report");
      }
      if (s.end[0] < s.in[0]) fault("outcome before its incoming reply");
    }
    std::string text;
    if (!strays.empty()) text += fmt::format("\n  {} events for unknown request ids", strays.size());
    for (const auto& [what, ids] : by_fault) {
      text += fmt::format("\n  {}: {} requests, first ids", what, ids.size());
      for (std::size_t i = 0; i < ids.size() && i < 5; ++i) text += fmt::format(" {}", ids[i]);
    }
    return text;
  }

 private:
  struct Recorded {
    std::uint8_t kind;
    std::uint8_t outcome;
    std::uint64_t request_id;
  };
  mutable std::mutex mutex_;
  std::vector<Recorded> events_;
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

// What one soak left behind.
struct SoakResult {
  TaskLog total;
  std::unordered_map<std::uint32_t, Clock::time_point> started;  // tag -> request start
  std::vector<std::string> escaped;                               // exceptions out of a task
  std::uint64_t peer_received = 0;
  std::uint64_t strays_sent = 0;
  std::shared_ptr<OrderObserver> observer;
};

// Runs the soak to its end: every task finished, the channel released and
// the peer done reading. A fatal failure leaves `result` incomplete.
void run_soak(const SoakConfig& config, bool strays, SoakResult& result) {
  auto [ours, theirs] = socket_pair();
  HostilePeer peer(std::move(theirs), config.seed, strays);
  result.observer = std::make_shared<OrderObserver>();
  Timings timings;
  timings.reply_timeout = kReplyTimeout;
  timings.park_duration = kParkDuration;
  auto opened = open_channel(std::make_unique<SocketDevice>(std::move(ours)), result.observer, timings);
  ASSERT_TRUE(opened) << opened.error().debug();

  auto shared = std::make_shared<Shared>();
  shared->channel = std::move(*opened);
  shared->seed = config.seed;
  shared->end = Clock::now() + config.length;

  std::vector<std::shared_ptr<TaskLog>> logs;
  auto& escaped = result.escaped;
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

  for (auto& l : logs) {
    result.total.requests += l->requests;
    result.total.replies += l->replies;
    result.total.timeouts += l->timeouts;
    result.total.idempotent += l->idempotent;
    result.total.errors.insert(result.total.errors.end(), l->errors.begin(), l->errors.end());
    result.total.misdeliveries.insert(result.total.misdeliveries.end(), l->misdeliveries.begin(),
                                      l->misdeliveries.end());
    result.started.merge(l->started);
  }
  result.peer_received = peer.received();
  result.strays_sent = peer.strays_sent();
  std::printf("soak seed %llu%s: %llu requests (%llu idempotent), %llu replies, %llu timeouts, %zu misdelivered; "
              "peer: %llu received, %llu late, %llu foreign and %llu stray reports sent\n",
              static_cast<unsigned long long>(config.seed), strays ? " with strays" : "",
              static_cast<unsigned long long>(result.total.requests),
              static_cast<unsigned long long>(result.total.idempotent),
              static_cast<unsigned long long>(result.total.replies),
              static_cast<unsigned long long>(result.total.timeouts), result.total.misdeliveries.size(),
              static_cast<unsigned long long>(peer.received()), static_cast<unsigned long long>(peer.late_sent()),
              static_cast<unsigned long long>(peer.foreign_sent()), static_cast<unsigned long long>(peer.strays_sent()));
}

// What holds for every soak: no task failed, every request that went out
// reached the peer, and every request's traffic came in order.
void expect_orderly(const SoakResult& r) {
  EXPECT_TRUE(r.escaped.empty()) << r.escaped.front();
  EXPECT_TRUE(r.total.errors.empty()) << r.total.errors.size() << " requests ended otherwise, first: "
                                      << r.total.errors.front();
  EXPECT_EQ(r.observer->count(traffic_kind::Outgoing), r.peer_received)
      << "outgoing events against reports the peer received";
  EXPECT_EQ(r.observer->count(traffic_kind::RequestOutcome), r.total.requests)
      << "outcome events against requests made";
  const std::string faults = r.observer->faults(r.total.requests);
  EXPECT_TRUE(faults.empty()) << "requests whose traffic is out of order:" << faults;
}

TEST(RequestSoak, EveryReplyReachesTheRequestItAnswers) {
  const SoakConfig config = SoakConfig::from_env();
  SCOPED_TRACE(fmt::format("QUILLFEN_SOAK_SEED={} QUILLFEN_SOAK_SECONDS={}", config.seed,
                           static_cast<double>(config.length.count()) / 1000));
  SoakResult result;
  ASSERT_NO_FATAL_FAILURE(run_soak(config, false, result));
  expect_orderly(result);

  // A reply that comes after its request's parked entry expired may go to
  // the next request with that header, and that request's own reply to the
  // one after: allowed, and unreachable here unless the machine stalls for
  // longer than the park window. Such a chain is told apart, not counted: its
  // first link got the reply only after the owner's window could have closed
  // (a request's window opens at the earliest a reply timeout after it
  // started). Every other misdelivery is a fault.
  const auto& total = result.total;
  const auto& started = result.started;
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
  EXPECT_EQ(faults, 0u) << "replies delivered to requests they do not answer (and " << late
                        << " past their park window):" << shown;
}

// A stray with a live header is indistinguishable from the reply once the
// request's report is out, so taking it then is allowed (and a stray that a
// parked entry swallows can send a real late reply on to the next request);
// what must never happen is a request taking a report that came before its
// own went out.
TEST(RequestSoak, NoRequestTakesAReportThatCameBeforeItsOwnWentOut) {
  const SoakConfig config = SoakConfig::from_env();
  SCOPED_TRACE(fmt::format("QUILLFEN_SOAK_SEED={} QUILLFEN_SOAK_SECONDS={}", config.seed,
                           static_cast<double>(config.length.count()) / 1000));
  SoakResult result;
  ASSERT_NO_FATAL_FAILURE(run_soak(config, true, result));
  ASSERT_GT(result.strays_sent, 0u);
  expect_orderly(result);
}

}  // namespace
}  // namespace quillfen::hidpp::channel

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "agent/lifecycle/transition.hpp"
#include "kit/run_awaitable.hpp"

namespace {

using namespace quillfen;
namespace watchers = agent_core::watchers;
namespace transition = agent::lifecycle::transition;

// How a hand-made watcher answers its stop request.
enum class Answer { Acknowledges, EndedEarly, DropsCompletion };


// A watcher on `io`: it waits for its stop, then answers as told.
watchers::WatcherHandle make_watcher(asio::io_context& io, Answer answer) {
  auto [stop_tx, stop_rx] = rt::oneshot<std::monostate>();
  auto [done_tx, done_rx] = rt::oneshot<watchers::WatcherExit>();
  if (answer == Answer::EndedEarly) {
    done_tx.send(watchers::WatcherExit::EndedEarly);
  } else {
    asio::co_spawn(
        io,
        [](rt::OneshotReceiver<std::monostate> stop, rt::OneshotSender<watchers::WatcherExit> done,
           Answer a) -> asio::awaitable<void> {
          co_await stop.recv();
          if (a == Answer::Acknowledges) done.send(watchers::WatcherExit::StoppedOnRequest);
        }(std::move(stop_rx), std::move(done_tx), answer),
        asio::detached);
  }
  return watchers::WatcherHandle{std::move(stop_tx), std::move(done_rx)};
}

struct DrainCase {
  const char* name;
  std::array<Answer, 3> answers;  // gesture, host-switch, keyboard
  bool clean;
};

class Drain : public ::testing::TestWithParam<DrainCase> {};

// The drain runs as its own task; the run loop only reads its flag, so the
// same flag comes whether or not anybody waits while it runs.
TEST_P(Drain, IsCleanOnlyWhenAllThreeAcknowledge) {
  asio::io_context io;
  const auto& c = GetParam();
  watchers::WatcherHandles handles{make_watcher(io, c.answers[0]), make_watcher(io, c.answers[1]),
                                   make_watcher(io, c.answers[2])};
  auto flag = transition::spawn_drain(io.get_executor(), std::move(handles));
  EXPECT_EQ(kit::run_awaitable(io, flag.recv()), std::optional<bool>(c.clean));
}

INSTANTIATE_TEST_SUITE_P(
    Watchers, Drain,
    ::testing::Values(
        DrainCase{"AllAcknowledge", {Answer::Acknowledges, Answer::Acknowledges, Answer::Acknowledges}, true},
        DrainCase{"GestureEndedEarly", {Answer::EndedEarly, Answer::Acknowledges, Answer::Acknowledges}, false},
        DrainCase{"HostSwitchDropsItsCompletion",
                  {Answer::Acknowledges, Answer::DropsCompletion, Answer::Acknowledges},
                  false},
        DrainCase{"KeyboardDropsItsCompletion",
                  {Answer::Acknowledges, Answer::Acknowledges, Answer::DropsCompletion},
                  false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace

#include "agent/shutdown.hpp"

#include <chrono>
#include <cstdio>
#include <unistd.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "agent/autostart/linux.hpp"
#include "log/log.hpp"

namespace quillfen::agent::shutdown {

std::unique_ptr<asio::signal_set> signal_stream(const asio::any_io_executor& executor, int signal_number) {
  auto set = std::make_unique<asio::signal_set>(executor);
  std::error_code ec;
  set->add(signal_number, ec);
  if (ec) {
    QF_WARN("quillfen_agent::shutdown", "could not install signal handler",
            {{"error", ec.message()}, {"kind", static_cast<std::int64_t>(signal_number)}});
    return nullptr;
  }
  return set;
}

// A cancelled wait throws: a select that moves on must not see a signal.
asio::awaitable<void> next_signal(std::unique_ptr<asio::signal_set>& stream) {
  if (!stream) {
    asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return;
  }
  co_await stream->async_wait(asio::use_awaitable);
}

void release_and_exit(std::optional<hook::linux::HookHandle>& hook, startup::StartupRecord& record,
                      const char* reason) {
  QF_INFO("quillfen_agent::shutdown", "releasing the input hook and exiting", {{"reason", reason}});
  hook.reset();
  if (record.scroll_worker) record.scroll_worker->shutdown();
  if (record.button_worker) record.button_worker->shutdown();
  exit_process();
}

void exit_process() {
  // The unit and its marker are never left halfway.
  autostart::linux::settle();
  // Threads are not joined: a line another thread is writing would be on
  // stderr and missing from the log file.
  const auto quiet = log::quiesce(std::chrono::milliseconds(200));
  std::fflush(nullptr);
  _exit(0);
}

}  // namespace quillfen::agent::shutdown

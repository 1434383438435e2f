// SIGTERM and SIGINT as streams the run loop waits on, so a stop request
// ends the agent in order instead of at once.
#pragma once

#include <memory>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/signal_set.hpp>

#include "agent/startup/startup.hpp"
#include "hook/linux/hook.hpp"

namespace quillfen::agent::shutdown {

// The runtime's listener for one signal; none (after a WARN) when it cannot
// be registered, in which case the signal keeps its default effect.
std::unique_ptr<asio::signal_set> signal_stream(const asio::any_io_executor& executor, int signal_number);

// Completes at the stream's next delivery (or when it can deliver nothing
// more); never for an absent stream.
asio::awaitable<void> next_signal(std::unique_ptr<asio::signal_set>& stream);

// Releases the input hook (its threads give their mice back), stops the two
// input workers and exits with status 0; everything else ends with the
// process.
[[noreturn]] void release_and_exit(std::optional<hook::linux::HookHandle>& hook, startup::StartupRecord& record,
                                   const char* reason);

// Every exit of the agent: flushed output, status 0, no static destructors
// racing the threads still running.
[[noreturn]] void exit_process();

}  // namespace quillfen::agent::shutdown

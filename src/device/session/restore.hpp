// The restore a session runs after it failed: forced, since the session
// gives the device up whichever channel serves it.
#pragma once

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>

#include "device/session/capture_restore.hpp"

namespace quillfen::device::session::restore {

template <class E>
struct RestoredAfter {
  E error;
  std::optional<capture_restore::PendingRestore> pending;  // what is still owed
};

template <class E>
asio::awaitable<RestoredAfter<E>> restore_after_session(std::optional<capture_restore::PendingRestore> job, E error,
                                                        const inventory::channel_cache::ChannelCache& cache) {
  if (!job) co_return RestoredAfter<E>{std::move(error), std::nullopt};
  job->force = true;
  auto owed = co_await capture_restore::restore_controls(std::move(*job), cache);
  co_return RestoredAfter<E>{std::move(error), std::move(owed)};
}

}  // namespace quillfen::device::session::restore

// Readiness waits on a raw descriptor, on the calling coroutine's executor.
#pragma once

#include <system_error>

#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quillfen::async_hid::detail {

// Waits until `fd` is ready for `what`. The descriptor is registered with the
// reactor for the wait only and handed back (never closed) afterwards, so it
// is not tied to the lifetime of any one io_context. Cancellable through the
// awaiting coroutine's cancellation slot. Two waits at once need two
// descriptors (dups), as a reactor takes one registration per descriptor.
inline asio::awaitable<std::error_code> wait_ready(int fd,
                                                   asio::posix::descriptor_base::wait_type what) {
  auto executor = co_await asio::this_coro::executor;
  asio::posix::stream_descriptor sd(executor);
  std::error_code ec;
  sd.assign(fd, ec);
  if (ec) co_return ec;
  struct Release {
    asio::posix::stream_descriptor& sd;
    ~Release() {
      if (sd.is_open()) (void)sd.release();
    }
  } release{sd};
  std::error_code wait_ec;
  co_await sd.async_wait(what, asio::redirect_error(asio::use_awaitable, wait_ec));
  co_return wait_ec;
}

}  // namespace quillfen::async_hid::detail

#include "rt/runtime.hpp"

#include <asio/detached.hpp>
#include <fmt/format.h>

namespace quillfen::rt {

std::expected<std::unique_ptr<Runtime>, std::error_code> Runtime::start(std::size_t threads, std::string name) {
  std::unique_ptr<Runtime> rt(new Runtime());
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    std::string worker = fmt::format("{}-{}", name, i);
    auto t = spawn_thread(worker, [ctx = &rt->ctx_, worker] {
      // A handler that throws must not take the worker down with it.
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {
          report_thread_panic(worker, std::current_exception());
        }
      }
    });
    if (!t) return std::unexpected(t.error());  // the destructor stops the others
    rt->workers_.push_back(std::move(*t));
  }
  return rt;
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(asio::awaitable<void> task) {
  asio::co_spawn(make_executor(), std::move(task), [](std::exception_ptr e) {
    if (e) report_thread_panic(this_thread_name(), e);
  });
}

void Runtime::shutdown() noexcept {
  work_.reset();
  ctx_.stop();
  workers_.clear();  // joins (a worker calling this detaches itself instead)
}

}  // namespace quillfen::rt

/*
 * Sets up the process-wide log with a standard error sink and, when the state directory can be
 * used, a rolling file. A failure on the file side never stops the set-up; it is remembered and
 * logged once the sinks are in place. A terminate handler reports the exception in flight to the
 * same log, then chains to the handler it replaced.
 */
#include "agent/logging.hpp"

#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>

#include <fmt/format.h>

#include "core/paths.hpp"
#include "log/exception.hpp"
#include "log/log.hpp"
#include "log/rolling_file.hpp"
#include "log/stderr_sink.hpp"

namespace quillfen::agent::logging {

namespace {

constexpr const char* kTarget = "quillfen_agent::logging";

// Atomic because std::terminate can be called on any thread.
std::atomic<std::terminate_handler> g_previous{nullptr};

std::string describe_current_exception() {
  auto current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  if (auto what = log::exception_what(current)) return std::move(*what);
  // Not a std::exception: its type is all there is to say.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown exception";
  int status = 0;
  // The demangled name is allocated with malloc, hence std::free as the deleter. For `throw 1` the
  // raw name "i" becomes "int", giving "exception of type int"; if demangling fails, the raw name
  // is used.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   &std::free);
  return fmt::format("exception of type {}", status == 0 && name ? name.get() : type->name());
}

[[noreturn]] void on_terminate() noexcept {
  // An exception leaving this noexcept function would call std::terminate again from inside its
  // own handler, so a failed report is swallowed.
  try {
    log::report_panic(describe_current_exception());
  } catch (...) {
  }
  if (auto previous = g_previous.load()) previous();
  // Reached when there is no previous handler or when it returns; a terminate handler must not
  // return.
  std::abort();
}

}  // namespace

void init_with_state_dir(std::optional<std::string> dir, std::optional<std::string> unavailable_error) {
  auto filter = log::Filter::from_env(std::getenv("QUILLFEN_LOG"));
  std::vector<std::shared_ptr<log::Sink>> sinks;
  sinks.push_back(std::make_shared<log::StderrSink>(log::ansi_from_env(std::getenv("NO_COLOR"))));

  // Held back until after the install, because a warning logged earlier would miss the sinks being
  // set up here.
  std::optional<std::string> error;
  if (!dir) {
    error = unavailable_error.value_or(kHomeNotFound);
  } else if (auto made = log::create_private_dirs(*dir); !made) {
    error = made.error();
  } else {
    log::RollingFileOptions options;
    options.directory = *dir;
    if (auto file = log::RollingFile::open(std::move(options))) {
      sinks.push_back(std::move(*file));
    } else {
      error = file.error();
    }
  }

  log::install(std::move(filter), std::move(sinks));
  if (error) {
    QF_WARN(kTarget, "agent log file unavailable — logging to stderr only", {{"error", *error}});
  }
}

void init() {
  // The core rule: XDG_STATE_HOME or ~/.local/state, under the profile's
  // directory name.
  auto dir = core::paths::state_dir();
  if (!dir) {
    init_with_state_dir(std::nullopt, std::string(kHomeNotFound));
    return;
  }
  init_with_state_dir(dir->native());
}

void install_panic_hook() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  // A second install must not make the hook call itself.
  if (previous != on_terminate) g_previous.store(previous);
}

}  // namespace quillfen::agent::logging

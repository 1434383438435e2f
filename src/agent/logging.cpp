#include "agent/logging.hpp"

#include <atomic>
#include <cstdlib>
#include <cxxabi.h>
#include <exception>
#include <memory>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "log/log.hpp"
#include "log/rolling_file.hpp"
#include "log/stderr_sink.hpp"

namespace quillfen::agent::logging {

namespace {

constexpr const char* kTarget = "quillfen_agent::logging";

std::optional<std::string> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return std::nullopt;
}

// The state directory: XDG_STATE_HOME when non-empty and absolute, else
// ~/.local/state, then "quillfen". Without a home directory there is none.
std::optional<std::string> state_dir() {
  auto home = home_dir();
  if (!home) return std::nullopt;
  const char* xdg = std::getenv("XDG_STATE_HOME");
  std::string base = (xdg != nullptr && xdg[0] == '/') ? std::string(xdg) : *home + "/.local/state";
  if (base.back() != '/') base.push_back('/');
  return base + "quillfen";
}

std::atomic<std::terminate_handler> g_previous{nullptr};

std::string describe_current_exception() {
  auto current = std::current_exception();
  if (!current) return "terminate called without an active exception";
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "unknown exception";
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
    return fmt::format("exception of type {}", status == 0 && name ? name.get() : type->name());
  }
}

[[noreturn]] void on_terminate() noexcept {
  try {
    log::report_panic(describe_current_exception());
  } catch (...) {
  }
  if (auto previous = g_previous.load()) previous();
  std::abort();
}

}  // namespace

void init_with_state_dir(std::optional<std::string> dir, std::optional<std::string> unavailable_error) {
  auto filter = log::Filter::from_env(std::getenv("QUILLFEN_LOG"));
  std::vector<std::shared_ptr<log::Sink>> sinks;
  sinks.push_back(std::make_shared<log::StderrSink>(log::ansi_from_env(std::getenv("NO_COLOR"))));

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
  auto dir = state_dir();
  init_with_state_dir(dir, dir ? std::nullopt : std::optional<std::string>(kHomeNotFound));
}

void install_panic_hook() {
  std::terminate_handler previous = std::set_terminate(on_terminate);
  // A second install must not make the hook call itself.
  if (previous != on_terminate) g_previous.store(previous);
}

}  // namespace quillfen::agent::logging

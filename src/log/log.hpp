// The logging facade: every component reports through structured events
// (level, target, message, named fields). Nothing is formatted unless the
// event's level passes the installed filter: use the QF_* macros, which test
// the filter before evaluating their arguments.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace quillfen::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view to_string(Level level) noexcept;

using Value = std::variant<bool, std::int64_t, std::uint64_t, double, std::string>;

// A named field. Names are snake_case.
struct Field {
  std::string name;
  Value value;

  template <class T>
  Field(std::string_view n, T&& v) : name(n), value(convert(std::forward<T>(v))) {}

 private:
  template <class T>
  static Value convert(T&& v) {
    using D = std::remove_cvref_t<T>;
    if constexpr (std::same_as<D, bool>) {
      return Value{v};
    } else if constexpr (std::is_enum_v<D>) {
      return Value{static_cast<std::int64_t>(v)};
    } else if constexpr (std::signed_integral<D>) {
      return Value{static_cast<std::int64_t>(v)};
    } else if constexpr (std::unsigned_integral<D>) {
      return Value{static_cast<std::uint64_t>(v)};
    } else if constexpr (std::floating_point<D>) {
      return Value{static_cast<double>(v)};
    } else {
      return Value{std::string(std::string_view(v))};
    }
  }
};

struct Event {
  Level level;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  std::chrono::system_clock::time_point time;

  // The field's value, or none when the event has no such field.
  const Value* field(std::string_view name) const noexcept;
};

// The value as a log line shows it (strings unquoted).
std::string to_text(const Value& value);

// One output of events. Called from any thread; implementations serialise
// themselves.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Event& event) = 0;
};

// Directives selecting events by target prefix and level. The directive with
// the longest matching target decides; an event passes when its level is at
// or above that directive's level.
class Filter {
 public:
  struct Directive {
    std::string target;          // empty: every target
    std::optional<Level> level;  // none: "off"
  };

  Filter() = default;  // no directive: nothing passes
  explicit Filter(std::vector<Directive> directives);

  // The filter chosen from a QUILLFEN_LOG value: unset (or not UTF-8) gives
  // "info", the empty string gives no directive, a list with any directive
  // that does not parse gives "info".
  static Filter from_env(const char* value);
  // Parses a comma-separated directive list; none when any piece fails.
  static std::optional<Filter> parse(std::string_view spec);

  bool allows(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive allows (none: nothing passes).
  std::optional<Level> max_level() const noexcept { return max_; }
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;
  std::optional<Level> max_;
};

// Installs the process-wide filter and outputs. May be called again (tests
// do); events in flight finish on the previous set.
void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks);

bool enabled(Level level, std::string_view target) noexcept;

void emit(Level level, std::string_view target, std::string message,
          std::initializer_list<Field> fields = {});

// For a process about to end without joining its threads: waits, up to
// `limit`, for the lines being written to reach every output, so that none
// is left on one output and lost from another. Later lines wait until the
// returned hold is dropped; the process ends meanwhile.
class QuietHold {
 public:
  QuietHold(QuietHold&&) noexcept;
  QuietHold& operator=(QuietHold&&) = delete;
  ~QuietHold();
  bool whole() const noexcept { return held_; }  // false: the limit passed first

 private:
  friend QuietHold quiesce(std::chrono::milliseconds limit) noexcept;
  explicit QuietHold(bool held) noexcept : held_(held) {}
  bool held_;
};
[[nodiscard]] QuietHold quiesce(std::chrono::milliseconds limit) noexcept;

// A fatal internal error: ERROR `quillfen_agent::logging` "agent panicked: {}".
// Thread bodies call it from their catch-all before the thread ends.
void report_panic(std::string_view description) noexcept;

}  // namespace quillfen::log

#define QF_LOG(lvl, target, ...)                                 \
  do {                                                           \
    if (::quillfen::log::enabled((lvl), (target))) {             \
      ::quillfen::log::emit((lvl), (target), __VA_ARGS__);       \
    }                                                            \
  } while (0)

#define QF_ERROR(target, ...) QF_LOG(::quillfen::log::Level::Error, target, __VA_ARGS__)
#define QF_WARN(target, ...) QF_LOG(::quillfen::log::Level::Warn, target, __VA_ARGS__)
#define QF_INFO(target, ...) QF_LOG(::quillfen::log::Level::Info, target, __VA_ARGS__)
#define QF_DEBUG(target, ...) QF_LOG(::quillfen::log::Level::Debug, target, __VA_ARGS__)
#define QF_TRACE(target, ...) QF_LOG(::quillfen::log::Level::Trace, target, __VA_ARGS__)

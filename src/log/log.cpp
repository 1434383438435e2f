/*
 * Decides which events pass and hands them to the installed outputs. Directives become a Filter,
 * which is installed with its sinks as one immutable Subscriber behind an atomic pointer. The
 * logging macros first ask `enabled`, which tests an atomic level bound and then the filter;
 * `emit` builds the event and passes it to the sinks in turn. It holds a shared lock throughout,
 * so that `quiesce`, taking the same lock exclusively, can wait for lines under way and hold back
 * later ones.
 */
#include "log/log.hpp"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "log/subscriber.hpp"

namespace quillfen::log {

std::string_view to_string(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

// The first field wins when a name occurs twice. The pointer is valid only while the event's
// fields stay unchanged.
const Value* Event::field(std::string_view name) const noexcept {
  for (const auto& f : fields) {
    if (f.name == name) return &f.value;
  }
  return nullptr;
}

std::string to_text(const Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else {
          return fmt::format("{}", v);
        }
      },
      value);
}

// --- filter -----------------------------------------------------------------

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  for (const auto& d : directives_) {
    // A higher number is more verbose. An \"off\" directive has no level and never raises the
    // bound, so a list of nothing but \"off\" leaves it unset.
    if (d.level && (!max_ || *d.level > *max_)) max_ = d.level;
  }
}

namespace {

// 0: not a level name; 1: "off"; otherwise the level + 1.
int parse_level_code(std::string_view s) {
  // Level names are case-insensitive, as users write them either way.
  auto eq = [&](std::string_view name) {
    if (s.size() != name.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      char c = s[i];
      // Lowers ASCII letters only, independent of the locale; `name` must therefore be given in
      // lower case.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) return false;
    }
    return true;
  };
  if (eq("off")) return 1;
  static constexpr std::string_view names[] = {"error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 5; ++i) {
    // \"error\" at index 0 gives 2, which `parse_level` turns back into level 1, Error.
    if (eq(names[i])) return i + 2;
  }
  return 0;
}

// `out` may be empty on success, meaning \"off\"; the return value alone tells whether the text
// was a level.
bool parse_level(std::string_view s, std::optional<Level>& out) {
  int code = parse_level_code(s);
  if (code == 0) return false;
  out = code == 1 ? std::nullopt : std::optional<Level>(static_cast<Level>(code - 1));
  return true;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t n;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0xC0 and 0xC1 are left out as they could only start overlong forms.
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      // E0 80 80 would spell U+0000 in three bytes; a second byte from 0xA0 starts at U+0800, the
      // first code point that needs three.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Must come before the reads below, as a sequence may be cut off by the end of the text.
    if (i + n > s.size()) return false;
    auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return false;
    for (std::size_t k = 2; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view spec) {
  std::vector<Directive> out;
  std::size_t pos = 0;
  while (pos <= spec.size()) {
    auto comma = spec.find(',', pos);
    auto piece = spec.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    // One past the end stops the loop. After a trailing comma `pos` equals the size, so one more
    // round sees an empty piece and skips it.
    pos = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    std::optional<Level> lvl;
    if (eq == std::string_view::npos) {
      // Levels are tried before targets, so a bare \"debug\" sets the level for every target,
      // while a bare \"net\" lets that prefix through down to Trace.
      if (parse_level(piece, lvl)) {
        out.push_back({std::string{}, lvl});
      } else if (valid_target(piece)) {
        out.push_back({std::string(piece), Level::Trace});
      } else {
        return std::nullopt;
      }
      continue;
    }
    auto target = piece.substr(0, eq);
    // A level is required after the sign: \"net=\" fails the whole list, and so does \"=info\".
    if (!parse_level(piece.substr(eq + 1), lvl) || !valid_target(target)) return std::nullopt;
    out.push_back({std::string(target), lvl});
  }
  return Filter(std::move(out));
}

Filter Filter::from_env(const char* value) {
  Filter info({Directive{std::string{}, Level::Info}});
  if (value == nullptr) return info;
  std::string_view v(value);
  if (!valid_utf8(v)) return info;
  if (v.empty()) return Filter{};
  if (auto f = parse(v)) return std::move(*f);
  return info;
}

bool Filter::allows(Level level, std::string_view target) const noexcept {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // A plain prefix test that ignores word boundaries: \"net\" also matches \"network\". An empty
    // directive target matches everything but loses to any longer match.
    if (target.substr(0, d.target.size()) != d.target) continue;
    // A later directive of the same length overrides an earlier one.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  if (best == nullptr || !best->level) return false;
  // With \"info,net=warn\", an Info event (3) from \"net\" is refused because the longer directive
  // allows only up to Warn (2).
  return level <= *best->level;
}

// --- dispatch ---------------------------------------------------------------

namespace {

// Until something is installed, Info events pass the filter but there is no sink for them to
// reach.
std::atomic<std::shared_ptr<const Subscriber>>& current_slot() {
  // Leaked on purpose: threads may still log while statics are destroyed.
  static auto* slot = new std::atomic<std::shared_ptr<const Subscriber>>(
      std::make_shared<const Subscriber>(Subscriber{Filter::from_env(nullptr), {}}));
  return *slot;
}

// Starts at Info to agree with the initial subscriber's filter. 0 lies below every Level, so
// storing it turns all events away.
std::atomic<std::uint8_t> g_max_level{static_cast<std::uint8_t>(Level::Info)};

// Shared by every line while it is written; `quiesce` takes it whole.
// Leaked for the same reason as the slot.
std::shared_timed_mutex& writing() {
  static auto* m = new std::shared_timed_mutex;
  return *m;
}

}  // namespace

std::shared_ptr<const Subscriber> current_subscriber() { return current_slot().load(); }

// Returns the former subscriber, which a capture keeps to restore later. `next` must not be null,
// as its filter is read here.
std::shared_ptr<const Subscriber> replace_subscriber(std::shared_ptr<const Subscriber> next) {
  // Two replacements racing must not leave one's level bound with the
  // other's filter installed.
  static std::mutex replacing;
  std::lock_guard lock(replacing);
  auto max = next->filter.max_level();
  g_max_level.store(max ? static_cast<std::uint8_t>(*max) : 0, std::memory_order_relaxed);
  return current_slot().exchange(std::move(next));
}

void install(Filter filter, std::vector<std::shared_ptr<Sink>> sinks) {
  replace_subscriber(std::make_shared<const Subscriber>(Subscriber{std::move(filter), std::move(sinks)}));
}

bool enabled(Level level, std::string_view target) noexcept {
  // Turns away most unwanted events without touching the shared pointer. It is only a bound: an
  // event that gets past it is still judged by the filter.
  if (static_cast<std::uint8_t>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  return current_slot().load()->filter.allows(level, target);
}

// Does not test the filter itself, so a direct call reaches the sinks at any level.
void emit(Level level, std::string_view target, std::string message,
          std::initializer_list<Field> fields) {
  std::shared_lock line(writing());
  // One reference for the whole event: a replacement meanwhile neither frees these sinks nor
  // splits the event between two sets.
  auto sub = current_slot().load();
  Event event{level, std::string(target), std::move(message), std::vector<Field>(fields),
              std::chrono::system_clock::now()};
  for (const auto& sink : sub->sinks) {
    try {
      sink->write(event);
    } catch (...) {
      // An output that fails must not take the emitting thread with it.
    }
  }
}

// The source gives up its claim, so the lock is released once. The hold must be dropped on the
// thread that took it, as the mutex requires.
QuietHold::QuietHold(QuietHold&& o) noexcept : held_(std::exchange(o.held_, false)) {}

QuietHold::~QuietHold() {
  if (held_) writing().unlock();
}

QuietHold quiesce(std::chrono::milliseconds limit) noexcept {
  try {
    // Waits for the shared holders in `emit` to finish. On a timeout the hold is returned unheld
    // and its destructor unlocks nothing.
    return QuietHold(writing().try_lock_for(limit));
  } catch (...) {
    return QuietHold(false);
  }
}

void report_panic(std::string_view description) noexcept {
  // Building the text may throw, which would end the process in a noexcept function; the report is
  // dropped instead.
  try {
    QF_ERROR("quillfen_agent::logging", fmt::format("agent panicked: {}", description));
  } catch (...) {
  }
}

}  // namespace quillfen::log

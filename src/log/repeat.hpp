// Events that a timer brings back while nothing has changed (a scan every
// 30 s meeting the same receiver quirk, a retry meeting the same error): the
// user is told once per state, and the repeats go to DEBUG.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace quillfen::log {

class RepeatGate {
 public:
  // `first` the first time `subject` (a receiver, a node, a device) shows
  // `state`, DEBUG each later time it shows that state again.
  Level level(std::string_view subject, std::string_view state, Level first);
  // The subject's states are new again (its fault went away).
  void forget(std::string_view subject);

 private:
  std::mutex mutex_;
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> seen_;
};

// `first` when there is no gate.
inline Level repeat_level(RepeatGate* gate, std::string_view subject, std::string_view state, Level first) {
  return gate ? gate->level(subject, state, first) : first;
}

}  // namespace quillfen::log

// The identity of an application in front or under the pointer. Shared by
// the foreground observer, the pointer queries and the watchers above.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

namespace quillfen::hook {

struct ForegroundApp {
  std::string id;
  std::string display_name;

  // Both texts from one identifier: what every Linux source reports.
  static ForegroundApp from_id(std::string id);

  friend bool operator==(const ForegroundApp&, const ForegroundApp&) = default;
};

// `ForegroundApp { id: "..", display_name: ".." }`.
std::string debug(const ForegroundApp& app);
// `Some(ForegroundApp { .. })` or `None`.
std::string debug(const std::optional<ForegroundApp>& app);

}  // namespace quillfen::hook

// A capture's events as text, one per line with their fields, for a failed
// assertion to show what the component said.
#pragma once

#include <string>

#include "log/capture.hpp"

namespace quillfen::kit {

inline std::string events_text(const log::ScopedCapture& capture) {
  std::string out;
  for (const auto& e : capture.events()) {
    out += "\n" + e.target + ": " + e.message;
    for (const auto& f : e.fields) out += " " + std::string(f.name) + "=" + log::to_text(f.value);
  }
  return out;
}

}  // namespace quillfen::kit

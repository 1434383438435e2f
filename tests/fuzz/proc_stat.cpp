// The /proc stat readers: a /proc/<pid>/stat line and the btime line of
// /proc/stat. What either accepts reads back the same from the canonical
// text, and a line of /proc/stat before the btime line changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/process/table.hpp"

namespace process = quillfen::agent::process;

namespace {

// A stat line as the kernel writes it: pid, the name in parentheses, the
// state and fields 4 to 21, then the start time as field 22.
std::string stat_line(const process::StatFields& fields) {
  std::string line = "4242 (" + fields.name + ") S";
  for (int field = 4; field <= 21; ++field) line += " 0";
  return line + " " + std::to_string(fields.start_ticks) + " 0 0\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (const auto fields = process::parse_stat(text)) {
    // The name is what the outermost parentheses hold.
    const auto open = text.find('(');
    if (open == std::string_view::npos || text.substr(open + 1, fields->name.size()) != fields->name) std::abort();
    const auto again = process::parse_stat(stat_line(*fields));
    if (!again || again->name != fields->name || again->start_ticks != fields->start_ticks) std::abort();
  }

  const auto btime = process::parse_btime(text);
  if (btime) {
    const auto again = process::parse_btime("btime " + std::to_string(*btime) + "\n");
    if (again != btime) std::abort();
  }
  if (process::parse_btime("intr 0 1 2\n" + std::string(text)) != btime) std::abort();
  return 0;
}

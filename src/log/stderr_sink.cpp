#include "log/stderr_sink.hpp"

#include "log/format.hpp"

namespace quillfen::log {

void StderrSink::write(const Event& event) {
  // A failed write to standard error has nowhere to be reported.
  (void)write_all(fd_, format_line(event, ansi_));
}

bool ansi_from_env(const char* no_color) noexcept {
  return no_color == nullptr || no_color[0] == '\0';
}

}  // namespace quillfen::log

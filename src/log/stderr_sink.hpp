// The standard-error output: one formatted line per event, written whole.
#pragma once

#include <unistd.h>

#include "log/log.hpp"

namespace quillfen::log {

class StderrSink final : public Sink {
 public:
  explicit StderrSink(bool ansi, int fd = STDERR_FILENO) : ansi_(ansi), fd_(fd) {}
  void write(const Event& event) override;
  bool ansi() const noexcept { return ansi_; }

 private:
  bool ansi_;
  int fd_;
};

// Colours are on unless NO_COLOR holds a non-empty value.
bool ansi_from_env(const char* no_color) noexcept;

}  // namespace quillfen::log

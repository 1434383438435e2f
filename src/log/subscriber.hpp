// The installed filter and outputs, swapped atomically as a whole.
#pragma once

#include <memory>
#include <vector>

#include "log/log.hpp"

namespace quillfen::log {

struct Subscriber {
  Filter filter;
  std::vector<std::shared_ptr<Sink>> sinks;
};

std::shared_ptr<const Subscriber> current_subscriber();
// Installs `next` and returns the subscriber it replaced.
std::shared_ptr<const Subscriber> replace_subscriber(std::shared_ptr<const Subscriber> next);

}  // namespace quillfen::log

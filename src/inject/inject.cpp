#include "inject/inject.hpp"

#include "inject/linux/execute.hpp"
#include "log/log.hpp"

namespace quillfen::inject {

void execute(const core::binding::Action& action) {
  if (const auto* target = action.target()) {
    // The path is trimmed and never empty: the core checked it on reading.
    if (auto opened = open_target(target->path()); !opened) {
      QF_WARN(log_target, "could not open configured application, folder, or URL",
              {{"error", opened.error().to_string()}, {"path", target->path()}});
    }
    return;
  }
  linux::execute(action);
}

}  // namespace quillfen::inject

/*
 * Sends each request one of two ways: an action with a target is opened and finished here, and the
 * rest passes to the Linux function of the same name.
 */
#include "inject/inject.hpp"

#include <utility>

#include "inject/linux/execute.hpp"
#include "inject/linux/held.hpp"
#include "inject/linux/scroll.hpp"
#include "log/log.hpp"

namespace quillfen::inject {

void execute(const core::binding::Action& action) {
  if (const auto* target = action.target()) {
    // The path is trimmed and never empty: the core checked it on reading.
    if (auto opened = open_target(target->path()); !opened) {
      // Logging is the only trace of a failed open, since execute returns nothing.
      QF_WARN(log_target, "could not open configured application, folder, or URL",
              {{"error", opened.error().to_string()}, {"path", target->path()}});
    }
    // Keeps an opened target from reaching the Linux executor as well.
    return;
  }
  linux::execute(action);
}

void emit_scroll(core::ScrollDelta delta) { linux::emit_scroll(delta); }

void update_held_shortcut(std::optional<core::binding::KeyChord> previous,
                          std::optional<core::binding::KeyChord> next) {
  linux::update_held_shortcut(std::move(previous), std::move(next));
}

}  // namespace quillfen::inject

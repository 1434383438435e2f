// Actions that take time run on threads of their own: shell commands,
// workflows and scripts. Text typing and scripts have no Linux form and only
// log.
#pragma once

#include <span>
#include <string_view>

#include "core/binding/action.hpp"

namespace quillfen::inject::linux {

// Copies the payload and runs it on a new detached thread; returns once the
// thread has started.
void spawn_launch(const core::binding::injected::Script& script);
void spawn_launch(const core::binding::injected::ShellCommand& command);
void spawn_launch(const core::binding::injected::WorkflowSteps& workflow);

// Runs `/bin/sh -c command` to its end. Its standard streams are the null
// device, and only the shell itself is waited for: a background child that
// outlives it keeps nobody waiting.
void run_shell_command(const std::string& command);

// Runs the steps in order, each to its end.
void run_workflow(std::span<const core::binding::WorkflowStep> steps);

// No Linux form: each logs a warning and does nothing else.
void type_text(std::string_view text);
void run_apple_script();

}  // namespace quillfen::inject::linux

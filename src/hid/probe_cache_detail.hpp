// The steps of a probe cache save, for the test that ends a saving process
// after each of them.
#pragma once

#include <functional>

#include "core/files.hpp"

namespace quillfen::hid::probe_cache {

using SaveStep = core::files::ReplaceStep;

namespace detail {
// Called after each step of every save in this process.
void set_save_step_hook_for_test(std::function<void(SaveStep)> hook);
}  // namespace detail

}  // namespace quillfen::hid::probe_cache

// Replacing the running image with an updated executable. Every descriptor
// the agent opens is close-on-exec, so the new image takes the lock and the
// socket as at any start.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace quillfen::agent::self_replace {

// The argument vector: `program` followed by the process's own arguments
// after its program name, unchanged.
std::vector<std::string> replacement_argv(const std::filesystem::path& program, std::span<const std::string> own_args);

// Notes the descriptors the process was started with (call it first thing,
// before any thread exists): a replacement hands exactly those on.
void remember_inherited_descriptors();

// Empties the signal mask (a blocked mask survives exec) and executes
// `program` with the inherited environment. Every descriptor opened since
// the start is marked close-on-exec first: a library's transient pipe from
// another thread must not outlive the image. Returns only on failure.
std::error_code exec_replacement(const std::filesystem::path& program, std::span<const std::string> own_args);

}  // namespace quillfen::agent::self_replace

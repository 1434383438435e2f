// Whole small text files the agent reads (units, claims).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/io_error.hpp"

namespace quillfen::agent::text_file {

// The whole file as UTF-8 text; an error for a missing or unreadable file
// and for one that is not valid UTF-8.
std::expected<std::string, core::IoError> read_utf8(const std::filesystem::path& path);

}  // namespace quillfen::agent::text_file

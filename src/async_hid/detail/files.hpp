// Whole-file reads without logging: callers decide whether a failure is an
// error worth converting.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>
#include <cstdint>

#include "async_hid/error.hpp"

namespace quillfen::async_hid::detail {

// The file's bytes.
std::expected<std::vector<std::uint8_t>, IoError> read_bytes(const std::filesystem::path& path);
// The file as UTF-8 text; invalid UTF-8 is an error.
std::expected<std::string, IoError> read_whole(const std::filesystem::path& path);

}  // namespace quillfen::async_hid::detail

// The checkout the tests were built from, for fixture files.
#pragma once

#include <filesystem>

namespace quillfen::kit {

std::filesystem::path source_dir();

}  // namespace quillfen::kit

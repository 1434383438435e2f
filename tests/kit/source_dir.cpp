#include "kit/source_dir.hpp"

namespace quillfen::kit {

// The path is compiled into this unit alone, so the other test units stay
// the same in every checkout and come from the compiler cache.
std::filesystem::path source_dir() { return QUILLFEN_SOURCE_DIR; }

}  // namespace quillfen::kit

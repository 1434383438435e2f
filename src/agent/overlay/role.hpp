// The overlay role: held by whoever holds an exclusive lock on
// overlay.lock; its holder describes itself in overlay.claim. The agent only
// tries the lock for an instant and reads the claim.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/io_error.hpp"

namespace quillfen::agent::overlay {

struct RoleClaim {
  std::uint64_t run = 0;
  std::uint64_t compat = 0;
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> started_at;
  std::optional<std::string> image;
  bool operator==(const RoleClaim&) const = default;
};

// "run {} pid {}", then " ({image})" when there is an image.
std::string to_string(const RoleClaim& claim);

// The claim a record identifies; none when run, compat or pid is missing or
// any number is malformed.
std::optional<RoleClaim> parse_claim(std::string_view text);

struct RoleState {
  enum class Kind { Free, HeldBy, HeldUnidentified };
  Kind kind = Kind::Free;
  std::optional<RoleClaim> claim;  // HeldBy
  bool operator==(const RoleState&) const = default;
};

// "free", "held by <claim>", "held by an unidentified tenant".
std::string to_string(const RoleState& state);

// One probe of the role.
std::expected<RoleState, core::IoError> probe_role(const std::filesystem::path& lock_path,
                                                   const std::filesystem::path& claim_path);

}  // namespace quillfen::agent::overlay

/*
 * Decides who holds the overlay role by trying its lock without blocking, and reads the claim
 * record only when somebody else has that lock. A claim that cannot be read or parsed is not an
 * error: the role then counts as held by an unidentified tenant. Errors are returned only for
 * opening or locking the lock file. The text forms end up in the supervisor's event messages.
 */
#include "agent/overlay/role.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace quillfen::agent::overlay {


std::string to_string(const RoleClaim& claim) {
  std::string out = fmt::format("run {} pid {}", claim.run, claim.pid);
  if (claim.image) out += fmt::format(" ({})", *claim.image);
  return out;
}

std::optional<RoleClaim> parse_claim(std::string_view text) {
  std::optional<std::string> run, compat, pid, started_at, image;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = core::text::trim(line);
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first '=', so a value may itself contain one: "image=/opt/a=b" gives
    // "/opt/a=b". Unknown keys are ignored, and a repeated key keeps its last value.
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = core::text::trim(line.substr(0, eq));
    std::string value(core::text::trim(line.substr(eq + 1)));
    if (key == "run") run = value;
    else if (key == "compat") compat = value;
    else if (key == "pid") pid = value;
    else if (key == "started_at") started_at = value;
    else if (key == "image") image = value;
  }
  using core::text::parse_decimal;
  using core::text::PlusSign;
  RoleClaim claim;
  if (!run || !compat || !pid) return std::nullopt;
  auto r = parse_decimal<std::uint64_t>(*run, PlusSign::Accept);
  auto c = parse_decimal<std::uint64_t>(*compat, PlusSign::Accept);
  auto p = parse_decimal<std::uint32_t>(*pid, PlusSign::Accept);
  if (!r || !c || !p) return std::nullopt;
  claim.run = *r;
  claim.compat = *c;
  claim.pid = *p;
  // An absent started_at is accepted, but a malformed one rejects the whole claim.
  if (started_at) {
    auto s = parse_decimal<std::uint64_t>(*started_at, PlusSign::Accept);
    if (!s) return std::nullopt;
    claim.started_at = *s;
  }
  claim.image = std::move(image);
  return claim;
}

std::string to_string(const RoleState& state) {
  switch (state.kind) {
    case RoleState::Kind::Free:
      return "free";
    case RoleState::Kind::HeldBy:
      return "held by " + (state.claim ? to_string(*state.claim) : std::string());
    case RoleState::Kind::HeldUnidentified:
      break;
  }
  return "held by an unidentified tenant";
}

std::expected<RoleState, core::IoError> probe_role(const std::filesystem::path& lock_path,
                                                   const std::filesystem::path& claim_path) {
  core::UniqueFd fd;
  do {
    // Without O_CREAT a probe never creates the lock file; a missing file simply means the role is
    // free.
    fd.reset(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
  } while (!fd && errno == EINTR);
  if (!fd) {
    if (errno == ENOENT) return RoleState{};
    return std::unexpected(core::IoError::from_errno(errno));
  }
  int r;
  do {
    r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
  } while (r != 0 && errno == EINTR);
  if (r == 0) {
    fd.reset();  // releases the lock
    return RoleState{};
  }
  // EWOULDBLOCK is the one failure that means another holder; anything else says nothing about the
  // role.
  if (errno != EWOULDBLOCK) return std::unexpected(core::IoError::from_errno(errno));
  // Stays unidentified unless the claim parses, which also covers a holder that has the lock but
  // has not written its claim yet.
  RoleState state{RoleState::Kind::HeldUnidentified, std::nullopt};
  if (auto text = core::files::read_utf8(claim_path)) {
    if (auto claim = parse_claim(*text)) state = RoleState{RoleState::Kind::HeldBy, std::move(claim)};
  }
  return state;
}

}  // namespace quillfen::agent::overlay

// The run token: one number per agent process image, the process id hashed
// under two keys drawn at random on first use, so a process that replaced
// its image (same pid) gets a new one. The overlay gets it as QUILLFEN_RUN
// and IPC `identity` reports it.
#pragma once

#include <cstdint>
#include <span>

namespace quillfen::agent::process {

std::uint64_t run_id();

// SipHash-1-3 of `data` under the keys (k0, k1).
std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept;

}  // namespace quillfen::agent::process

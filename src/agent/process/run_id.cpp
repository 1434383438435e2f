/*
 * Produces the run token by hashing the process id with SipHash-1-3 under two random keys, once,
 * and then returns the stored number. The keys are not kept, so the token cannot be computed again
 * from the pid; whoever needs it has to be given it.
 */
#include "agent/process/run_id.hpp"

#include <array>
#include <random>
#include <sys/random.h>
#include <unistd.h>

namespace quillfen::agent::process {

namespace {

// b must stay between 1 and 63, since shifting a 64-bit value by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() noexcept {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }
  void absorb(std::uint64_t m) noexcept {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

std::uint64_t random_key() {
  std::uint64_t key = 0;
  // A failed or short read falls through to random_device, whose 32-bit results are joined in
  // pairs to fill the key.
  if (::getrandom(&key, sizeof key, 0) == static_cast<ssize_t>(sizeof key)) return key;
  std::random_device device;
  return (static_cast<std::uint64_t>(device()) << 32) | device();
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) noexcept {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t n = data.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    for (int b = 0; b < 8; ++b) m |= static_cast<std::uint64_t>(data[i + static_cast<std::size_t>(b)]) << (8 * b);
    s.absorb(m);
  }
  // The final word carries the length in its top byte and the 0 to 7 leftover bytes below it. For
  // the four bytes of pid 0x1234 the main loop does not run and the word is 0x0400000000001234.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (int b = 0; i + static_cast<std::size_t>(b) < n; ++b) {
    last |= static_cast<std::uint64_t>(data[i + static_cast<std::size_t>(b)]) << (8 * b);
  }
  s.absorb(last);
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t run_id() {
  // A function-local static is initialised once even when several threads call at the same time,
  // so they all see the same token.
  static const std::uint64_t id = [] {
    auto pid = static_cast<std::uint32_t>(::getpid());
    // Shifting fixes the byte order as little-endian whatever the machine uses.
    const std::array<std::uint8_t, 4> bytes = {static_cast<std::uint8_t>(pid), static_cast<std::uint8_t>(pid >> 8),
                                               static_cast<std::uint8_t>(pid >> 16),
                                               static_cast<std::uint8_t>(pid >> 24)};
    std::uint64_t k0 = random_key();
    std::uint64_t k1 = random_key();
    return siphash13(k0, k1, bytes);
  }();
  return id;
}

}  // namespace quillfen::agent::process

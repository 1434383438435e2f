// Nothing is sized from a count or length the payload only claims: a
// counting allocator records the largest single allocation while decoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "ipc/envelope.hpp"
#include "ipc/transport.hpp"
#include "ipc/wire.hpp"
#include "../hex.hpp"

namespace {

// Kept per thread, so allocations on other threads neither disturb the measurement nor race with
// it.
thread_local bool counting = false;
thread_local std::size_t largest = 0;

void* allocate(std::size_t n) {
  if (counting && n > largest) largest = n;
  // malloc(0) may return null, but operator new must return a usable pointer, so zero is raised to
  // one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace

// These replacements serve the whole test program. Every form of delete goes to free because every
// form of new comes from malloc.
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace quillfen::ipc {
namespace {

using test::hex;

template <class F>
std::size_t largest_allocation(F&& f) {
  largest = 0;
  counting = true;
  f();
  counting = false;
  return largest;
}

constexpr std::size_t MiB = std::size_t{1} << 20;

struct SizingCase {
  std::string name;
  std::string bytes;  // response payloads
  std::size_t limit;
};

TEST(ClaimSizing, HugeClaimsWithFewBytesAllocateLittle) {
  // Lists may reserve a bounded amount ahead, up to 1 MiB and an eighth, while texts must stay
  // within 1024 bytes. In the last row FC 00 00 80 00 is a little-endian length of 8388608
  // followed by a single byte.
  const std::vector<SizingCase> cases{
      // Receivers, devices, monitor events, DPI values and texts claiming far
      // more than the few bytes that follow.
      {"receiver list", "07 00 02 FD FF FF FF FF FF FF FF 7F 01 52", MiB + MiB / 8},
      {"paired devices", "07 00 02 01 01 52 00 00 00 FC FF FF FF 7F 01", MiB + MiB / 8},
      {"monitor events", "07 00 0F FC FF FF FF FF 02 02", MiB + MiB / 8},
      {"dpi values", "07 00 07 00 00 FC 00 00 00 40 01", MiB + MiB / 8},
      {"recent apps", "07 00 0E 01 00 00 01 23 00 01 00 00 00 00 00 00 FC FF FF FF 0F 00", MiB + MiB / 8},
      {"text", "07 00 03 01 FD FF FF FF FF FF FF FF 7F 61 62", 1024},
      {"reload error text of 8 MiB", "07 00 03 01 FC 00 00 80 00 61", 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = hex(c.bytes);
    bool failed = false;
    const auto most = largest_allocation([&] { failed = !decode_response(bytes).has_value(); });
    EXPECT_TRUE(failed);
    EXPECT_LE(most, c.limit);
  }
}

// The length FC 00 00 10 00 is 0x100000, and this time all those bytes follow. The lower bound
// also shows that the counter really sees the decoder's allocations.
TEST(ClaimSizing, TextIsReservedOnlyOncePresent) {
  std::vector<std::uint8_t> bytes = hex("07 00 03 01 FC 00 00 10 00");
  bytes.resize(bytes.size() + 0x100000, 'a');
  bool ok = false;
  const auto most = largest_allocation([&] { ok = decode_response(bytes).has_value(); });
  EXPECT_TRUE(ok);
  EXPECT_GE(most, std::size_t{0x100000});
}

TEST(ClaimSizing, AnnouncedFrameIsNotBufferedAhead) {
  transport::FrameDecoder d;
  const auto most = largest_allocation([&] {
    // The header announces 8388608 bytes, the largest payload accepted, yet only three arrive.
    d.feed(hex("00 80 00 00 01 02 03"));
    (void)d.next();
  });
  EXPECT_LE(most, std::size_t{1024});
}

}  // namespace
}  // namespace quillfen::ipc

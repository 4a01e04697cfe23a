// Marshal sizes its output before writing it, so encoding costs exactly one allocation: the
// returned string. Counting operator new in this program shows it, also for text that grows
// most when escaped, where an underestimate would make the string reallocate.

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <new>

#include "protocol/codec.hpp"

namespace {
thread_local std::size_t allocations = 0;
}  // namespace

// Kept out of line: inlined into callers, the pairing of malloc and free confuses the
// compiler's new/delete mismatch warning.
[[gnu::noinline]] void* operator new(std::size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
// The nothrow form too, which GoogleTest 1.16 allocates with and frees with plain delete: left
// to AddressSanitizer's own, that memory would come from its operator new and go back through
// free above, which it reports as a mismatch.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  ++allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace orwen::protocol {
namespace {

template <typename M>
std::size_t AllocationsOfMarshal(M& m) {
  const std::size_t before = allocations;
  auto out = Marshal(m);
  const std::size_t used = allocations - before;
  EXPECT_TRUE(out);
  return used;
}

TEST(MarshalAllocationTest, OneAllocationForTheOutput) {
  Metrics full;
  full.ts = std::numeric_limits<std::int64_t>::min();
  full.mono_ms = std::numeric_limits<std::int64_t>::max();
  full.cpu_percent = -2.2250738585072014e-308;
  full.load1 = -0.0000012345678901234567;
  full.load5 = 123456789012345678901.0;
  full.load15 = 1.0 / 3;
  full.mem_total = full.mem_used = full.swap_total = full.swap_used = full.disk_total =
      full.disk_used = full.disk_free = full.uptime = std::numeric_limits<std::uint64_t>::max();
  full.net.emplace();
  for (int i = 0; i < 64; ++i) {
    (*full.net)["eth" + std::to_string(i) + "<&>"] = {~std::uint64_t{0}, ~std::uint64_t{0}};
  }
  EXPECT_EQ(AllocationsOfMarshal(full), 1u);

  HostInfo worst;
  worst.hostname = std::string(512, '\x01');                       // \u0001: six bytes per byte
  worst.cpu_model = std::string(512, '<');                         // \u003c
  worst.os = std::string(512, '\xFF');                             // U+FFFD: three bytes per byte
  worst.kernel = std::string(170, '\xE2') + "\x80\xA8";            // mixed with a separator
  for (int i = 0; i < 100; ++i) worst.platform += "\xE2\x80\xA8";  // \u2028 per three bytes
  EXPECT_EQ(AllocationsOfMarshal(worst), 1u);

  ErrorMessage e{.code = "c", .message = std::string(300, '"')};
  EXPECT_EQ(AllocationsOfMarshal(e), 1u);
}

}  // namespace
}  // namespace orwen::protocol

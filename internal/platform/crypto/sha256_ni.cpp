/*
 * Detects the processor's SHA instructions and hashes whole messages with them. Both hash
 * functions run the full 64-byte blocks first and leave the remainder and padding to finish. Call
 * them only once available() has returned true.
 */
#include "internal/platform/crypto/sha256_ni.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

namespace pellomar::platform::crypto::sha_ni {

#if defined(__x86_64__)

bool available() {
  // Read from cpuid itself: not every compiler's __builtin_cpu_supports
  // knows the SHA extensions.
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    // Leaf 1 reports SSE4.1 in ecx; leaf 7, subleaf 0, reports SHA in ebx. Both are required.
    if (!__get_cpuid(1, &a, &b, &c, &d) || (c & bit_SSE4_1) == 0) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & bit_SHA) != 0;
  }();
  return yes;
}

PLM_SHA_NI_TARGET Digest sha256(std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // Rounds down to a multiple of 64: 130 bytes give 128, leaving a tail of 2.
  const size_t whole = data.size() & ~size_t{63};
  State s = start();
  for (size_t i = 0; i < whole; i += 64) block(s, p + i);
  return finish(s, p + whole, data.size() - whole, data.size());
}

PLM_SHA_NI_TARGET std::pair<Digest, Digest> sha256_two(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  const size_t wa = a.size() & ~size_t{63};
  const size_t wb = b.size() & ~size_t{63};
  State sa = start();
  State sb = start();
  size_t i = 0;
  // Pairs blocks while both messages have one; at most one of the two loops below then has work
  // left.
  for (; i < wa && i < wb; i += 64) block2(sa, pa + i, sb, pb + i);
  for (size_t j = i; j < wa; j += 64) block(sa, pa + j);
  for (size_t j = i; j < wb; j += 64) block(sb, pb + j);
  return {finish(sa, pa + wa, a.size() - wa, a.size()), finish(sb, pb + wb, b.size() - wb, b.size())};
}

#else

bool available() { return false; }

#endif

}  // namespace pellomar::platform::crypto::sha_ni

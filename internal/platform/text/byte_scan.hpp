// The first of a few marked bytes in a run of text, sixteen bytes at a
// time where the machine has SSE2. Dump writers and scanners spend most of
// their time passing over bytes that mean nothing to them (a value without
// a quote in it, the inside of a quoted string); a byte-by-byte table walk
// over a gigabyte of rows costs them seconds.
//
// findFirstOf<'a', 'b'>(p, n) is the index of the first byte of p[0, n)
// equal to one of the marks, or n when none is. Pure, thread-safe.
#pragma once

#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace pellomar::platform::text {

template <char... Marks>
inline size_t findFirstOf(const char* p, size_t n) {
  static_assert(sizeof...(Marks) > 0, "at least one byte to look for");
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hit = (_mm_setzero_si128() | ... | _mm_cmpeq_epi8(v, _mm_set1_epi8(Marks)));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < n; ++i) {
    if (((p[i] == Marks) || ...)) return i;
  }
  return n;
}

}  // namespace pellomar::platform::text

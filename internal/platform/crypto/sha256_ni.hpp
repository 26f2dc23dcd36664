// SHA-256 on the processor's SHA instructions, one 64-byte block at a time,
// for code that has work of its own to do over the same bytes (the chunker
// cuts while it hashes). The rounds of a block are one chain of dependent
// instructions that keeps few of the core's units busy; work placed between
// them, through the `between` step of block(), runs in the cycles the chain
// leaves idle, so hashing and that work together cost little more than
// hashing alone. sha256() (hash.hpp) stays the way to hash a piece of memory.
//
// Only where available() says so: the functions are compiled for the SHA
// instructions, and a caller that inlines them carries PLM_SHA_NI_TARGET
// itself and runs only after checking available(). On other machines and
// other architectures available() is false and nothing else is declared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "internal/platform/crypto/hash.hpp"

#if defined(__x86_64__)
#include <immintrin.h>

#define PLM_SHA_NI_TARGET __attribute__((target("sha,sse4.1")))
#define PLM_SHA_NI_INLINE __attribute__((target("sha,sse4.1"), always_inline)) inline
#endif

namespace pellomar::platform::crypto::sha_ni {

// The processor has the SHA and SSE4.1 instructions these functions use.
bool available();

#if defined(__x86_64__)

namespace detail {

// The round constants and initial value of SHA-256, derived here as the
// standard defines them (the first 32 bits of the fractional parts of the
// cube roots of the first 64 primes, and of the square roots of the first
// 8) rather than typed in.
constexpr uint32_t root_fraction(uint64_t p, int k) {
  const unsigned __int128 target = static_cast<unsigned __int128>(p) << (32 * k);
  uint64_t lo = 0, hi = uint64_t{1} << 38;
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    unsigned __int128 v = 1;
    for (int i = 0; i < k; ++i) v *= mid;
    if (v <= target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return static_cast<uint32_t>(lo);
}

struct Constants {
  alignas(16) uint32_t k[64];
  uint32_t h[8];
};

constexpr Constants make_constants() {
  Constants c{};
  uint64_t primes[64] = {};
  size_t n = 0;
  for (uint64_t v = 2; n < 64; ++v) {
    bool prime = true;
    for (size_t i = 0; i < n && prime; ++i) prime = v % primes[i] != 0;
    if (prime) primes[n++] = v;
  }
  for (size_t i = 0; i < 64; ++i) c.k[i] = root_fraction(primes[i], 3);
  for (size_t i = 0; i < 8; ++i) c.h[i] = root_fraction(primes[i], 2);
  return c;
}

inline constexpr Constants kConstants = make_constants();
static_assert(kConstants.k[0] == 0x428a2f98 && kConstants.k[63] == 0xc67178f2 && kConstants.h[0] == 0x6a09e667 &&
              kConstants.h[7] == 0x5be0cd19);

}  // namespace detail

// The running hash: words A, B, E, F and C, D, G, H, as the instructions
// take them.
struct State {
  __m128i abef;
  __m128i cdgh;
};

PLM_SHA_NI_INLINE State start() {
  const uint32_t* h = detail::kConstants.h;
  return State{
      _mm_set_epi32(static_cast<int>(h[0]), static_cast<int>(h[1]), static_cast<int>(h[4]), static_cast<int>(h[5])),
      _mm_set_epi32(static_cast<int>(h[2]), static_cast<int>(h[3]), static_cast<int>(h[6]), static_cast<int>(h[7]))};
}

// Hashes the 64 bytes at `p`, calling between(g) after each group g (0 to
// 15) of four rounds.
template <class Between>
PLM_SHA_NI_INLINE void block(State& s, const unsigned char* p, Between&& between) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i abef = s.abef;
  __m128i cdgh = s.cdgh;
  __m128i w[4];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i)
    w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), swap);
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
    if (g >= 4) {
      // Words 4g..4g+3 from the sixteen before them, in the slot of the
      // oldest four.
      __m128i next = _mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]);
      next = _mm_add_epi32(next, _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4));
      w[g & 3] = _mm_sha256msg2_epu32(next, w[(g + 3) & 3]);
    }
    const __m128i wk =
        _mm_add_epi32(w[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(detail::kConstants.k + 4 * g)));
    // Two rounds leave the new A, B, E, F; the old ones become C, D, G, H.
    cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
    abef = _mm_sha256rnds2_epu32(abef, cdgh, _mm_shuffle_epi32(wk, 0x0e));
    between(g);
  }
  s.abef = _mm_add_epi32(s.abef, abef);
  s.cdgh = _mm_add_epi32(s.cdgh, cdgh);
}

PLM_SHA_NI_INLINE void block(State& s, const unsigned char* p) {
  block(s, p, [](int) {});
}

// Hashes the 64 bytes at `pa` into `a` and those at `pb` into `b`, the two
// chains interleaved: two messages take little longer than one.
PLM_SHA_NI_INLINE void block2(State& a, const unsigned char* pa, State& b, const unsigned char* pb) {
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
  __m128i abef[2] = {a.abef, b.abef};
  __m128i cdgh[2] = {a.cdgh, b.cdgh};
  const unsigned char* p[2] = {pa, pb};
  __m128i w[2][4];
#pragma GCC unroll 2
  for (int m = 0; m < 2; ++m) {
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
      w[m][i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[m] + 16 * i)), swap);
    }
  }
#pragma GCC unroll 16
  for (int g = 0; g < 16; ++g) {
#pragma GCC unroll 2
    for (int m = 0; m < 2; ++m) {
      if (g >= 4) {
        __m128i next = _mm_sha256msg1_epu32(w[m][g & 3], w[m][(g + 1) & 3]);
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[m][(g + 3) & 3], w[m][(g + 2) & 3], 4));
        w[m][g & 3] = _mm_sha256msg2_epu32(next, w[m][(g + 3) & 3]);
      }
      const __m128i wk =
          _mm_add_epi32(w[m][g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(detail::kConstants.k + 4 * g)));
      cdgh[m] = _mm_sha256rnds2_epu32(cdgh[m], abef[m], wk);
      abef[m] = _mm_sha256rnds2_epu32(abef[m], cdgh[m], _mm_shuffle_epi32(wk, 0x0e));
    }
  }
  a.abef = _mm_add_epi32(a.abef, abef[0]);
  a.cdgh = _mm_add_epi32(a.cdgh, cdgh[0]);
  b.abef = _mm_add_epi32(b.abef, abef[1]);
  b.cdgh = _mm_add_epi32(b.cdgh, cdgh[1]);
}

// The digest of a message of `total` bytes whose whole blocks before the
// last `tail_len` bytes (at `tail`, fewer than 64) went through block().
PLM_SHA_NI_INLINE Digest finish(State s, const unsigned char* tail, size_t tail_len, uint64_t total) {
  unsigned char last[128] = {};
  for (size_t i = 0; i < tail_len; ++i) last[i] = tail[i];
  last[tail_len] = 0x80;
  const size_t n = tail_len + 9 <= 64 ? 64 : 128;
  const uint64_t bits = total * 8;
  for (size_t i = 0; i < 8; ++i) last[n - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  block(s, last);
  if (n == 128) block(s, last + 64);
  const uint32_t words[8] = {
      static_cast<uint32_t>(_mm_extract_epi32(s.abef, 3)), static_cast<uint32_t>(_mm_extract_epi32(s.abef, 2)),
      static_cast<uint32_t>(_mm_extract_epi32(s.cdgh, 3)), static_cast<uint32_t>(_mm_extract_epi32(s.cdgh, 2)),
      static_cast<uint32_t>(_mm_extract_epi32(s.abef, 1)), static_cast<uint32_t>(_mm_extract_epi32(s.abef, 0)),
      static_cast<uint32_t>(_mm_extract_epi32(s.cdgh, 1)), static_cast<uint32_t>(_mm_extract_epi32(s.cdgh, 0)),
  };
  Digest d{};
  for (size_t i = 0; i < 8; ++i) {
    for (size_t b = 0; b < 4; ++b) d[4 * i + b] = static_cast<uint8_t>(words[i] >> (24 - 8 * b));
  }
  return d;
}

// The whole digest of `data` on this path (available() must hold).
Digest sha256(std::string_view data);
// The digests of `a` and `b`, hashed side by side (available() must hold).
std::pair<Digest, Digest> sha256_two(std::string_view a, std::string_view b);

#endif

}  // namespace pellomar::platform::crypto::sha_ni

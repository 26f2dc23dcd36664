#include "internal/dedup/chunker.hpp"

#include <algorithm>
#include <cstring>

#include "internal/platform/crypto/hash.hpp"
#include "internal/platform/crypto/sha256_ni.hpp"

namespace pellomar::dedup {
namespace {

// Reads ask for this much, so that the bytes are still in the cache when
// they are examined; the buffer has kSlack beyond maxSize for them.
constexpr size_t kReadSize = 256 * 1024;
constexpr size_t kSlack = 1024 * 1024;

// The first eight values are part of the chunk format as every agent has it;
// the other 248 come from SplitMix64 started at kGearSeed, each output's top
// 31 bits, skipping any value already in the table. Never change either:
// every chunk name ever uploaded depends on this table.
constexpr uint64_t kGearSeed = 0x9e3779b97f4a7c15ULL ^ 0x706c6d2d67656172ULL;  // "plm-gear"

constexpr std::array<uint64_t, 256> makeGearTable() {
  std::array<uint64_t, 256> t{0x5c95c078, 0x22408989, 0x2d48a214, 0x12842087,
                              0x530f8afb, 0x474536b9, 0x2963b4f1, 0x44cb738b};
  uint64_t state = kGearSeed;
  size_t n = 8;
  while (n < t.size()) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    const uint64_t v = z >> 33;
    bool seen = false;
    for (size_t i = 0; i < n; ++i) seen = seen || t[i] == v;
    if (!seen) t[n++] = v;
  }
  return t;
}

constexpr std::array<uint64_t, 256> kGearTable = makeGearTable();

size_t or_default(int64_t v, int64_t def) { return static_cast<size_t>(v < 1 ? def : v); }

#if defined(__x86_64__)
namespace sha_ni = platform::crypto::sha_ni;

// The one-pass cut examines stretches of kLanes * kLaneSpan bytes, lane j
// taking the j-th kLaneSpan of them; while it does, it hashes the bytes
// before the stretch (all of them belong to the pending chunk), one block
// for every 16 bytes each lane examines: hashing is what takes the time,
// the lanes run beside it.
constexpr size_t kLanes = 4;
constexpr size_t kLaneSpan = 1024;
constexpr size_t kStretch = kLanes * kLaneSpan;
constexpr size_t kNoHit = SIZE_MAX;

PLM_SHA_NI_INLINE sha_ni::State load_state(const std::array<uint64_t, 4>& a) {
  return sha_ni::State{_mm_load_si128(reinterpret_cast<const __m128i*>(a.data())),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(a.data() + 2))};
}

PLM_SHA_NI_INLINE void store_state(const sha_ni::State& s, std::array<uint64_t, 4>& a) {
  _mm_store_si128(reinterpret_cast<__m128i*>(a.data()), s.abef);
  _mm_store_si128(reinterpret_cast<__m128i*>(a.data() + 2), s.cdgh);
}

// Rare: a lane's byte `i` passed the cut test; only its first counts.
[[gnu::noinline, gnu::cold]] void note_hit(size_t* hit, size_t lane, size_t i) {
  if (hit[lane] == kNoHit) hit[lane] = i;
}

// Examines the bytes chunk[len, stop) that are tested for a cut, as far as
// whole stretches reach, with `fp` the rolling value after chunk[len - 1];
// hashes whole blocks from chunk[hashed] on meanwhile. Returns the length
// of the chunk when a byte passes the test (0 when none does), and leaves
// len and fp after the last byte examined.
PLM_SHA_NI_TARGET size_t cut_and_hash(const unsigned char* chunk, size_t& len, size_t stop, uint64_t mask, uint64_t& fp,
                                      size_t& hashed, std::array<uint64_t, 4>& state) {
  const uint64_t* const gear = kGearTable.data();
  sha_ni::State s = load_state(state);
  size_t cut = 0;
  while (cut == 0 && stop - len >= kStretch) {
    const unsigned char* const l0 = chunk + len;
    const unsigned char* const l1 = l0 + kLaneSpan;
    const unsigned char* const l2 = l1 + kLaneSpan;
    const unsigned char* const l3 = l2 + kLaneSpan;
    // A lane's rolling value from the 64 bytes before it is the one the
    // whole chunk gives there: the bytes before those are shifted out.
    // (len is at least minSize - 1, and the chunk is rolled from
    // minSize - 64 on, so those 64 bytes are all rolled ones.)
    auto warm = [gear](const unsigned char* p) {
      uint64_t v = 0;
      for (const unsigned char* q = p - 64; q < p; ++q) v = (v << 1) + gear[*q];
      return v;
    };
    uint64_t f0 = fp, f1 = warm(l1), f2 = warm(l2), f3 = warm(l3);
    size_t hit[kLanes] = {kNoHit, kNoHit, kNoHit, kNoHit};
    for (size_t t = 0; t < kLaneSpan; t += 16) {
      auto step = [&](int g) {
        const size_t i = t + static_cast<size_t>(g);
        f0 = (f0 << 1) + gear[l0[i]];
        f1 = (f1 << 1) + gear[l1[i]];
        f2 = (f2 << 1) + gear[l2[i]];
        f3 = (f3 << 1) + gear[l3[i]];
        if ((f0 & mask) == 0) [[unlikely]]
          note_hit(hit, 0, i);
        if ((f1 & mask) == 0) [[unlikely]]
          note_hit(hit, 1, i);
        if ((f2 & mask) == 0) [[unlikely]]
          note_hit(hit, 2, i);
        if ((f3 & mask) == 0) [[unlikely]]
          note_hit(hit, 3, i);
      };
      if (hashed + 64 <= len) {
        sha_ni::block(s, chunk + hashed, step);
        hashed += 64;
      } else {
#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) step(g);
      }
    }
    for (size_t j = 0; j < kLanes; ++j) {
      if (hit[j] != kNoHit) {
        cut = len + j * kLaneSpan + hit[j] + 1;
        break;
      }
    }
    fp = f3;
    len += kStretch;
  }
  store_state(s, state);
  return cut;
}

// The digest of chunk[0, len), of which the first `hashed` bytes are in
// `state`. The next chunk's hash starts alongside, over as many whole blocks
// of its first `next_avail` bytes as the two chains can share (its bytes
// before minSize - 64 are its own whatever its cut); `next_state` and the
// returned count are where it stands.
PLM_SHA_NI_TARGET std::string finish_hash(const unsigned char* chunk, size_t hashed, size_t len,
                                          const std::array<uint64_t, 4>& state, size_t next_avail,
                                          std::array<uint64_t, 4>& next_state, size_t& next_hashed) {
  sha_ni::State s = load_state(state);
  sha_ni::State n = sha_ni::start();
  const unsigned char* const next = chunk + len;
  next_hashed = 0;
  for (; hashed + 64 <= len && next_hashed + 64 <= next_avail; hashed += 64, next_hashed += 64) {
    sha_ni::block2(s, chunk + hashed, n, next + next_hashed);
  }
  for (; hashed + 64 <= len; hashed += 64) sha_ni::block(s, chunk + hashed);
  store_state(n, next_state);
  return platform::crypto::digest_hex(sha_ni::finish(s, chunk + hashed, len - hashed, len));
}

PLM_SHA_NI_TARGET void start_state(std::array<uint64_t, 4>& state) { store_state(sha_ni::start(), state); }
#endif

}  // namespace

const std::array<uint64_t, 256>& gearTable() { return kGearTable; }

Chunker::Chunker(Reader& src, int64_t min_size, int64_t avg_size, int64_t max_size, ChunkerPath path)
    : src_(src),
      min_size_(or_default(min_size, kDefaultMinSize)),
      avg_size_(or_default(avg_size, kDefaultAvgSize)),
      max_size_(or_default(max_size, kDefaultMaxSize)),
      mask_(static_cast<uint64_t>(avg_size_) - 1),
      hash_from_(std::min(min_size_ > 64 ? min_size_ - 64 : 0, max_size_ - 1)),
      buf_(std::make_unique_for_overwrite<unsigned char[]>(max_size_ + kSlack)),
      cap_(max_size_ + kSlack) {
#if defined(__x86_64__)
  one_pass_ = path == ChunkerPath::kFastest && platform::crypto::sha_ni::available();
  if (one_pass_) start_state(sha_state_);
#else
  (void)path;
#endif
}

Chunker NewChunker(Reader& src, int64_t min_size, int64_t avg_size, int64_t max_size) {
  return Chunker(src, min_size, avg_size, max_size);
}

Status Chunker::fill() {
  if (cap_ - end_ < kReadSize) {
    // The pending chunk is shorter than maxSize, so kSlack is free after it.
    std::memmove(buf_.get(), buf_.get() + start_, end_ - start_);
    scan_ -= start_;
    end_ -= start_;
    start_ = 0;
  }
  PLM_ASSIGN_OR_RETURN(size_t k,
                       src_.read(reinterpret_cast<char*>(buf_.get() + end_), std::min(kReadSize, cap_ - end_)));
  if (k == 0) eof_ = true;
  end_ += k;
  return Status();
}

Result<std::optional<Chunk>> Chunker::Next() {
  const auto& gear = kGearTable;
  // A chunk of L bytes is rolled (and not tested) while L < min(minSize,
  // maxSize), rolled and tested while L < maxSize, and cut at maxSize.
  const size_t untested = std::min(min_size_, max_size_) - 1;
  const uint64_t mask = mask_;  // kept in a register: the loop reads bytes, which may alias members
  for (;;) {
    const unsigned char* const chunk = buf_.get() + start_;
    const size_t avail = end_ - start_;
    size_t len = scan_ - start_;
    uint64_t fp = fp_;
    if (len < hash_from_) len = std::min(avail, hash_from_);
    for (const size_t stop = std::min(avail, untested); len < stop; ++len) fp = (fp << 1) + gear[chunk[len]];
    if (len >= untested) {
      const size_t stop = std::min(avail, max_size_ - 1);
#if defined(__x86_64__)
      if (one_pass_ && len < stop) {
        if (const size_t cut = cut_and_hash(chunk, len, stop, mask, fp, hashed_, sha_state_); cut != 0) {
          return std::optional<Chunk>(takeChunk(cut));
        }
      }
#endif
      while (len < stop) {
        fp = (fp << 1) + gear[chunk[len++]];
        if ((fp & mask) == 0) return std::optional<Chunk>(takeChunk(len));
      }
      if (len == max_size_ - 1 && avail > len) return std::optional<Chunk>(takeChunk(max_size_));
    }
    scan_ = start_ + len;
    fp_ = fp;
    if (eof_) {
      if (avail == 0) return std::optional<Chunk>();
      return std::optional<Chunk>(takeChunk(avail));
    }
    if (auto s = fill(); !s.ok()) {
      start_ = scan_ = end_;
      fp_ = 0;
      restartHash();
      return std::move(s).error();
    }
  }
}

Chunk Chunker::takeChunk(size_t len) {
  const std::string_view bytes(reinterpret_cast<const char*>(buf_.get() + start_), len);
  Chunk c;
  c.Data.assign(bytes);
  c.Offset = offset_;
  c.Length = static_cast<int64_t>(len);
  offset_ += c.Length;
#if defined(__x86_64__)
  if (one_pass_) {
    const size_t next_avail = std::min(end_ - start_ - len, hash_from_);
    c.Hash = finish_hash(buf_.get() + start_, hashed_, len, sha_state_, next_avail, sha_state_, hashed_);
  } else {
    c.Hash = platform::crypto::sha256_hex(bytes);
  }
#else
  c.Hash = platform::crypto::sha256_hex(bytes);
#endif
  start_ += len;
  scan_ = start_;
  fp_ = 0;
  return c;
}

void Chunker::restartHash() {
  hashed_ = 0;
#if defined(__x86_64__)
  if (one_pass_) start_state(sha_state_);
#endif
}

}  // namespace pellomar::dedup

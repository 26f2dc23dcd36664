#include "internal/dedup/chunker.hpp"

#include <algorithm>
#include <cstring>

#include "internal/platform/crypto/hash.hpp"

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

}  // namespace

const std::array<uint64_t, 256>& gearTable() { return kGearTable; }

Chunker::Chunker(Reader& src, int64_t min_size, int64_t avg_size, int64_t max_size)
    : src_(src),
      min_size_(or_default(min_size, kDefaultMinSize)),
      avg_size_(or_default(avg_size, kDefaultAvgSize)),
      max_size_(or_default(max_size, kDefaultMaxSize)),
      mask_(static_cast<uint64_t>(avg_size_) - 1),
      hash_from_(std::min(min_size_ > 64 ? min_size_ - 64 : 0, max_size_ - 1)),
      buf_(std::make_unique_for_overwrite<unsigned char[]>(max_size_ + kSlack)),
      cap_(max_size_ + kSlack) {}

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
      return std::move(s).error();
    }
  }
}

Chunk Chunker::takeChunk(size_t len) {
  const std::string_view bytes(reinterpret_cast<const char*>(buf_.get() + start_), len);
  Chunk c;
  c.Hash = platform::crypto::sha256_hex(bytes);
  c.Data.assign(bytes);
  c.Offset = offset_;
  c.Length = static_cast<int64_t>(len);
  offset_ += c.Length;
  start_ += len;
  scan_ = start_;
  fp_ = 0;
  return c;
}

}  // namespace pellomar::dedup

#include "internal/dedup/chunker.hpp"

#include <algorithm>
#include <cstring>

#include "internal/platform/crypto/hash.hpp"

namespace pellomar::dedup {
namespace {

constexpr size_t kReadBuffer = 256 * 1024;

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
      in_(std::make_unique<unsigned char[]>(kReadBuffer)) {
  buf_.reserve(max_size_);
}

Chunker NewChunker(Reader& src, int64_t min_size, int64_t avg_size, int64_t max_size) {
  return Chunker(src, min_size, avg_size, max_size);
}

Result<std::optional<Chunk>> Chunker::Next() {
  buf_.clear();
  fp_ = 0;
  const auto& gear = kGearTable;
  for (;;) {
    if (in_pos_ == in_end_) {
      if (eof_) break;
      auto k = src_.read(reinterpret_cast<char*>(in_.get()), kReadBuffer);
      if (!k.ok()) {
        buf_.clear();
        return std::move(k).error();
      }
      in_pos_ = 0;
      in_end_ = *k;
      if (*k == 0) {
        eof_ = true;
        break;
      }
    }
    const unsigned char* p = in_.get() + in_pos_;
    const unsigned char* const end = in_.get() + in_end_;
    size_t len = buf_.size();
    if (len < hash_from_) {
      const size_t k = std::min(static_cast<size_t>(end - p), hash_from_ - len);
      buf_.append(reinterpret_cast<const char*>(p), k);
      p += k;
      len += k;
    }
    const unsigned char* const start = p;
    uint64_t fp = fp_;
    bool cut = false;
    while (p < end) {
      fp = (fp << 1) + gear[*p++];
      ++len;
      if ((len >= min_size_ && (fp & mask_) == 0) || len >= max_size_) {
        cut = true;
        break;
      }
    }
    fp_ = fp;
    buf_.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
    in_pos_ = static_cast<size_t>(p - in_.get());
    if (cut) return std::optional<Chunk>(makeChunk());
  }
  if (buf_.empty()) return std::optional<Chunk>();
  return std::optional<Chunk>(makeChunk());
}

Chunk Chunker::makeChunk() {
  Chunk c;
  c.Hash = platform::crypto::sha256_hex(buf_);
  c.Data.assign(buf_);
  c.Offset = offset_;
  c.Length = static_cast<int64_t>(buf_.size());
  offset_ += c.Length;
  buf_.clear();
  return c;
}

}  // namespace pellomar::dedup

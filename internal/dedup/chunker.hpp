// Content-defined chunking: cuts a byte stream into variable-length chunks
// whose boundaries depend on the bytes around them, not on their positions,
// so identical stretches of two backups yield identical chunks even when data
// was inserted or removed before them. Each chunk is named by the SHA-256 of
// its bytes (64 lowercase hex digits).
//
// The cut rule is a gear rolling hash: fp = 2*fp + gearTable[byte] (mod 2^64),
// restarted at 0 for every chunk; a chunk of L bytes ends when L >= minSize and
// fp & (avgSize - 1) == 0, or when L reaches maxSize; the source's end closes
// the last chunk. The table is fixed forever: chunk names only match between
// agents and runs that cut alike.
//
// The source is read straight into one buffer that holds the pending chunk
// and what has been read after it; a chunk is hashed where it lies and copied
// once, into the Chunk handed out. The result does not depend on how the
// source splits its reads. The buffer holds maxSize plus 1 MiB. A Chunker is
// used by one thread, for one source, until Next reports the end or a
// failure.
//
// Where the processor has SHA instructions, cutting and hashing are one
// pass: the rolling hash runs in the cycles the SHA-256 rounds leave idle,
// in four lanes over consecutive stretches of the chunk (the cut test at a
// byte depends only on the 64 bytes up to it, so a lane can start anywhere
// after 64 bytes of warm-up), and each stretch is hashed while the next one
// is examined; what is left of a chunk's hash when it is cut runs beside the
// start of the next chunk's (the bytes it begins with, up to minSize - 64,
// are its own whatever its cut), two chains in the time of one. Elsewhere the bytes are examined one at a time and each
// chunk is hashed by OpenSSL when it is cut. Both ways give the same chunks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::dedup {

inline constexpr int64_t kDefaultMinSize = 65536;
inline constexpr int64_t kDefaultAvgSize = 262144;
inline constexpr int64_t kDefaultMaxSize = 1048576;

struct Chunk {
  std::string Hash;    // SHA-256 of Data, 64 lowercase hex digits
  std::string Data;    // the chunk's bytes, owned by the chunk
  int64_t Offset = 0;  // position of the first byte in the whole stream
  int64_t Length = 0;
};

// How a Chunker cuts and hashes: the fastest way this processor allows, or
// the way that runs everywhere (tests compare the two).
enum class ChunkerPath { kFastest, kPortable };

class Chunker {
 public:
  // Sizes below 1 take their defaults; the mask is avgSize - 1 (a power of
  // two is expected but not required). `src` must outlive the chunker.
  Chunker(Reader& src, int64_t min_size, int64_t avg_size, int64_t max_size, ChunkerPath path = ChunkerPath::kFastest);

  // The next chunk; nullopt after the last one. A read failure is returned
  // as it is, and the bytes read for the pending chunk are dropped.
  Result<std::optional<Chunk>> Next();

  int64_t minSize() const { return static_cast<int64_t>(min_size_); }
  int64_t avgSize() const { return static_cast<int64_t>(avg_size_); }
  int64_t maxSize() const { return static_cast<int64_t>(max_size_); }
  uint64_t mask() const { return mask_; }

 private:
  // Hands out the `len` bytes at the start of the pending chunk.
  Chunk takeChunk(size_t len);
  // Reads more of the source after what the buffer holds, first moving the
  // pending chunk to the buffer's start when the room after it runs short.
  Status fill();
  // Starts the pending chunk's hash over (the one-pass way).
  void restartHash();

  Reader& src_;
  size_t min_size_;
  size_t avg_size_;
  size_t max_size_;
  uint64_t mask_;
  // Bytes of a chunk before this length cannot influence its cut test (they
  // are shifted out of the 64-bit rolling value before minSize is reached),
  // so they are passed over without rolling.
  size_t hash_from_;
  int64_t offset_ = 0;

  // buf_[start_, end_) is read and not handed out: the pending chunk, of
  // which [start_, scan_) has been examined and left fp_ as rolling value.
  std::unique_ptr<unsigned char[]> buf_;
  size_t cap_;
  size_t start_ = 0;
  size_t scan_ = 0;
  size_t end_ = 0;
  uint64_t fp_ = 0;
  bool eof_ = false;

  // The one-pass way: the SHA-256 state over the first hashed_ bytes of the
  // pending chunk (a multiple of 64), kept as the instructions hold it.
  bool one_pass_ = false;
  size_t hashed_ = 0;
  alignas(16) std::array<uint64_t, 4> sha_state_{};
};

Chunker NewChunker(Reader& src, int64_t min_size, int64_t avg_size, int64_t max_size);

// The 256 gear values, indexed by byte value; each below 2^31, all distinct.
const std::array<uint64_t, 256>& gearTable();

}  // namespace pellomar::dedup

// ParallelZstdDecoder: the plain bytes of a Zstandard stream (RFC 8878),
// its frames decoded on several worker threads at once, each written at
// its own place in the output.
//
// The caller's thread reads the source and cuts it at frame ends (from the
// frame and block headers, without decoding). A frame that states its
// content size (as ZstdFilter writes them) knows where its output starts,
// so a worker decodes it whole, with a context of its own (its checksum
// verified when it carries one), and writes it at that offset: the frames
// of one stream keep `workers` cores busy, their writes included, and
// none waits for the one before it. A frame whose content differs from
// what its header states is refused.
//
// From the first frame that does not state its size (as older writers made
// them), one larger than `frame_limit`, or bytes that are no frame, the
// rest of the stream is decoded in order on the caller's thread, as
// ZstdReader would: a stream of one such frame reads exactly as before.
// Skippable frames are passed over.
//
// On a failure the reported one is the first in the stream's order: the
// source's own error as it came, a damaged or cut frame (the library's
// text, ErrUnexpectedEOF for a stream that ends inside a frame) or the
// output's error, and side() tells which of the three it was. Once
// anything fails, nothing more is read from the source nor handed to
// workers, and run() returns when the workers are through; what was
// written by then is the caller's to remove.
//
// Memory stays bounded whatever the stream: at most `workers` frames wait
// for a worker, each worker holds one frame's input and its output (at
// most `frame_limit` bytes), and the reading side one frame being cut.
// One run at a time; the source and the output must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/compress.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::io {

// Where the pieces of a stream go when they are made out of order: each
// is written at its offset, from several threads at once.
class OffsetWriter {
 public:
  virtual ~OffsetWriter() = default;
  virtual Status write_at(uint64_t offset, std::string_view data) = 0;
};

// An OffsetWriter onto a borrowed file descriptor, with pwrite(2): a
// failure reads "write <name>: <errno text>", as FdWriter's do.
//
// One write at a time: a file system takes a file's lock for each write
// (ext4 spins for it), so writers side by side gain nothing and burn the
// cores the decoders need; here they wait asleep.
class FdOffsetWriter final : public OffsetWriter {
 public:
  FdOffsetWriter(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Status write_at(uint64_t offset, std::string_view data) override;

 private:
  int fd_;
  std::string name_;
  std::mutex mu_;
};

// The longest a frame's header may be.
inline constexpr size_t kZstdHeadBytes = 18;

// The largest frame the decoder decodes whole: a few of ZstdFilter's.
inline constexpr size_t kZstdFrameLimit = 4 * kZstdFrameSize;

class ParallelZstdDecoder {
 public:
  enum class Side { kNone, kSource, kData, kOutput };

  // `workers` at least 1 (smaller values are raised to that).
  explicit ParallelZstdDecoder(int workers, size_t frame_limit = kZstdFrameLimit);

  // Whether a stream that begins with `head` (its first bytes, up to
  // kZstdHeadBytes of them) is one this decoder spreads over its
  // workers: its first frame states a size it decodes whole.
  static bool spreads(std::string_view head, size_t frame_limit = kZstdFrameLimit);

  // Decodes all of `src` into `out` from offset 0; blocks until done or
  // failed (see above). Fails when a decompression context cannot be made.
  Status run(Reader& src, OffsetWriter& out);

  // What the last run's failure came from.
  Side side() const { return side_; }
  // The plain bytes the last run wrote, when it succeeded.
  uint64_t plain_bytes() const { return plain_bytes_; }
  // Of the last run: the frames the workers decoded, and the most frames
  // that were out at once (waiting or being decoded).
  size_t frames_spread() const { return frames_spread_; }
  size_t peak_frames() const { return peak_frames_; }

 private:
  struct Run;

  const int workers_;
  const size_t frame_limit_;
  Side side_ = Side::kNone;
  uint64_t plain_bytes_ = 0;
  size_t frames_spread_ = 0;
  size_t peak_frames_ = 0;
};

}  // namespace pellomar::platform::io

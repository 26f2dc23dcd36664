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
#include <vector>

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

// An OffsetWriter onto a borrowed file descriptor of an empty file, each
// of whose bytes is written once: a failure reads "write <name>: <errno
// text>", as FdWriter's do. finish() ends the writing: the file then holds
// exactly the bytes up to the furthest one written.
//
// A regular file is written through shared mappings of it, its space
// reserved by fallocate(2) ahead of the writes, so that several threads
// fill it side by side: write(2) takes the file's lock for each call, and
// the first touch of each fresh page of the page cache is what costs (on
// a virtual machine whose host backs guest memory a page at a time, a
// cold gigabyte takes seconds on one thread). The space is reserved
// before any page is touched, so a full disk is an error of write_at(),
// never a fault. A window's mapping goes as soon as all of it was
// written: the process holds a few megabytes of the file at a time (its
// mapped pages count as its own), not the whole. Where the file
// cannot be reserved (a file system without fallocate, a pipe), writes go
// through pwrite(2), one at a time (ext4 spins for its lock, burning the
// cores the writers need).
class FdOffsetWriter final : public OffsetWriter {
 public:
  FdOffsetWriter(int fd, std::string name, uint64_t window = uint64_t{2} << 20);
  ~FdOffsetWriter() override;
  FdOffsetWriter(const FdOffsetWriter&) = delete;
  FdOffsetWriter& operator=(const FdOffsetWriter&) = delete;

  Status write_at(uint64_t offset, std::string_view data) override;
  // After the last write_at: the file cut to the furthest byte written,
  // the mappings gone.
  Status finish();
  // Windows mapped now (for tests).
  size_t mapped_windows() const;

 private:
  struct Window {
    char* base = nullptr;
    uint64_t written = 0;
  };
  Status reserve(uint64_t stop);
  Status write_through(uint64_t offset, std::string_view data);
  void unmap_all();

  int fd_;
  std::string name_;
  const uint64_t window_;
  mutable std::mutex mu_;
  bool mapped_ = true;           // guarded by mu_: false once pwrite took over
  uint64_t reserved_ = 0;        // guarded by mu_
  uint64_t end_ = 0;             // guarded by mu_: the furthest byte written
  std::vector<Window> windows_;  // guarded by mu_: by offset / window_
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

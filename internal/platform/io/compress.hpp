// Compression stages: the input comes out as one standard compressed stream;
// and the readers that give the plain bytes of such a stream back.
//
//   GzipFilter  a gzip member (RFC 1952) of deflate data, level 1 to 9 or
//               zlib's default
//   ZstdFilter  a Zstandard frame (RFC 8878) with its content checksum, at
//               a zstd level, optionally compressed by background worker
//               threads of the library (the frame is the same either way);
//               or frames of a given size of input that state it, which
//               readers can decode side by side (ParallelZstdDecoder)
//
// Both follow the Filter contract (filter.hpp): they hold at most one
// output buffer of their own (a few hundred KiB for zstd with workers) and
// hand each filled piece to `out` (zstd: at most ZSTD_CStreamOutSize()
// bytes a piece); finish() writes the end of the stream;
// input after finish() fails with ErrFilterFinished. The first failure (of
// the library or of `out`) is kept and returned by every later call.
//
//   GzipReader  gzip members (RFC 1952) one after another, as `gzip` and
//               GzipFilter write them; the header of the first member is
//               read by create(), so a stream that is not gzip fails there
//   ZstdReader  Zstandard frames (RFC 8878), checksums verified when the
//               frame carries one
//
// The readers hold one input and one output buffer of bounded size whatever
// the stream. A stream that ends inside a member or frame fails with
// ErrUnexpectedEOF, damaged data with the library's text; the first failure
// is returned by every later read. The source must outlive the reader; a
// reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/io.hpp"

struct z_stream_s;
struct gz_header_s;
struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace pellomar::platform::io {

class GzipFilter final : public Filter {
 public:
  // `level` 1 (fastest) to 9 (smallest); anything else means zlib's default.
  // Fails when zlib cannot set up a stream (out of memory).
  static Result<std::unique_ptr<GzipFilter>> create(int level);
  ~GzipFilter() override;
  GzipFilter(const GzipFilter&) = delete;
  GzipFilter& operator=(const GzipFilter&) = delete;

  Status process(std::string_view in, Writer& out) override;
  Status finish(Writer& out) override;

 private:
  GzipFilter();
  Status run(int flush, Writer& out);
  Status fail(Error e);

  std::unique_ptr<z_stream_s> zs_;
  bool initialised_ = false;
  std::string buf_;
  bool finished_ = false;
  std::optional<Error> err_;
};

// The input each of the library's zstd workers compresses at a time: what
// bounds a worker's memory (about twice this, plus its window's tables).
inline constexpr size_t kZstdJobSize = size_t{1} << 20;

// The plain input each zstd frame holds where a stream is cut into frames.
// Frames that state their size and need no history of the one before are
// compressed and decoded side by side; at level 3 the window is this size
// anyway, so the ratio barely moves.
inline constexpr size_t kZstdFrameSize = size_t{1} << 20;

class ZstdFilter final : public Filter {
 public:
  // `level` is a zstd compression level (0: the library's default).
  //
  // With `frame_size` 0 the stream is one frame: with `threads` 1 or less
  // the caller's thread compresses; above 1 the library compresses on that
  // many worker threads of its own (capped by the library), kZstdJobSize
  // bytes a job, while process() only hands over input and writes the
  // jobs' output in input order.
  //
  // Otherwise the input is cut into frames of `frame_size` bytes (the last
  // one holds what is left, an empty input makes one empty frame), each
  // stating its content size. With `threads` 1 or less the caller's thread
  // compresses each frame when it is full; above 1, that many workers
  // compress frames side by side, each with a context of its own, while
  // process() only copies input and writes finished frames in input order:
  // no worker waits for another, and at most threads + 1 frames are out at
  // once, each with its input and room for its output.
  //
  // Either way one stream keeps several cores busy in bounded memory.
  // Fails when a context cannot be made or a parameter is refused (a
  // library without thread support refuses its workers).
  static Result<std::unique_ptr<ZstdFilter>> create(int level, int threads = 1, size_t frame_size = 0);
  ~ZstdFilter() override;
  ZstdFilter(const ZstdFilter&) = delete;
  ZstdFilter& operator=(const ZstdFilter&) = delete;

  Status process(std::string_view in, Writer& out) override;
  Status finish(Writer& out) override;

  // Of a stream cut into frames: the most that were out at once so far (1
  // without workers).
  size_t peak_frames() const;

 private:
  struct Frame;
  struct Pool;

  explicit ZstdFilter(size_t frame_size);
  Status fail(Error e);
  // Compresses `plain` as one frame on this thread and writes it.
  Status compress_here(std::string_view plain, Writer& out);
  // The frame being filled goes to the workers (or is compressed here).
  Status submit(Writer& out);
  // Writes the finished frames at the front; with `all`, waits for every
  // frame, and otherwise for the oldest while too many are out.
  Status drain(Writer& out, bool all);

  const size_t frame_size_;         // 0: one frame
  ZSTD_CCtx_s* cctx_ = nullptr;     // one frame, or frames without workers
  std::string buf_;                 // one frame: the context's output
  std::unique_ptr<Frame> filling_;  // frames; without workers, also where its output goes
  std::unique_ptr<Pool> pool_;
  bool any_ = false;  // a frame was made
  bool finished_ = false;
  std::optional<Error> err_;
};

class GzipReader final : public Reader {
 public:
  static Result<std::unique_ptr<GzipReader>> create(Reader& src);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  Result<size_t> read(char* buf, size_t n) override;

 private:
  explicit GzipReader(Reader& src);
  // Inflates into buf[0, n) and returns how much came out; 0 only at the
  // clean end of the stream.
  Result<size_t> inflate_into(char* buf, size_t n);
  // More input when zlib has used up what it had; false at the source's end.
  Result<bool> refill();
  Error fail(Error e);

  Reader& src_;
  std::unique_ptr<z_stream_s> zs_;
  // zlib fills this while it reads a member's header.
  std::unique_ptr<gz_header_s> head_;
  bool initialised_ = false;
  std::string in_;
  bool src_eof_ = false;
  bool member_end_ = false;  // between members: a new one may follow
  bool done_ = false;
  std::string pending_;  // output made by create() while it read the header
  size_t pending_pos_ = 0;
  std::optional<Error> err_;
};

class ZstdReader final : public Reader {
 public:
  static Result<std::unique_ptr<ZstdReader>> create(Reader& src);
  ~ZstdReader() override;
  ZstdReader(const ZstdReader&) = delete;
  ZstdReader& operator=(const ZstdReader&) = delete;

  Result<size_t> read(char* buf, size_t n) override;

 private:
  explicit ZstdReader(Reader& src);
  Error fail(Error e);

  Reader& src_;
  ZSTD_DCtx_s* dctx_ = nullptr;
  std::string in_;
  size_t in_pos_ = 0, in_end_ = 0;
  bool src_eof_ = false;
  // The last call said the current frame is complete (or none began yet).
  bool frame_done_ = true;
  std::optional<Error> err_;
};

}  // namespace pellomar::platform::io

// Compression stages: the input comes out as one standard compressed stream.
//
//   GzipFilter  a gzip member (RFC 1952) of deflate data, level 1 to 9 or
//               zlib's default
//   ZstdFilter  a Zstandard frame (RFC 8878) with its content checksum, at
//               a zstd level, optionally compressed by background worker
//               threads of the library (the frame is the same either way)
//
// Both follow the Filter contract (filter.hpp): they hold at most one
// output buffer of their own (a few hundred KiB for zstd with workers) and
// hand each filled piece to `out`; finish() writes the end of the stream;
// input after finish() fails with ErrFilterFinished. The first failure (of
// the library or of `out`) is kept and returned by every later call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/filter.hpp"

struct z_stream_s;
struct ZSTD_CCtx_s;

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

class ZstdFilter final : public Filter {
 public:
  // `level` is a zstd compression level (0: the library's default). With
  // `threads` 1 or less the caller's thread compresses; above 1 the library
  // compresses on that many worker threads of its own (capped by the
  // library) while process() only hands over input, so one stream keeps
  // several cores busy. Fails when the context cannot be made or a
  // parameter is refused (a library without thread support refuses
  // workers).
  static Result<std::unique_ptr<ZstdFilter>> create(int level, int threads = 1);
  ~ZstdFilter() override;
  ZstdFilter(const ZstdFilter&) = delete;
  ZstdFilter& operator=(const ZstdFilter&) = delete;

  Status process(std::string_view in, Writer& out) override;
  Status finish(Writer& out) override;

 private:
  ZstdFilter();
  Status fail(Error e);

  ZSTD_CCtx_s* cctx_ = nullptr;
  std::string buf_;
  bool finished_ = false;
  std::optional<Error> err_;
};

}  // namespace pellomar::platform::io

#include "internal/platform/io/compress.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "internal/platform/base/format.hpp"
#include "internal/platform/io/pass_through.hpp"

namespace pellomar::platform::io {

namespace {

// Output is handed on in pieces of this size, so a stage's memory stays
// bounded whatever the input.
constexpr size_t kGzipOut = 64 * 1024;
constexpr size_t kGzipIn = 64 * 1024;

Error zlib_error(const char* what, int rc, const z_stream& zs) {
  return errorf("gzip: %s: %s", what, zs.msg != nullptr ? zs.msg : zError(rc));
}

Error zstd_error(const char* what, size_t rc) { return errorf("zstd: %s: %s", what, ZSTD_getErrorName(rc)); }

}  // namespace

GzipFilter::GzipFilter() : zs_(std::make_unique<z_stream>()) {}

GzipFilter::~GzipFilter() {
  if (initialised_) deflateEnd(zs_.get());
}

Result<std::unique_ptr<GzipFilter>> GzipFilter::create(int level) {
  std::unique_ptr<GzipFilter> f(new GzipFilter());
  if (level < 1 || level > 9) level = Z_DEFAULT_COMPRESSION;
  // 15 window bits plus 16 asks for the gzip wrapper instead of zlib's.
  const int rc = deflateInit2(f->zs_.get(), level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) return zlib_error("init", rc, *f->zs_);
  f->initialised_ = true;
  f->buf_.resize(kGzipOut);
  return f;
}

Status GzipFilter::fail(Error e) {
  err_ = e;
  return e;
}

Status GzipFilter::run(int flush, Writer& out) {
  z_stream& zs = *zs_;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf_.data());
    zs.avail_out = static_cast<uInt>(buf_.size());
    const int rc = deflate(&zs, flush);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) return fail(zlib_error("deflate", rc, zs));
    const size_t made = buf_.size() - zs.avail_out;
    if (made > 0) {
      if (Status st = out.write(std::string_view(buf_.data(), made)); !st.ok()) return fail(st.error());
    }
    if (flush == Z_FINISH) {
      if (rc == Z_STREAM_END) return Status();
    } else if (zs.avail_in == 0 && zs.avail_out != 0) {
      return Status();
    }
  }
}

Status GzipFilter::process(std::string_view in, Writer& out) {
  if (err_) return *err_;
  if (finished_) return Error(ErrFilterFinished);
  // zlib counts input in uInt; larger views go in slices.
  constexpr size_t kSlice = size_t{1} << 30;
  while (!in.empty()) {
    const std::string_view part = in.substr(0, kSlice);
    zs_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    zs_->avail_in = static_cast<uInt>(part.size());
    PLM_TRY(run(Z_NO_FLUSH, out));
    in.remove_prefix(part.size());
  }
  return Status();
}

Status GzipFilter::finish(Writer& out) {
  if (err_) return *err_;
  if (finished_) return Status();
  finished_ = true;
  zs_->next_in = nullptr;
  zs_->avail_in = 0;
  return run(Z_FINISH, out);
}

ZstdFilter::ZstdFilter() = default;

ZstdFilter::~ZstdFilter() { ZSTD_freeCCtx(cctx_); }

Result<std::unique_ptr<ZstdFilter>> ZstdFilter::create(int level, int threads) {
  std::unique_ptr<ZstdFilter> f(new ZstdFilter());
  f->cctx_ = ZSTD_createCCtx();
  if (f->cctx_ == nullptr) return Error("zstd: cannot create a compression context");
  auto set = [&](ZSTD_cParameter p, int v, const char* what) -> Status {
    const size_t rc = ZSTD_CCtx_setParameter(f->cctx_, p, v);
    if (ZSTD_isError(rc)) return zstd_error(what, rc);
    return Status();
  };
  PLM_TRY(set(ZSTD_c_compressionLevel, level == 0 ? ZSTD_CLEVEL_DEFAULT : level, "compression level"));
  // The frame carries a checksum of its content, so a reader detects a
  // damaged artifact instead of restoring wrong data.
  PLM_TRY(set(ZSTD_c_checksumFlag, 1, "checksum"));
  // One worker would only move the work off the caller's thread; the
  // single-threaded stream is cheaper then.
  if (threads > 1) {
    PLM_TRY(set(ZSTD_c_nbWorkers, threads, "workers"));
    // Each worker holds its job's input and output; the library's own
    // job size (four windows) would let eight workers take over 100 MiB.
    PLM_TRY(set(ZSTD_c_jobSize, static_cast<int>(kZstdJobSize), "job size"));
  }
  f->buf_.resize(ZSTD_CStreamOutSize());
  return f;
}

Status ZstdFilter::fail(Error e) {
  err_ = e;
  return e;
}

Status ZstdFilter::process(std::string_view in, Writer& out) {
  if (err_) return *err_;
  if (finished_) return Error(ErrFilterFinished);
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  while (src.pos < src.size) {
    ZSTD_outBuffer dst{buf_.data(), buf_.size(), 0};
    const size_t rc = ZSTD_compressStream2(cctx_, &dst, &src, ZSTD_e_continue);
    if (ZSTD_isError(rc)) return fail(zstd_error("compress", rc));
    if (dst.pos > 0) {
      if (Status st = out.write(std::string_view(buf_.data(), dst.pos)); !st.ok()) return fail(st.error());
    }
  }
  return Status();
}

Status ZstdFilter::finish(Writer& out) {
  if (err_) return *err_;
  if (finished_) return Status();
  finished_ = true;
  ZSTD_inBuffer src{nullptr, 0, 0};
  for (;;) {
    ZSTD_outBuffer dst{buf_.data(), buf_.size(), 0};
    const size_t left = ZSTD_compressStream2(cctx_, &dst, &src, ZSTD_e_end);
    if (ZSTD_isError(left)) return fail(zstd_error("finish", left));
    if (dst.pos > 0) {
      if (Status st = out.write(std::string_view(buf_.data(), dst.pos)); !st.ok()) return fail(st.error());
    }
    if (left == 0) return Status();
  }
}

GzipReader::GzipReader(Reader& src)
    : src_(src), zs_(std::make_unique<z_stream>()), head_(std::make_unique<gz_header>()) {}

GzipReader::~GzipReader() {
  if (initialised_) inflateEnd(zs_.get());
}

Error GzipReader::fail(Error e) {
  err_ = e;
  return e;
}

Result<bool> GzipReader::refill() {
  if (src_eof_) return false;
  in_.resize(kGzipIn);
  PLM_ASSIGN_OR_RETURN(size_t k, src_.read(in_.data(), in_.size()));
  if (k == 0) {
    src_eof_ = true;
    return false;
  }
  zs_->next_in = reinterpret_cast<Bytef*>(in_.data());
  zs_->avail_in = static_cast<uInt>(k);
  return true;
}

Result<std::unique_ptr<GzipReader>> GzipReader::create(Reader& src) {
  std::unique_ptr<GzipReader> r(new GzipReader(src));
  z_stream& zs = *r->zs_;
  // 15 window bits plus 16: a gzip wrapper and nothing else.
  int rc = inflateInit2(&zs, 15 + 16);
  if (rc != Z_OK) return zlib_error("init", rc, zs);
  r->initialised_ = true;
  rc = inflateGetHeader(&zs, r->head_.get());
  if (rc != Z_OK) return zlib_error("header", rc, zs);
  // Inflate until zlib has seen the whole header; whatever data follows it
  // in the same input is kept for the first read().
  r->pending_.resize(kGzipIn);
  size_t got = 0;
  while (r->head_->done == 0) {
    if (zs.avail_in == 0) {
      PLM_ASSIGN_OR_RETURN(bool more, r->refill());
      if (!more) return Error(ErrUnexpectedEOF);
    }
    zs.next_out = reinterpret_cast<Bytef*>(r->pending_.data() + got);
    zs.avail_out = static_cast<uInt>(r->pending_.size() - got);
    rc = inflate(&zs, Z_NO_FLUSH);
    got = r->pending_.size() - zs.avail_out;
    if (rc == Z_STREAM_END) {
      r->member_end_ = true;
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return zlib_error("header", rc, zs);
    if (got == r->pending_.size()) break;
  }
  r->pending_.resize(got);
  return r;
}

Result<size_t> GzipReader::inflate_into(char* buf, size_t n) {
  z_stream& zs = *zs_;
  for (;;) {
    if (member_end_) {
      // Another member may follow; only the end of the source ends the
      // stream cleanly.
      if (zs.avail_in == 0) {
        PLM_ASSIGN_OR_RETURN(bool more, refill());
        if (!more) {
          done_ = true;
          return size_t{0};
        }
      }
      const int rc = inflateReset(&zs);
      if (rc != Z_OK) return zlib_error("reset", rc, zs);
      member_end_ = false;
    }
    // zlib may still hold output when its input is used up, so it is asked
    // even after the source has ended.
    if (zs.avail_in == 0) PLM_TRY(refill());
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(n, size_t{1} << 30));
    const size_t room = zs.avail_out;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    const size_t made = room - zs.avail_out;
    if (rc == Z_STREAM_END) {
      member_end_ = true;
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return zlib_error("inflate", rc, zs);
    }
    if (made > 0) return made;
    if (!member_end_ && zs.avail_in == 0 && src_eof_) return Error(ErrUnexpectedEOF);
  }
}

Result<size_t> GzipReader::read(char* buf, size_t n) {
  if (err_) return *err_;
  if (n == 0) return size_t{0};
  if (pending_pos_ < pending_.size()) {
    const size_t k = std::min(n, pending_.size() - pending_pos_);
    std::memcpy(buf, pending_.data() + pending_pos_, k);
    pending_pos_ += k;
    if (pending_pos_ == pending_.size()) {
      pending_.clear();
      pending_.shrink_to_fit();
      pending_pos_ = 0;
    }
    return k;
  }
  if (done_) return size_t{0};
  auto k = inflate_into(buf, n);
  if (!k.ok()) return fail(k.error());
  return k;
}

ZstdReader::ZstdReader(Reader& src) : src_(src) {}

ZstdReader::~ZstdReader() { ZSTD_freeDCtx(dctx_); }

Result<std::unique_ptr<ZstdReader>> ZstdReader::create(Reader& src) {
  std::unique_ptr<ZstdReader> r(new ZstdReader(src));
  r->dctx_ = ZSTD_createDCtx();
  if (r->dctx_ == nullptr) return Error("zstd: cannot create a decompression context");
  r->in_.resize(ZSTD_DStreamInSize());
  return r;
}

Error ZstdReader::fail(Error e) {
  err_ = e;
  return e;
}

Result<size_t> ZstdReader::read(char* buf, size_t n) {
  if (err_) return *err_;
  if (n == 0) return size_t{0};
  for (;;) {
    if (in_pos_ == in_end_ && !src_eof_) {
      auto k = src_.read(in_.data(), in_.size());
      if (!k.ok()) return fail(k.error());
      in_pos_ = 0;
      in_end_ = *k;
      if (*k == 0) src_eof_ = true;
    }
    ZSTD_inBuffer in{in_.data(), in_end_, in_pos_};
    ZSTD_outBuffer out{buf, n, 0};
    // With no input left the call still flushes what the context holds.
    if (in_pos_ == in_end_ && frame_done_) return size_t{0};
    const size_t rc = ZSTD_decompressStream(dctx_, &out, &in);
    in_pos_ = in.pos;
    if (ZSTD_isError(rc)) return fail(zstd_error("decompress", rc));
    frame_done_ = rc == 0;
    if (out.pos > 0) return out.pos;
    if (in_pos_ == in_end_ && src_eof_ && !frame_done_) return fail(Error(ErrUnexpectedEOF));
  }
}

}  // namespace pellomar::platform::io

#include "internal/platform/io/compress.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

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

// One frame's plain input and, once compressed, its output.
struct ZstdFilter::Frame {
  explicit Frame(size_t frame_size)
      : in(new char[frame_size]),
        out(new char[ZSTD_compressBound(frame_size)]),
        out_room(ZSTD_compressBound(frame_size)) {}
  std::unique_ptr<char[]> in;
  size_t in_size = 0;
  std::unique_ptr<char[]> out;
  const size_t out_room;
  size_t out_size = 0;
  bool taken = false;
  bool done = false;
  std::optional<Error> err;
};

// Workers, each with its own context, and the frames that are out, in
// input order. Finished frames keep their buffers for the next ones, so
// the memory touched stays that of threads + 1 frames.
struct ZstdFilter::Pool {
  ~Pool() {
    {
      std::lock_guard l(mu);
      stop = true;
    }
    ready.notify_all();
    threads.clear();  // joins
    for (ZSTD_CCtx* c : cctxs) ZSTD_freeCCtx(c);
  }

  void work(ZSTD_CCtx* cctx) {
    for (;;) {
      Frame* f = nullptr;
      {
        std::unique_lock l(mu);
        ready.wait(l, [&] {
          if (stop) return true;
          return std::any_of(frames.begin(), frames.end(), [](const auto& x) { return !x->taken; });
        });
        if (stop) return;
        for (auto& x : frames) {
          if (!x->taken) {
            f = x.get();
            break;
          }
        }
        f->taken = true;
      }
      const size_t rc = ZSTD_compress2(cctx, f->out.get(), f->out_room, f->in.get(), f->in_size);
      {
        std::lock_guard l(mu);
        if (ZSTD_isError(rc)) {
          f->err = zstd_error("compress", rc);
        } else {
          f->out_size = rc;
        }
        f->done = true;
      }
      done.notify_all();
    }
  }

  size_t limit = 0;
  std::vector<ZSTD_CCtx*> cctxs;
  std::vector<std::unique_ptr<Frame>> spare;  // only the caller's thread
  mutable std::mutex mu;
  std::condition_variable ready, done;
  std::deque<std::unique_ptr<Frame>> frames;  // guarded by mu
  size_t peak = 0;                            // guarded by mu
  bool stop = false;                          // guarded by mu
  std::vector<std::jthread> threads;          // last: started once the rest is built
};

namespace {

// Sets what every frame is made with: the level, and a checksum of the
// content, so a reader detects a damaged artifact instead of restoring
// wrong data. A frame compressed in one call states its content size.
Status setUpZstd(ZSTD_CCtx* cctx, int level) {
  auto set = [&](ZSTD_cParameter p, int v, const char* what) -> Status {
    const size_t rc = ZSTD_CCtx_setParameter(cctx, p, v);
    if (ZSTD_isError(rc)) return zstd_error(what, rc);
    return Status();
  };
  PLM_TRY(set(ZSTD_c_compressionLevel, level == 0 ? ZSTD_CLEVEL_DEFAULT : level, "compression level"));
  PLM_TRY(set(ZSTD_c_checksumFlag, 1, "checksum"));
  return set(ZSTD_c_contentSizeFlag, 1, "content size");
}

// Hands `data` on in pieces a next stage can take without growing.
Status writeInPieces(std::string_view data, Writer& out) {
  const size_t piece = ZSTD_CStreamOutSize();
  while (!data.empty()) {
    const size_t k = std::min(data.size(), piece);
    PLM_TRY(out.write(data.substr(0, k)));
    data.remove_prefix(k);
  }
  return Status();
}

}  // namespace

ZstdFilter::ZstdFilter(size_t frame_size) : frame_size_(frame_size) {}

ZstdFilter::~ZstdFilter() {
  pool_.reset();
  ZSTD_freeCCtx(cctx_);
}

Result<std::unique_ptr<ZstdFilter>> ZstdFilter::create(int level, int threads, size_t frame_size) {
  std::unique_ptr<ZstdFilter> f(new ZstdFilter(frame_size));
  if (frame_size == 0) {
    f->cctx_ = ZSTD_createCCtx();
    if (f->cctx_ == nullptr) return Error("zstd: cannot create a compression context");
    PLM_TRY(setUpZstd(f->cctx_, level));
    // One worker would only move the work off the caller's thread; the
    // single-threaded stream is cheaper then.
    if (threads > 1) {
      size_t rc = ZSTD_CCtx_setParameter(f->cctx_, ZSTD_c_nbWorkers, threads);
      if (ZSTD_isError(rc)) return zstd_error("workers", rc);
      // Each worker holds its job's input and output; the library's own
      // job size (four windows) would let eight workers take over 100 MiB.
      rc = ZSTD_CCtx_setParameter(f->cctx_, ZSTD_c_jobSize, static_cast<int>(kZstdJobSize));
      if (ZSTD_isError(rc)) return zstd_error("job size", rc);
    }
    f->buf_.resize(ZSTD_CStreamOutSize());
    return f;
  }
  // One worker would only move the work off the caller's thread.
  if (threads <= 1) {
    f->cctx_ = ZSTD_createCCtx();
    if (f->cctx_ == nullptr) return Error("zstd: cannot create a compression context");
    PLM_TRY(setUpZstd(f->cctx_, level));
  } else {
    f->pool_ = std::make_unique<Pool>();
    Pool& p = *f->pool_;
    p.limit = static_cast<size_t>(threads) + 1;
    for (int i = 0; i < threads; ++i) {
      ZSTD_CCtx* c = ZSTD_createCCtx();
      if (c == nullptr) return Error("zstd: cannot create a compression context");
      p.cctxs.push_back(c);
      PLM_TRY(setUpZstd(c, level));
    }
    p.threads.reserve(p.cctxs.size());
    for (ZSTD_CCtx* c : p.cctxs) p.threads.emplace_back([&p, c] { p.work(c); });
  }
  f->filling_ = std::make_unique<Frame>(f->frame_size_);
  return f;
}

Status ZstdFilter::fail(Error e) {
  err_ = e;
  return e;
}

Status ZstdFilter::compress_here(std::string_view plain, Writer& out) {
  Frame& f = *filling_;
  const size_t rc = ZSTD_compress2(cctx_, f.out.get(), f.out_room, plain.data(), plain.size());
  if (ZSTD_isError(rc)) return fail(zstd_error("compress", rc));
  any_ = true;
  if (Status st = writeInPieces(std::string_view(f.out.get(), rc), out); !st.ok()) return fail(st.error());
  return Status();
}

Status ZstdFilter::drain(Writer& out, bool all) {
  Pool& p = *pool_;
  for (;;) {
    std::unique_ptr<Frame> front;
    {
      std::unique_lock l(p.mu);
      if (p.frames.empty()) return Status();
      if (all || p.frames.size() >= p.limit) {
        p.done.wait(l, [&] { return p.frames.front()->done; });
      } else if (!p.frames.front()->done) {
        return Status();
      }
      front = std::move(p.frames.front());
      p.frames.pop_front();
    }
    if (front->err) return fail(*front->err);
    if (Status st = writeInPieces(std::string_view(front->out.get(), front->out_size), out); !st.ok()) {
      return fail(st.error());
    }
    front->in_size = front->out_size = 0;
    front->taken = front->done = false;
    p.spare.push_back(std::move(front));
  }
}

Status ZstdFilter::submit(Writer& out) {
  if (pool_ == nullptr) {
    const Status st = compress_here(std::string_view(filling_->in.get(), filling_->in_size), out);
    filling_->in_size = 0;
    return st;
  }
  PLM_TRY(drain(out, false));
  Pool& p = *pool_;
  std::unique_ptr<Frame> next;
  if (!p.spare.empty()) {
    next = std::move(p.spare.back());
    p.spare.pop_back();
  } else {
    next = std::make_unique<Frame>(frame_size_);
  }
  any_ = true;
  {
    std::lock_guard l(p.mu);
    p.frames.push_back(std::exchange(filling_, std::move(next)));
    p.peak = std::max(p.peak, p.frames.size());
  }
  p.ready.notify_one();
  return Status();
}

Status ZstdFilter::process(std::string_view in, Writer& out) {
  if (err_) return *err_;
  if (finished_) return Error(ErrFilterFinished);
  if (frame_size_ == 0) {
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
  while (!in.empty()) {
    // Without workers a whole frame in the caller's input needs no copy.
    if (pool_ == nullptr && filling_->in_size == 0 && in.size() >= frame_size_) {
      PLM_TRY(compress_here(in.substr(0, frame_size_), out));
      in.remove_prefix(frame_size_);
      continue;
    }
    const size_t take = std::min(in.size(), frame_size_ - filling_->in_size);
    std::memcpy(filling_->in.get() + filling_->in_size, in.data(), take);
    filling_->in_size += take;
    in.remove_prefix(take);
    if (filling_->in_size == frame_size_) PLM_TRY(submit(out));
  }
  return Status();
}

Status ZstdFilter::finish(Writer& out) {
  if (err_) return *err_;
  if (finished_) return Status();
  finished_ = true;
  if (frame_size_ == 0) {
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
  // An empty input still makes one (empty) frame, so the output is a
  // stream every reader takes.
  if (filling_->in_size > 0 || !any_) PLM_TRY(submit(out));
  if (pool_ != nullptr) PLM_TRY(drain(out, true));
  return Status();
}

size_t ZstdFilter::peak_frames() const {
  if (pool_ == nullptr) return 1;
  std::lock_guard l(pool_->mu);
  return pool_->peak;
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

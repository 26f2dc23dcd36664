#include "internal/platform/io/parallel_zstd_decoder.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::platform::io {

namespace {

// The source is read, and output of the in-order part written, in pieces
// of this size.
constexpr size_t kPiece = size_t{1} << 20;

constexpr uint32_t kFrameMagic = 0xFD2FB528u;
constexpr uint32_t kSkippableMagic = 0x184D2A50u;  // the low four bits are free
constexpr size_t kSkippableHead = 8;

Error zstd_error(const char* what, size_t rc) { return errorf("zstd: %s: %s", what, ZSTD_getErrorName(rc)); }

uint64_t little_endian(const unsigned char* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = n; i > 0; --i) v = v << 8 | p[i - 1];
  return v;
}

// What the start of a frame says, read from its header alone.
struct FrameHead {
  enum Kind { kMore, kSized, kUnsized, kSkippable, kNoFrame } kind = kMore;
  uint64_t size = 0;  // kSized: the content; kSkippable: the whole frame
  size_t header = 0;  // kSized: the header's bytes
};

FrameHead read_head(std::string_view b) {
  FrameHead h;
  if (b.size() < 4) return h;
  const auto* p = reinterpret_cast<const unsigned char*>(b.data());
  const uint32_t magic = static_cast<uint32_t>(little_endian(p, 4));
  if ((magic & 0xFFFFFFF0u) == kSkippableMagic) {
    if (b.size() < kSkippableHead) return h;
    h.kind = FrameHead::kSkippable;
    h.size = kSkippableHead + little_endian(p + 4, 4);
    return h;
  }
  if (magic != kFrameMagic) return FrameHead{FrameHead::kNoFrame};
  if (b.size() < 5) return h;
  // The descriptor: content size field (bits 7-6), single segment (5),
  // reserved (3), dictionary id field (1-0); a window byte follows unless
  // the frame is a single segment.
  const unsigned d = p[4];
  if ((d & 0x08) != 0) return FrameHead{FrameHead::kNoFrame};
  const bool single = (d & 0x20) != 0;
  static constexpr size_t kDictBytes[] = {0, 1, 2, 4};
  static constexpr size_t kSizeBytes[] = {0, 2, 4, 8};
  const size_t size_bytes = (d >> 6) == 0 ? (single ? 1 : 0) : kSizeBytes[d >> 6];
  const size_t at = 5 + (single ? 0 : 1) + kDictBytes[d & 3];
  if (b.size() < at + size_bytes) return h;
  if (size_bytes == 0) return FrameHead{FrameHead::kUnsized};
  h.kind = FrameHead::kSized;
  h.size = little_endian(p + at, size_bytes) + (size_bytes == 2 ? 256 : 0);
  h.header = at + size_bytes;
  return h;
}

// The most stored bytes a frame of `plain` content bytes may take: more
// means it lies about its size or is damaged.
uint64_t stored_bound(uint64_t plain, size_t header) { return ZSTD_compressBound(plain) + header + 4 + 64; }

// Bytes read and not yet taken, contiguous; its bytes are never zeroed.
class Bytes {
 public:
  const char* data() const { return p_.get() + start_; }
  size_t size() const { return end_ - start_; }
  bool empty() const { return start_ == end_; }
  std::string_view view() const { return {data(), size()}; }
  void consume(size_t n) {
    start_ += n;
    if (start_ == end_) start_ = end_ = 0;
  }
  // Room for `n` more bytes at the end; grow() counts what went there.
  char* room(size_t n) {
    if (cap_ - end_ < n) {
      const size_t have = size();
      if (cap_ - have >= n) {
        std::memmove(p_.get(), data(), have);
      } else {
        const size_t cap = std::max(cap_ * 2, have + n);
        std::unique_ptr<char[]> p(new char[cap]);
        if (have > 0) std::memcpy(p.get(), data(), have);
        p_ = std::move(p);
        cap_ = cap;
      }
      start_ = 0;
      end_ = have;
    }
    return p_.get() + end_;
  }
  void grow(size_t n) { end_ += n; }

 private:
  std::unique_ptr<char[]> p_;
  size_t cap_ = 0, start_ = 0, end_ = 0;
};

// `n` rounded up to whole pages: a mapping's offset is a multiple of one.
uint64_t whole_pages(uint64_t n) {
  const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  return std::max<uint64_t>((n + page - 1) / page * page, page);
}

// Space is reserved this many windows at a time.
constexpr uint64_t kReserveWindows = 16;

}  // namespace

FdOffsetWriter::FdOffsetWriter(int fd, std::string name, uint64_t window)
    : fd_(fd), name_(std::move(name)), window_(whole_pages(window)) {}

FdOffsetWriter::~FdOffsetWriter() { unmap_all(); }

void FdOffsetWriter::unmap_all() {
  for (Window& w : windows_) {
    if (w.base != nullptr) ::munmap(w.base, window_);
    w.base = nullptr;
  }
}

size_t FdOffsetWriter::mapped_windows() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(windows_.begin(), windows_.end(), [](const Window& w) { return w.base != nullptr; }));
}

Status FdOffsetWriter::write_through(uint64_t offset, std::string_view data) {
  while (!data.empty()) {
    const ssize_t k = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(offset));
    if (k < 0) {
      if (errno == EINTR) continue;
      return base::errno_error(base::strf("write %s", name_), errno);
    }
    data.remove_prefix(static_cast<size_t>(k));
    offset += static_cast<uint64_t>(k);
  }
  return Status();
}

Status FdOffsetWriter::reserve(uint64_t stop) {
  const auto allocate = [&](uint64_t to) {
    int rc;
    do {
      rc = ::fallocate(fd_, 0, static_cast<off_t>(reserved_), static_cast<off_t>(to - reserved_));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? 0 : errno;
  };
  const uint64_t grow = kReserveWindows * window_;
  int err = allocate((stop + grow - 1) / grow * grow);
  // Near a full disk, what is written may still fit where the rounding
  // does not.
  if (err == ENOSPC || err == EFBIG) err = allocate(stop);
  if (err == 0) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return base::errno_error(base::strf("write %s", name_), errno);
    reserved_ = static_cast<uint64_t>(st.st_size);
    return Status();
  }
  if (err == EOPNOTSUPP || err == ENODEV || err == ESPIPE) {
    mapped_ = false;
    return Status();
  }
  return base::errno_error(base::strf("write %s", name_), err);
}

Status FdOffsetWriter::write_at(uint64_t offset, std::string_view data) {
  if (data.empty()) return Status();
  const uint64_t stop = offset + data.size();
  std::unique_lock lock(mu_);
  if (mapped_ && stop > reserved_) PLM_TRY(reserve(stop));
  if (!mapped_) {
    // One write at a time: see the class.
    Status st = write_through(offset, data);
    if (st.ok()) end_ = std::max(end_, stop);
    return st;
  }
  const size_t first = static_cast<size_t>(offset / window_), last = static_cast<size_t>((stop - 1) / window_);
  if (windows_.size() <= last) windows_.resize(last + 1);
  for (size_t w = first; w <= last; ++w) {
    if (windows_[w].base != nullptr) continue;
    void* p = ::mmap(nullptr, window_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, static_cast<off_t>(w * window_));
    if (p == MAP_FAILED && (errno == EACCES || errno == ENODEV) && end_ == 0) {
      // Open for writing only, or a file that cannot be mapped: nothing
      // was written through a mapping yet.
      mapped_ = false;
      lock.unlock();
      return write_at(offset, data);
    }
    if (p == MAP_FAILED) return base::errno_error(base::strf("write %s", name_), errno);
    windows_[w].base = static_cast<char*>(p);
  }
  end_ = std::max(end_, stop);
  struct piece {
    size_t window;
    char* to;
    std::string_view from;
  };
  std::vector<piece> pieces;
  for (uint64_t at = offset; at < stop;) {
    const size_t w = static_cast<size_t>(at / window_);
    const uint64_t within = at - w * window_;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(stop - at, window_ - within));
    pieces.push_back({w, windows_[w].base + within, data.substr(static_cast<size_t>(at - offset), n)});
    at += n;
  }
  // The copies, where the pages are first touched, go on side by side.
  lock.unlock();
  for (const piece& p : pieces) std::memcpy(p.to, p.from.data(), p.from.size());
  lock.lock();
  for (const piece& p : pieces) {
    Window& w = windows_[p.window];
    w.written += p.from.size();
    // Each byte is written once: a whole window is done with.
    if (w.written >= window_ && w.base != nullptr) {
      ::munmap(w.base, window_);
      w.base = nullptr;
    }
  }
  return Status();
}

Status FdOffsetWriter::finish() {
  std::lock_guard lock(mu_);
  unmap_all();
  if (!mapped_ && reserved_ == 0) return Status();
  // The reservation ran ahead of the bytes.
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return base::errno_error(base::strf("write %s", name_), errno);
  if (static_cast<uint64_t>(st.st_size) <= end_) return Status();
  int rc;
  do {
    rc = ::ftruncate(fd_, static_cast<off_t>(end_));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::errno_error(base::strf("write %s", name_), errno);
  return Status();
}

// What one run shares between the reading thread and the workers.
struct ParallelZstdDecoder::Run {
  struct Frame {
    size_t index = 0;
    uint64_t offset = 0;  // of its content in the plain stream
    size_t plain = 0;
    std::string stored;
  };

  Run(OffsetWriter& o, size_t w) : out(o), waiting_limit(w) {}

  // Keeps the failure that comes first in the stream.
  void record(size_t index, Side side, Error e) {
    {
      std::lock_guard l(mu);
      if (fail_index && *fail_index <= index) return;
      fail_index = index;
      fail_side = side;
      fail_error = std::move(e);
    }
    changed.notify_all();
  }

  // Something at or before `index` failed: what follows it is not needed.
  bool failed_by(size_t index) const {
    std::lock_guard l(mu);
    return fail_index && *fail_index <= index;
  }

  // Hands a frame to the workers once one of them can take it soon;
  // false when something failed meanwhile.
  bool hand_out(Frame f) {
    std::unique_lock l(mu);
    changed.wait(l, [&] { return fail_index || waiting.size() < waiting_limit; });
    if (fail_index) return false;
    waiting.push_back(std::move(f));
    ++out_frames;
    peak = std::max(peak, out_frames);
    l.unlock();
    changed.notify_all();
    return true;
  }

  void no_more() {
    {
      std::lock_guard l(mu);
      done = true;
    }
    changed.notify_all();
  }

  void work(ZSTD_DCtx* dctx) {
    std::unique_ptr<char[]> plain;
    size_t room = 0;
    for (;;) {
      Frame f;
      {
        std::unique_lock l(mu);
        changed.wait(l, [&] { return done || !waiting.empty(); });
        if (waiting.empty()) return;
        f = std::move(waiting.front());
        waiting.pop_front();
      }
      changed.notify_all();
      const bool wanted = !failed_by(f.index);
      if (wanted) {
        if (room < f.plain || plain == nullptr) {
          plain.reset(new char[std::max<size_t>(f.plain, 1)]);
          room = std::max<size_t>(f.plain, 1);
        }
        // The library holds the frame to its stated size and checksum.
        const size_t rc = ZSTD_decompressDCtx(dctx, plain.get(), f.plain, f.stored.data(), f.stored.size());
        if (ZSTD_isError(rc)) {
          record(f.index, Side::kData, zstd_error("decompress", rc));
        } else if (rc != f.plain) {
          record(f.index, Side::kData, Error("zstd: decompress: frame content differs from its stated size"));
        } else if (rc > 0) {
          if (Status st = out.write_at(f.offset, std::string_view(plain.get(), rc)); !st.ok()) {
            record(f.index, Side::kOutput, st.error());
          }
        }
      }
      {
        std::lock_guard l(mu);
        --out_frames;
        if (wanted) ++spread;
      }
      changed.notify_all();
    }
  }

  OffsetWriter& out;
  const size_t waiting_limit;
  mutable std::mutex mu;
  std::condition_variable changed;
  std::deque<Frame> waiting;  // guarded by mu, in stream order
  size_t out_frames = 0;      // guarded by mu: waiting or being decoded
  size_t peak = 0;            // guarded by mu
  size_t spread = 0;          // guarded by mu
  bool done = false;          // guarded by mu: no more frames come
  std::optional<size_t> fail_index;
  Side fail_side = Side::kNone;
  std::optional<Error> fail_error;
};

ParallelZstdDecoder::ParallelZstdDecoder(int workers, size_t frame_limit)
    : workers_(std::max(workers, 1)), frame_limit_(frame_limit) {}

bool ParallelZstdDecoder::spreads(std::string_view head, size_t frame_limit) {
  const FrameHead h = read_head(head);
  return h.kind == FrameHead::kSized && h.size <= frame_limit;
}

Status ParallelZstdDecoder::run(Reader& src, OffsetWriter& out) {
  side_ = Side::kNone;
  plain_bytes_ = 0;
  frames_spread_ = peak_frames_ = 0;
  std::vector<ZSTD_DCtx*> dctxs;
  struct freeAll {
    std::vector<ZSTD_DCtx*>& d;
    ~freeAll() {
      for (ZSTD_DCtx* x : d) ZSTD_freeDCtx(x);
    }
  } freed{dctxs};
  for (int i = 0; i <= workers_; ++i) {
    ZSTD_DCtx* d = ZSTD_createDCtx();
    if (d == nullptr) return Error("zstd: cannot create a decompression context");
    dctxs.push_back(d);
  }
  Run r(out, static_cast<size_t>(workers_));
  uint64_t offset = 0;
  {
    std::vector<std::jthread> threads;
    threads.reserve(static_cast<size_t>(workers_));
    for (int i = 0; i < workers_; ++i) threads.emplace_back([&r, d = dctxs[static_cast<size_t>(i)]] { r.work(d); });

    Bytes buf;
    bool eof = false;
    size_t index = 0;
    // More of the source into buf; false when it failed (recorded).
    auto fill = [&]() -> bool {
      auto got = src.read(buf.room(kPiece), kPiece);
      if (!got.ok()) {
        r.record(index, Side::kSource, got.error());
        return false;
      }
      buf.grow(*got);
      if (*got == 0) eof = true;
      return true;
    };
    // Whole frames that state their size go to the workers; `in_order`
    // when the rest is to be decoded here.
    bool in_order = false;
    uint64_t skip = 0;  // of a skippable frame, still to pass over
    bool ok = true;
    while (ok && !r.failed_by(index)) {
      if (skip > 0) {
        if (buf.empty()) {
          if (eof) {
            r.record(index, Side::kData, Error(ErrUnexpectedEOF));
            break;
          }
          ok = fill();
          continue;
        }
        const size_t k = static_cast<size_t>(std::min<uint64_t>(skip, buf.size()));
        buf.consume(k);
        skip -= k;
        continue;
      }
      if (buf.empty() && eof) break;
      const FrameHead h = read_head(buf.view());
      if (h.kind == FrameHead::kMore) {
        if (eof) {
          in_order = true;  // the decoder there reports the cut
          break;
        }
        ok = fill();
        continue;
      }
      if (h.kind == FrameHead::kSkippable) {
        skip = h.size;
        continue;
      }
      if (h.kind != FrameHead::kSized || h.size > frame_limit_) {
        in_order = true;
        break;
      }
      const size_t stored = ZSTD_findFrameCompressedSize(buf.data(), buf.size());
      if (ZSTD_isError(stored)) {
        const bool cut = ZSTD_getErrorCode(stored) == ZSTD_error_srcSize_wrong;
        if (!cut || eof || buf.size() > stored_bound(h.size, h.header)) {
          in_order = true;
          break;
        }
        ok = fill();
        continue;
      }
      Run::Frame f{index, offset, static_cast<size_t>(h.size), std::string(buf.data(), stored)};
      buf.consume(stored);
      if (!r.hand_out(std::move(f))) break;
      offset += h.size;
      ++index;
    }

    if (ok && in_order && !r.failed_by(index)) {
      // The rest as one stream, in order, as ZstdReader reads it.
      ZSTD_DCtx* dctx = dctxs.back();
      std::unique_ptr<char[]> piece(new char[kPiece]);
      bool frame_done = true;
      for (;;) {
        if (r.failed_by(index)) break;
        if (buf.empty() && !eof) {
          if (!fill()) break;
          continue;
        }
        if (buf.empty() && frame_done) break;
        ZSTD_inBuffer in{buf.data(), buf.size(), 0};
        ZSTD_outBuffer o{piece.get(), kPiece, 0};
        const size_t rc = ZSTD_decompressStream(dctx, &o, &in);
        buf.consume(in.pos);
        if (ZSTD_isError(rc)) {
          r.record(index, Side::kData, zstd_error("decompress", rc));
          break;
        }
        frame_done = rc == 0;
        if (o.pos > 0) {
          if (Status st = out.write_at(offset, std::string_view(piece.get(), o.pos)); !st.ok()) {
            r.record(index, Side::kOutput, st.error());
            break;
          }
          offset += o.pos;
        } else if (buf.empty() && eof && !frame_done) {
          r.record(index, Side::kData, Error(ErrUnexpectedEOF));
          break;
        }
      }
    }
    r.no_more();
  }  // joins the workers
  peak_frames_ = r.peak;
  frames_spread_ = r.spread;
  if (r.fail_index) {
    side_ = r.fail_side;
    return *r.fail_error;
  }
  plain_bytes_ = offset;
  return Status();
}

}  // namespace pellomar::platform::io

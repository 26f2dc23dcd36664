#include "internal/platform/io/framed_zstd_file.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::platform::io {

namespace {

// ZSTD_compressBound() bounds this library's own frames; another writer's
// header may take a few bytes more.
constexpr size_t kZstdFrameHeaderMax = 32;

struct SizedFrame {
  size_t content = 0;
  size_t stored = 0;
};

// The frame `bytes` begin with, from its headers alone, when it states a
// content size of at most `frame_limit` and `bytes` hold all of it.
// Frames of unknown size and frames cut short are none: they are left to
// the in-order reader, which tells what is wrong with them where it gets
// there.
std::optional<SizedFrame> sized_frame(std::string_view bytes, size_t frame_limit) {
  const unsigned long long content = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content > frame_limit) {
    return std::nullopt;
  }
  const size_t stored = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
  if (ZSTD_isError(stored) || stored == 0 || stored > bytes.size()) return std::nullopt;
  return SizedFrame{static_cast<size_t>(content), stored};
}

}  // namespace

std::optional<std::string> first_frame_text(std::string_view stored, size_t frame_limit) {
  const auto frame = sized_frame(stored, frame_limit);
  if (!frame) return std::nullopt;
  std::string text(frame->content, '\0');
  const size_t rc = ZSTD_decompress(text.data(), text.size(), stored.data(), frame->stored);
  if (ZSTD_isError(rc) || rc != text.size()) return std::nullopt;
  return text;
}

size_t stored_frame_bound(size_t plain) { return ZSTD_compressBound(plain) + kZstdFrameHeaderMax; }

Result<std::optional<FramedZstdFile>> FramedZstdFile::open(const std::string& path, size_t frame_limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::errno_error(base::strf("open %s", path), errno);
  auto mapped = MappedFile::map(fd, path);
  ::close(fd);
  if (!mapped.ok()) return mapped.error();
  FramedZstdFile f;
  f.stored_ = std::move(*mapped);
  const std::string_view all = f.stored_.bytes();
  size_t at = 0;
  while (at < all.size()) {
    // One frame that is not sized leaves the whole file to the in-order
    // reader.
    const auto frame = sized_frame(all.substr(at), frame_limit);
    if (!frame) return std::optional<FramedZstdFile>();
    // A skippable frame has no content, nor has an empty one: neither is
    // read.
    if (frame->content > 0) f.frames_.push_back({f.size_, at, frame->stored, frame->content});
    f.size_ += static_cast<int64_t>(frame->content);
    at += frame->stored;
  }
  if (f.frames_.empty()) return std::optional<FramedZstdFile>();
  return std::optional<FramedZstdFile>(std::move(f));
}

Status FramedZstdFile::decode(ZSTD_DCtx_s* dctx, size_t k, std::string& into) const {
  const Frame& f = frames_[k];
  into.resize(f.plain);
  const size_t rc = ZSTD_decompressDCtx(dctx, into.data(), into.size(), stored_.bytes().data() + f.stored_at, f.stored);
  if (ZSTD_isError(rc)) return errorf("zstd: decompress frame %d: %s", static_cast<int64_t>(k), ZSTD_getErrorName(rc));
  if (rc != f.plain) {
    return errorf("zstd: decompress frame %d: content differs from its stated size", static_cast<int64_t>(k));
  }
  return Status();
}

size_t FramedZstdFile::frame_of(int64_t pos) const {
  const auto it =
      std::upper_bound(frames_.begin(), frames_.end(), pos, [](int64_t p, const Frame& f) { return p < f.plain_at; });
  return static_cast<size_t>(it - frames_.begin()) - 1;
}

FramedZstdFile::Cursor::Cursor(const FramedZstdFile& file) : file_(file), dctx_(ZSTD_createDCtx()) {}

FramedZstdFile::Cursor::~Cursor() { ZSTD_freeDCtx(dctx_); }

Result<size_t> FramedZstdFile::Cursor::read_at(char* buf, size_t n, int64_t pos) {
  if (pos < 0 || pos >= file_.size_ || n == 0) return size_t{0};
  if (dctx_ == nullptr) return Error("zstd: decompress: no context");
  const size_t k = file_.frame_of(pos);
  if (k != held_) {
    held_ = SIZE_MAX;
    PLM_TRY(file_.decode(dctx_, k, text_));
    held_ = k;
  }
  const auto within = static_cast<size_t>(pos - file_.frames_[k].plain_at);
  const size_t m = std::min(n, text_.size() - within);
  std::copy_n(text_.data() + within, m, buf);
  return m;
}

Result<std::string> FramedZstdFile::Cursor::bytes_at(int64_t pos, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    PLM_ASSIGN_OR_RETURN(size_t m, read_at(out.data() + got, n - got, pos + static_cast<int64_t>(got)));
    if (m == 0) break;
    got += m;
  }
  out.resize(got);
  return out;
}

Status FramedZstdFile::each_frame(int workers, const std::function<Status(std::string_view text)>& each) const {
  const size_t n = frames_.size();
  const size_t w = static_cast<size_t>(std::clamp(workers, 1, 64));
  const size_t depth = 2 * w;
  struct slot {
    size_t frame = SIZE_MAX;  // the frame whose text is here
    std::string text;
    Status st;
  };
  std::vector<slot> slots(depth);
  std::mutex mu;
  std::condition_variable changed;
  size_t used = 0;    // guarded by mu: frames handed to `each` and through
  bool stop = false;  // guarded by mu
  std::atomic<size_t> next{0};
  const auto work = [&] {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    for (;;) {
      const size_t k = next.fetch_add(1);
      if (k >= n) break;
      {
        std::unique_lock l(mu);
        // The slot is free once the frame `depth` before this one was used.
        changed.wait(l, [&] { return stop || k < used + depth; });
        if (stop) break;
      }
      slot& s = slots[k % depth];
      Status st = dctx == nullptr ? Status(Error("zstd: decompress: no context")) : decode(dctx, k, s.text);
      {
        std::lock_guard l(mu);
        s.st = std::move(st);
        s.frame = k;
      }
      changed.notify_all();
    }
    ZSTD_freeDCtx(dctx);
  };
  Status result;
  {
    std::vector<std::jthread> pool;
    pool.reserve(w);
    for (size_t i = 0; i < std::min(w, n); ++i) pool.emplace_back(work);
    for (size_t k = 0; k < n && result.ok(); ++k) {
      slot& s = slots[k % depth];
      {
        std::unique_lock l(mu);
        changed.wait(l, [&] { return s.frame == k; });
      }
      // No worker touches the slot until `used` passes this frame.
      result = s.st.ok() ? each(s.text) : s.st;
      {
        std::lock_guard l(mu);
        used = k + 1;
      }
      changed.notify_all();
    }
    {
      std::lock_guard l(mu);
      stop = true;
    }
    changed.notify_all();
  }
  return result;
}

}  // namespace pellomar::platform::io

// FramedZstdFile: the plain text of a Zstandard file (RFC 8878) read at
// any place without writing it out first.
//
// A file whose frames each state their content size (as ZstdFilter cuts a
// stream into frames) is indexed from its frame and block headers alone:
// each frame's place in the file and in the plain text. A reader at any
// offset then decodes just the frame that holds it. A restore that reads
// a dump at many places at once so needs no plain copy as large as the
// data, whose writing into fresh page cache can cost more than the
// decoding itself.
//
// The index is fixed once made and may be shared by threads; each thread
// reads through a Cursor of its own, which keeps the frame it decoded
// last (at most the frame limit of memory). Every frame is decoded whole
// with its checksum verified when it carries one; a frame whose content
// differs from its stated size is refused. Only for files the process
// owns for the index's life (the file is mapped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/mapped_file.hpp"

struct ZSTD_DCtx_s;

namespace pellomar::platform::io {

// The text of the frame `stored` begins with, when that frame states a
// content size of at most `frame_limit` and `stored` holds all of it;
// none otherwise (a damaged frame too: whoever reads it in order reports
// that where it gets there).
std::optional<std::string> first_frame_text(std::string_view stored, size_t frame_limit);
// The most bytes a frame of `plain` bytes of content is stored in.
size_t stored_frame_bound(size_t plain);

class FramedZstdFile {
 public:
  FramedZstdFile() = default;
  FramedZstdFile(FramedZstdFile&&) noexcept = default;
  FramedZstdFile& operator=(FramedZstdFile&&) noexcept = default;

  // The index of the file at `path` when each of its frames states a
  // content size of at most `frame_limit` (skippable frames are passed
  // over); none for any other file (older writers' one frame, a frame of
  // unknown size, bytes that are no frame, a cut last frame, an empty
  // file), which is left to be read in order. Fails only when the file
  // can't be opened or mapped ("open PATH: ...", "map PATH: ...").
  static Result<std::optional<FramedZstdFile>> open(const std::string& path, size_t frame_limit);

  // The plain text's length.
  int64_t size() const { return size_; }
  size_t frames() const { return frames_.size(); }

  // Reads at its own places: a frame is decoded when a read first reaches
  // it and kept until a read leaves it.
  class Cursor {
   public:
    explicit Cursor(const FramedZstdFile& file);
    ~Cursor();
    Cursor(const Cursor&) = delete;
    Cursor& operator=(const Cursor&) = delete;

    // Up to `n` bytes of the text from `pos` into `buf`: fewer at a frame's
    // end, 0 at or past the text's end. A damaged frame: "zstd: decompress
    // frame K: ...".
    Result<size_t> read_at(char* buf, size_t n, int64_t pos);
    // Up to `n` bytes from `pos`, across frames: fewer only at the end.
    Result<std::string> bytes_at(int64_t pos, size_t n);

   private:
    const FramedZstdFile& file_;
    ZSTD_DCtx_s* dctx_ = nullptr;
    size_t held_ = SIZE_MAX;  // the frame in text_
    std::string text_;
  };

  // Each frame's text in order through `each` on the caller's thread, the
  // frames ahead decoded on `workers` threads meanwhile (at most twice as
  // many frames held as workers). The first failure (a damaged frame, or
  // what `each` returned) ends the pass and is returned; the workers are
  // through when this returns.
  Status each_frame(int workers, const std::function<Status(std::string_view text)>& each) const;

 private:
  struct Frame {
    int64_t plain_at = 0;
    size_t stored_at = 0;
    size_t stored = 0;
    size_t plain = 0;
  };
  // Decodes frame `k` into `into` (resized to its content).
  Status decode(ZSTD_DCtx_s* dctx, size_t k, std::string& into) const;
  // The frame holding text offset `pos` (< size()).
  size_t frame_of(int64_t pos) const;

  MappedFile stored_;
  std::vector<Frame> frames_;  // frames with content, in order
  int64_t size_ = 0;
};

}  // namespace pellomar::platform::io

// Reader and Writer: the two small interfaces that streaming stages speak.
//
// Backup data flows dump -> compress -> encrypt -> hash -> write through
// chains of these, each stage holding a bounded buffer, so no stage ever
// needs a whole artifact in memory.
//
// read() fills up to `n` bytes and returns how many it wrote; 0 means the
// end of the stream (and only that: a stage that has nothing yet blocks).
// write() takes all of `data` or fails. close() on a Writer flushes and
// finishes the stream (a trailer, a final chunk, a rename into place); a
// Writer destroyed without close() has not produced a valid stream, and
// stages that own files or objects discard what they wrote. None of these
// objects is safe for concurrent use by several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "internal/platform/base/error.hpp"

namespace pellomar::platform::io {

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::string_view data) = 0;
  virtual Status close() { return Status(); }
};

// The end of a stream where more was expected: before the first byte of a
// record (ErrEOF) or inside it (ErrUnexpectedEOF). Formats with records of
// known length report a cut stream with these, so callers can tell a clean
// end between records from a truncated one.
inline constexpr Sentinel ErrEOF{"EOF"};
inline constexpr Sentinel ErrUnexpectedEOF{"unexpected EOF"};
inline constexpr Sentinel ErrTooLarge{"stream larger than allowed"};

// Reads until `buf` is full or the stream ends; returns the count read.
Result<size_t> read_full(Reader& r, char* buf, size_t n);
// Exactly `n` bytes, or ErrEOF when the stream ended before the first of
// them, or ErrUnexpectedEOF when it ended inside them.
Status read_exact(Reader& r, char* buf, size_t n);
// Copies everything from `r` to `w` through a buffer of `buffer_size` bytes
// (without closing `w`); returns the count copied.
Result<uint64_t> copy(Reader& r, Writer& w, size_t buffer_size = 64 * 1024);
// The same with the writes on a thread of their own, one buffer behind the
// reads, for a reader and a writer that each cost a core's time (a
// decryption into a file). `r` fills the buffers in place, so the hand-over
// copies nothing. The first failure of either side ends the copy: a failed
// write is reported at the next hand-over, and nothing is read after it.
Result<uint64_t> copy_overlapped(Reader& r, Writer& w, size_t buffer_size = size_t{1} << 20);
// Reads the rest of the stream; fails with ErrTooLarge once more than
// `limit` bytes come.
Result<std::string> read_all(Reader& r, size_t limit);

// A Reader over bytes held elsewhere (which must outlive it).
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Hands out `head` (bytes already taken from a stream) and then the rest
// of that stream: the whole stream again, for a second reader.
class HeadThenReader final : public Reader {
 public:
  HeadThenReader(std::string head, Reader& rest) : head_(std::move(head)), rest_(rest) {}
  Result<size_t> read(char* buf, size_t n) override;

 private:
  std::string head_;
  size_t pos_ = 0;
  Reader& rest_;
};

// A Writer that appends to a string it owns.
class StringWriter final : public Writer {
 public:
  Status write(std::string_view data) override {
    out_.append(data);
    return Status();
  }
  std::string& str() { return out_; }

 private:
  std::string out_;
};

// A Writer that keeps only the last `limit` bytes written to it (a child's
// error output, say: long at times, and only its end is wanted).
class TailWriter final : public Writer {
 public:
  explicit TailWriter(size_t limit) : limit_(limit) {}
  Status write(std::string_view data) override;
  // The last `limit` bytes, or everything when fewer came.
  std::string str() const;
  // More came than was kept.
  bool cut() const { return cut_ || buf_.size() > limit_; }

 private:
  size_t limit_;
  std::string buf_;
  bool cut_ = false;
};

}  // namespace pellomar::platform::io

namespace pellomar {
using platform::io::Reader;
using platform::io::Writer;
}  // namespace pellomar

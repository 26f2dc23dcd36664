// BufferedSource: a Reader over another Reader with a small look-ahead
// buffer, so that a format's magic can be inspected before the reader for
// that format consumes it.
//
// Large reads bypass the buffer once it is drained, so wrapping costs no copy
// for the 64 KiB chunk records of the encrypted stream. The underlying reader
// must outlive this object. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/base/io.hpp"

namespace pellomar::crypto {

// End of input where more was expected: nothing at all arrived (ErrEOF) or
// only part of it (ErrUnexpectedEOF).
inline constexpr Sentinel ErrEOF{"EOF"};
inline constexpr Sentinel ErrUnexpectedEOF{"unexpected EOF"};

class BufferedSource final : public Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufferedSource(Reader& src, size_t size = kDefaultSize);

  size_t buffer_size() const { return cap_; }

  // Up to `n` (<= buffer_size()) bytes without consuming them; fewer only at
  // the end of the source.
  Result<std::string_view> peek(size_t n);

  Result<size_t> read(char* buf, size_t n) override;

  // Exactly `n` bytes, or ErrEOF when the source ended before the first of
  // them, or ErrUnexpectedEOF when it ended inside them.
  Status read_exact(char* buf, size_t n);

 private:
  Reader& src_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace pellomar::crypto

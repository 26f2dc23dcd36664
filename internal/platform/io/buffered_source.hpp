// BufferedSource: a Reader over another Reader with a small look-ahead
// buffer, so that a format's magic can be inspected before the reader for
// that format consumes it.
//
// Large reads bypass the buffer once it is drained, so wrapping costs no copy
// for large records such as the 64 KiB chunks of the encrypted stream; records
// of known length are read with read_exact() (io.hpp). The underlying reader
// must outlive this object. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::io {

class BufferedSource final : public Reader {
 public:
  static constexpr size_t kDefaultSize = 4096;

  explicit BufferedSource(Reader& src, size_t size = kDefaultSize);

  size_t buffer_size() const { return cap_; }

  // Up to `n` (<= buffer_size()) bytes without consuming them; fewer only at
  // the end of the source.
  Result<std::string_view> peek(size_t n);

  Result<size_t> read(char* buf, size_t n) override;

 private:
  Reader& src_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

}  // namespace pellomar::platform::io

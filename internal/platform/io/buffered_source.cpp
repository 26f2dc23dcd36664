/*
 * Serves reads and look-ahead from one buffer whose unread bytes lie in [pos_, end_). peek fills
 * it without moving pos_, and read drains it before asking the source again, so bytes come out in
 * source order.
 */
#include "internal/platform/io/buffered_source.hpp"

#include <algorithm>
#include <cstring>

namespace pellomar::platform::io {

BufferedSource::BufferedSource(Reader& src, size_t size)
    : src_(src), buf_(std::make_unique<char[]>(std::max<size_t>(size, 16))), cap_(std::max<size_t>(size, 16)) {}

Result<std::string_view> BufferedSource::peek(size_t n) {
  n = std::min(n, cap_);
  if (end_ - pos_ < n && pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  while (end_ - pos_ < n && !eof_) {
    // There is room here: fewer than n <= cap_ bytes are held and they start at 0, so the source
    // is not asked for 0 bytes.
    PLM_ASSIGN_OR_RETURN(size_t k, src_.read(buf_.get() + end_, cap_ - end_));
    if (k == 0) eof_ = true;
    end_ += k;
  }
  // The view points into the buffer, so it holds only until the next peek or read.
  return std::string_view(buf_.get() + pos_, std::min(n, end_ - pos_));
}

Result<size_t> BufferedSource::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (pos_ < end_) {
    const size_t k = std::min(n, end_ - pos_);
    std::memcpy(buf, buf_.get() + pos_, k);
    pos_ += k;
    return k;
  }
  if (eof_) return size_t{0};
  if (n >= cap_) {
    PLM_ASSIGN_OR_RETURN(size_t k, src_.read(buf, n));
    if (k == 0) eof_ = true;
    return k;
  }
  pos_ = end_ = 0;
  PLM_ASSIGN_OR_RETURN(size_t k, src_.read(buf_.get(), cap_));
  if (k == 0) {
    eof_ = true;
    return size_t{0};
  }
  end_ = k;
  const size_t c = std::min(n, k);
  std::memcpy(buf, buf_.get(), c);
  pos_ = c;
  return c;
}

}  // namespace pellomar::platform::io

/*
 * Refills the buffer of dumpSource and cuts lines out of it. Unread bytes lie between pos_ and
 * end_; fill() appends at end_, while readLine() takes window after window and consumes each until
 * a line feed turns up.
 */
#include "cmd/agent/rowcount/dump_source.hpp"

#include <algorithm>
#include <cstring>

namespace pellomar::agent::rowcount {

dumpSource::dumpSource(Reader& src, size_t capacity)
    : src_(src), buf_(new char[std::max<size_t>(capacity, 1)]), cap_(std::max<size_t>(capacity, 1)) {}

Result<bool> dumpSource::fill(size_t n) {
  n = std::min(n, cap_);
  // Bytes move to the front only when n does not fit behind pos_: with capacity 8, pos_ 6, end_ 7
  // and n 4, one byte moves.
  if (end_ - pos_ < n && (pos_ > 0 && cap_ - pos_ < n)) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (pos_ == end_) pos_ = end_ = 0;
  // A read into no room would come back as 0, which means the end.
  while (end_ - pos_ < n && end_ < cap_ && !eof_ && !err_) {
    auto k = src_.read(buf_.get() + end_, cap_ - end_);
    if (!k.ok()) {
      err_ = k.error();
    } else if (*k == 0) {
      eof_ = true;
    } else {
      end_ += *k;
    }
  }
  if (end_ > pos_) return true;
  if (err_) return *err_;
  return false;
}

Result<dumpSource::lineRead> dumpSource::readLine(std::string& line, size_t keep) {
  lineRead r;
  size_t kept = 0;
  for (;;) {
    PLM_ASSIGN_OR_RETURN(bool have, more());
    // An unterminated last line returns here with both `any` and `eof` set.
    if (!have) {
      r.eof = true;
      return r;
    }
    r.any = true;
    const std::string_view w = window();
    const void* nl = std::memchr(w.data(), '\n', w.size());
    const size_t take = nl != nullptr ? static_cast<const char*>(nl) - w.data() + 1 : w.size();
    const size_t room = keep - kept;
    if (take > room) r.cut = true;
    const size_t k = std::min(take, room);
    line.append(w.data(), k);
    kept += k;
    consume(take);
    if (nl != nullptr) return r;
  }
}

}  // namespace pellomar::agent::rowcount

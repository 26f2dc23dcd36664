#include "internal/platform/io/io.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace pellomar::platform::io {

Result<size_t> read_full(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto k = r.read(buf + got, n - got);
    if (!k.ok()) return std::move(k).error();
    if (*k == 0) break;
    got += *k;
  }
  return got;
}

Status read_exact(Reader& r, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    PLM_ASSIGN_OR_RETURN(size_t k, r.read(buf + got, n - got));
    if (k == 0) return got == 0 ? Error(ErrEOF) : Error(ErrUnexpectedEOF);
    got += k;
  }
  return Status();
}

Result<uint64_t> copy(Reader& r, Writer& w, size_t buffer_size) {
  std::vector<char> buf(std::max<size_t>(buffer_size, 1));
  uint64_t total = 0;
  for (;;) {
    auto k = r.read(buf.data(), buf.size());
    if (!k.ok()) return std::move(k).error();
    if (*k == 0) return total;
    PLM_TRY(w.write(std::string_view(buf.data(), *k)));
    total += *k;
  }
}

Result<std::string> read_all(Reader& r, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto k = r.read(buf, sizeof buf);
    if (!k.ok()) return std::move(k).error();
    if (*k == 0) return out;
    if (out.size() + *k > limit) return Error(ErrTooLarge);
    out.append(buf, *k);
  }
}

Result<size_t> StringReader::read(char* buf, size_t n) {
  const size_t k = std::min(n, data_.size() - pos_);
  if (k > 0) std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

Status TailWriter::write(std::string_view data) {
  buf_.append(data);
  // Trimmed in batches, so a long stream of small writes costs no more than
  // copying each byte twice.
  if (buf_.size() > 2 * limit_ + 4096) {
    buf_.erase(0, buf_.size() - limit_);
    cut_ = true;
  }
  return Status();
}

std::string TailWriter::str() const {
  if (buf_.size() <= limit_) return buf_;
  return buf_.substr(buf_.size() - limit_);
}

}  // namespace pellomar::platform::io

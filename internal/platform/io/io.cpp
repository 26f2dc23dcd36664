#include "internal/platform/io/io.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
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

namespace {

// The writing side of copy_overlapped: one buffer in flight at a time.
class overlappedWriter {
 public:
  overlappedWriter(Writer& w, size_t size) : w_(w), out_(size) {
    worker_ = std::thread([this] { run(); });
  }
  ~overlappedWriter() { (void)stop(); }

  // Waits for the buffer in writing to go out, then swaps `filled` (its
  // first `n` bytes to write) with it.
  Status hand_over(std::vector<char>& filled, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return pending_ == 0; });
    if (!failed_.ok()) return failed_;
    filled.swap(out_);
    pending_ = n;
    cv_.notify_all();
    return Status();
  }
  // Lets the last buffer go out and ends the thread; the first failure.
  Status stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (worker_.joinable()) worker_.join();
    return failed_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return pending_ > 0 || stopping_; });
      if (pending_ == 0) return;
      lock.unlock();
      Status st = failed_.ok() ? w_.write(std::string_view(out_.data(), pending_)) : Status();
      lock.lock();
      if (!st.ok()) failed_ = st;
      pending_ = 0;
      cv_.notify_all();
    }
  }

  Writer& w_;
  std::vector<char> out_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t pending_ = 0;  // bytes of out_ to write; 0 while the thread waits
  bool stopping_ = false;
  Status failed_;       // written by the thread, read under mu_ or after join
  std::thread worker_;  // last: it starts once the rest is there
};

}  // namespace

Result<uint64_t> copy_overlapped(Reader& r, Writer& w, size_t buffer_size) {
  std::vector<char> fill(std::max<size_t>(buffer_size, 1));
  overlappedWriter out(w, fill.size());
  uint64_t total = 0;
  for (;;) {
    PLM_ASSIGN_OR_RETURN(size_t n, read_full(r, fill.data(), fill.size()));
    if (n > 0) PLM_TRY(out.hand_over(fill, n));
    total += n;
    if (n < fill.size()) break;
  }
  PLM_TRY(out.stop());
  return total;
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

Result<size_t> HeadThenReader::read(char* buf, size_t n) {
  if (pos_ < head_.size()) {
    const size_t k = std::min(n, head_.size() - pos_);
    std::memcpy(buf, head_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  return rest_.read(buf, n);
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

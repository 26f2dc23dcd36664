/*
 * Passes bytes between two threads through a string whose unread part runs from off_ to its end,
 * guarded by mu_. Both sides wait on one condition variable, so each change of state notifies it.
 * Closing either end wakes the other.
 */
#include "storage/pipe.hpp"

#include <algorithm>
#include <cstring>

namespace pellomar::agent::storage {

Status Pipe::write(std::string_view data) {
  std::unique_lock<std::mutex> lock(mu_);
  while (!data.empty()) {
    // Data larger than the capacity goes in pieces: with cap_ 4, ten bytes pass as 4, 4 and 2 if
    // the reader empties the buffer each time.
    cv_.wait(lock, [&] { return reader_done_ || buf_.size() - off_ < cap_; });
    if (reader_done_) return ErrClosedPipe;
    if (off_ > 0 && off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    const size_t room = cap_ - (buf_.size() - off_);
    const size_t k = std::min(room, data.size());
    buf_.append(data.substr(0, k));
    data.remove_prefix(k);
    cv_.notify_all();
  }
  return Status();
}

void Pipe::close_write(Status st) {
  std::lock_guard<std::mutex> lock(mu_);
  writer_done_ = true;
  if (!st.ok()) writer_err_ = st.error();
  cv_.notify_all();
}

Result<size_t> Pipe::read(char* out, size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return off_ < buf_.size() || writer_done_ || reader_done_; });
  if (reader_done_) return Error(ErrClosedPipe);
  if (off_ < buf_.size()) {
    const size_t k = std::min(n, buf_.size() - off_);
    std::memcpy(out, buf_.data() + off_, k);
    off_ += k;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    cv_.notify_all();
    return k;
  }
  // Reached only when no bytes are left, so buffered data is delivered before the writer's error.
  if (writer_err_.has_value()) return *writer_err_;
  return size_t{0};
}

void Pipe::close_read() {
  std::lock_guard<std::mutex> lock(mu_);
  reader_done_ = true;
  cv_.notify_all();
}

}  // namespace pellomar::agent::storage

/*
 * Moves bytes from a writing thread to a reading thread through one bounded string. Unread bytes
 * run from pos_ to the end of buf_: write() appends there and read() advances pos_. Both sides
 * wait on changed_ under mu_, so a change that can unblock the other side has to be followed by a
 * notify.
 */
#include "internal/platform/io/pipe.hpp"

#include <algorithm>
#include <cstring>

namespace pellomar::platform::io {

// A capacity of 0 would leave write() waiting for room that never comes.
Pipe::Pipe(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

Status Pipe::write(std::string_view data) {
  std::unique_lock lock(mu_);
  while (!data.empty()) {
    changed_.wait(lock, [&] { return read_closed_ || write_closed_ || buf_.size() - pos_ < capacity_; });
    if (read_closed_) return Error(ErrPipeClosed);
    if (write_closed_) return Error("write on a closed pipe");
    if (pos_ > 0 && pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    }
    const size_t k = std::min(data.size(), capacity_ - (buf_.size() - pos_));
    buf_.append(data.substr(0, k));
    data.remove_prefix(k);
    // Notified inside the loop, as the next round may wait for room that only the reader can make.
    changed_.notify_all();
  }
  return Status();
}

Result<size_t> Pipe::read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return pos_ < buf_.size() || write_closed_ || read_closed_; });
  if (pos_ < buf_.size()) {
    const size_t k = std::min(n, buf_.size() - pos_);
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    // Room again: move what is left to the front once the front is half
    // the buffer, so the buffer never grows past twice the capacity.
    if (pos_ == buf_.size()) {
      buf_.clear();
      pos_ = 0;
    } else if (pos_ >= capacity_) {
      // With capacity 8, pos_ at 5 and 3 bytes unread, the writer can add 5, making 13. Reading 5
      // more puts pos_ at 10, and this drops those 10 and keeps 3.
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    changed_.notify_all();
    return k;
  }
  if (read_closed_) return Error("read on a closed pipe");
  if (write_err_) return *write_err_;
  return size_t{0};
}

void Pipe::close_write(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  if (write_closed_) return;
  write_closed_ = true;
  write_err_ = std::move(err);
  changed_.notify_all();
}

void Pipe::close_read() {
  std::lock_guard lock(mu_);
  if (read_closed_) return;
  read_closed_ = true;
  buf_.clear();
  pos_ = 0;
  changed_.notify_all();
}

}  // namespace pellomar::platform::io

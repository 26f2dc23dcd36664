/*
 * Moves bytes between a non-blocking socket and a growable buffer. Held bytes lie in [beg_, end_)
 * of a buffer of cap_ bytes; recv_some appends behind them and the caller takes them off the
 * front. Both directions try the system call first, unless a read is told to wait, and turn to
 * wait when the socket would block. Header growth is charged to the shared budget until release,
 * release_all or the destructor refunds it.
 */
#include "internal/platform/http/wire.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"
#include "internal/platform/http/response.hpp"

namespace pellomar::platform::http::detail {

using base::MonoTime;
using Clock = std::chrono::steady_clock;

// Rounding down would turn a remaining 0.4 ms into 0 and make wait spin until the deadline;
// rounded up it is 1. Long spans are capped because poll takes an int.
int poll_timeout_ms(Duration d) {
  if (d <= Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

Wire::Wire(int fd, size_t initial_buffer, size_t max_header_bytes, HeaderBudget* budget)
    : fd_(fd), initial_(std::max<size_t>(initial_buffer, 512)), max_header_bytes_(max_header_bytes), budget_(budget) {}

Wire::~Wire() { refund(); }

void Wire::refund() {
  if (budget_ != nullptr && charged_ > 0) budget_->used.fetch_sub(charged_);
  charged_ = 0;
}

// The held bytes move to the front of a new block, so pointers from data() are void afterwards. n
// must be at least the held count; 0 frees the buffer and is passed only when nothing is held.
void Wire::resize(size_t n) {
  const size_t held = end_ - beg_;
  std::unique_ptr<char[]> next;
  if (n > 0) {
    next.reset(new char[n]);
    if (held > 0) std::memcpy(next.get(), buf_.get() + beg_, held);
  }
  buf_ = std::move(next);
  cap_ = n;
  beg_ = 0;
  end_ = held;
}

void Wire::reserve(size_t n) {
  if (cap_ < n) resize(std::max(n, end_ - beg_));
}

void Wire::release_all() {
  if (beg_ == end_ && cap_ > 0) {
    resize(0);
    refund();
  }
}

void Wire::release() {
  if (beg_ == end_ && cap_ > initial_) {
    resize(0);
    refund();
  }
}

Status Wire::wait(short events, MonoTime deadline, bool use_inactivity) {
  for (;;) {
    int timeout = 0;
    if (use_inactivity) {
      // An EINTR starts the full inactivity span again, whereas a deadline is measured anew on
      // every turn.
      timeout = poll_timeout_ms(inactivity);
    } else {
      const auto left = deadline - Clock::now();
      if (left <= Duration::zero()) return Error(ErrTimeout);
      timeout = poll_timeout_ms(left);
    }
    pollfd pfd{fd_, events, 0};
    const int r = ::poll(&pfd, 1, timeout);
    if (r > 0) return Status();
    if (r == 0) {
      if (use_inactivity) return Error(ErrTimeout);
      continue;  // re-check the deadline (poll rounds to milliseconds)
    }
    if (errno != EINTR) return errorf("http: poll: %s", base::errno_text(errno));
  }
}

Result<size_t> Wire::recv_some(MonoTime deadline, bool use_inactivity, bool wait_first) {
  if (cap_ == 0) {
    resize(initial_);
  } else if (end_ == cap_) {
    if (beg_ > 0) {
      std::memmove(buf_.get(), buf_.get() + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    } else {
      const size_t limit = std::max(max_header_bytes_ + initial_, kBodyReadSize);
      if (cap_ >= limit) return Error(ErrHeaderTooLarge);
      const size_t next = std::min(limit, cap_ * 2);
      // Charges only the step beyond what was drawn before: with an initial size of 4096, growing
      // to 8192 charges 4096, and going on to 16384 charges 16384 - 4096 - 4096 = 8192.
      const size_t charge = next - initial_ - charged_;
      if (budget_ != nullptr && budget_->max > 0) {
        // Adding first and taking back on refusal keeps the check sound across threads; a load
        // followed by an add would let two connections both claim the last free bytes.
        if (budget_->used.fetch_add(charge) + charge > budget_->max) {
          budget_->used.fetch_sub(charge);
          return Error(ErrHeaderMemory);
        }
      } else if (budget_ != nullptr) {
        budget_->used.fetch_add(charge);
      }
      charged_ += charge;
      resize(next);
    }
  }
  // Right after an answer the next request is rarely there yet: waiting
  // first saves the read that would only say so.
  if (wait_first) PLM_TRY(wait(POLLIN, deadline, use_inactivity));
  for (;;) {
    const ssize_t n = ::recv(fd_, buf_.get() + end_, cap_ - end_, 0);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return static_cast<size_t>(n);
    }
    if (n == 0) return size_t{0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      PLM_TRY(wait(POLLIN, deadline, use_inactivity));
      continue;
    }
    if (errno == ECONNRESET || errno == EPIPE) return Error(ErrConnectionClosed);
    return errorf("http: read: %s", base::errno_text(errno));
  }
}

Status Wire::send_all(iovec* iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        PLM_TRY(wait(POLLOUT, write_deadline, lifted));
        continue;
      }
      if (errno == EPIPE || errno == ECONNRESET) return Error(ErrConnectionClosed);
      return errorf("http: write: %s", base::errno_text(errno));
    }
    size_t left = static_cast<size_t>(n);
    // A short write may end inside a piece: with pieces of 10 and 20 bytes and 15 sent, the first
    // is dropped and the second starts 5 bytes later with 15 left. The >= also skips empty pieces.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return Status();
}

}  // namespace pellomar::platform::http::detail

#include "internal/platform/http/wire.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "internal/platform/base/format.hpp"
#include "internal/platform/http/response.hpp"

namespace pellomar::platform::http::detail {

using base::MonoTime;
using Clock = std::chrono::steady_clock;

namespace {

// Socket read buffer; grows up to the header limit while a header arrives.
constexpr size_t kReadBuffer = 64 * 1024;

}  // namespace

int poll_timeout_ms(Duration d) {
  if (d <= Duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms);
}

std::string errno_message(int e) { return std::generic_category().message(e); }

Wire::Wire(int fd, size_t max_header_bytes) : fd_(fd), max_header_bytes_(max_header_bytes), buf_(kReadBuffer) {}

Status Wire::wait(short events, MonoTime deadline, bool use_inactivity) {
  for (;;) {
    int timeout = 0;
    if (use_inactivity) {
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
    if (errno != EINTR) return errorf("http: poll: %s", errno_message(errno));
  }
}

Result<size_t> Wire::recv_some(MonoTime deadline, bool use_inactivity, bool wait_first) {
  if (end_ == buf_.size()) {
    if (beg_ > 0) {
      std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
      end_ -= beg_;
      beg_ = 0;
    } else {
      const size_t cap = max_header_bytes_ + kReadBuffer;
      if (buf_.size() >= cap) return Error(ErrHeaderTooLarge);
      buf_.resize(std::min(cap, buf_.size() * 2));
    }
  }
  // Right after an answer the next request is rarely there yet: waiting
  // first saves the read that would only say so.
  if (wait_first) PLM_TRY(wait(POLLIN, deadline, use_inactivity));
  for (;;) {
    const ssize_t n = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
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
    return errorf("http: read: %s", errno_message(errno));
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
      return errorf("http: write: %s", errno_message(errno));
    }
    size_t left = static_cast<size_t>(n);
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

// Wire: the socket of one connection as its exchanges use it.
//
// It holds the bytes received and not yet consumed, so pipelined requests
// and body bytes that arrived with a header are kept for the next reader.
// The socket is non-blocking; every read and write that must wait polls
// against the deadline the exchange set (or, once the deadlines were
// lifted, against the inactivity timeout), so timeouts are exact without
// timers.
//
// The buffer is allocated at the first read with the initial size and
// doubles while a request header fills it, up to the header limit and one
// initial size beyond it; a body is read in pieces of up to 64 KiB. Idle
// connections are the many, so release() gives a large buffer back between
// requests. What a header grows beyond the initial size is drawn from the
// server's HeaderBudget, so that many connections sending large headers
// slowly hold a bounded total, not one header limit each.
//
// A Wire belongs to the thread that serves its connection. It does not own
// the descriptor.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/base/time.hpp"

namespace pellomar::platform::http::detail {

inline constexpr Sentinel ErrHeaderTooLarge{"http: request header too large"};
// The server's header memory is spent: the header could grow no further.
inline constexpr Sentinel ErrHeaderMemory{"http: header memory exhausted"};

// The bytes header buffers of all connections hold beyond their initial
// size, and the most they may. Shared by the connections' threads.
struct HeaderBudget {
  std::atomic<size_t> used{0};
  size_t max = 0;  // 0: no bound
};

// The reads of a body: large enough that an upload of gigabytes takes few
// system calls.
inline constexpr size_t kBodyReadSize = 64 * 1024;

// The timeout argument of poll() for `d`, rounded up to whole milliseconds.
int poll_timeout_ms(Duration d);

class Wire {
 public:
  // `budget` may be null (no bound on the total); it must outlive the Wire.
  Wire(int fd, size_t initial_buffer, size_t max_header_bytes, HeaderBudget* budget = nullptr);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Receives more bytes behind the held ones; 0 at the peer's end of
  // stream. Waits until `deadline`, or with `use_inactivity` for as long
  // as the inactivity timeout passes without a byte; `wait_first` polls
  // before the first read. ErrHeaderTooLarge when the buffer is full at
  // its limit, ErrHeaderMemory when the budget cannot pay for its growth.
  Result<size_t> recv_some(base::MonoTime deadline, bool use_inactivity, bool wait_first = false);
  // Sends all of `iov` (which it advances), bound by write_deadline or,
  // when lifted, by the inactivity timeout.
  Status send_all(iovec* iov, int count);
  // Makes room for reads of at least `n` bytes (a body being read).
  void reserve(size_t n);
  // Frees a buffer grown past the initial size once nothing is held.
  void release();
  // Frees the buffer, whatever its size, once nothing is held: a parked
  // idle connection holds only its socket.
  void release_all();

  char* data() { return buf_.get() + beg_; }
  size_t avail() const { return end_ - beg_; }
  // Free space behind the held bytes.
  size_t room() const { return cap_ - end_; }
  void consume(size_t n) {
    beg_ += n;
    if (beg_ == end_) beg_ = end_ = 0;
  }

  // The deadlines of the exchange in progress.
  base::MonoTime read_deadline{};
  base::MonoTime write_deadline{};
  bool lifted = false;
  Duration inactivity{};

 private:
  Status wait(short events, base::MonoTime deadline, bool use_inactivity);

  void resize(size_t n);
  // Gives back what this buffer drew from the budget.
  void refund();

  int fd_;
  size_t initial_;
  size_t max_header_bytes_;
  HeaderBudget* budget_;
  size_t charged_ = 0;           // drawn from budget_ for header growth
  std::unique_ptr<char[]> buf_;  // uninitialised: untouched pages cost nothing
  size_t cap_ = 0;
  size_t beg_ = 0;
  size_t end_ = 0;
};

}  // namespace pellomar::platform::http::detail

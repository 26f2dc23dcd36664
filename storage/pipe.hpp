// Pipe: a bounded in-memory channel from one producer thread to one
// consumer thread, for backends whose client pushes a download into a
// Writer while the caller wants to pull it from a Reader.
//
// write() blocks while `capacity` bytes wait unread and fails with
// ErrClosedPipe once the reader has gone; read() blocks until bytes come,
// then returns them, and after close_write() returns the writer's error
// (or 0 for a clean end). Safe for exactly one writer and one reader thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/io/io.hpp"

namespace pellomar::agent::storage {

inline constexpr Sentinel ErrClosedPipe{"io: read/write on closed pipe"};

class Pipe {
 public:
  explicit Pipe(size_t capacity = 1 << 20) : cap_(capacity) {}

  Status write(std::string_view data);
  // Ends the stream; `st` failed it.
  void close_write(Status st);
  Result<size_t> read(char* buf, size_t n);
  void close_read();

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  size_t off_ = 0;
  bool writer_done_ = false;
  std::optional<Error> writer_err_;
  bool reader_done_ = false;
};

}  // namespace pellomar::agent::storage

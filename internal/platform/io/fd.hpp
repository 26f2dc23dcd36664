// FdReader and FdWriter: a Reader over a file descriptor and a Writer to one
// (a pipe to a child process, a file, a socket in blocking mode).
//
// Calls interrupted by a signal are retried, a short write continues where
// it stopped, and a failure reads "read <name>: <errno text>" or "write
// <name>: <errno text>", `name` being what the caller calls the descriptor
// ("pipe", a path). A borrowed descriptor stays open and the caller's; an
// owned one is closed by close() or the destructor. Reads see the end of
// the stream as 0 and nothing else. Neither object is safe for concurrent
// use; they add no buffering of their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::io {

enum class FdMode { kBorrow, kOwn };

class FdReader final : public Reader {
 public:
  FdReader(int fd, std::string name, FdMode mode = FdMode::kBorrow);
  ~FdReader() override;
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  Result<size_t> read(char* buf, size_t n) override;
  // The descriptor, for waiting on it with poll(2) before a read.
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string name_;
  FdMode mode_;
};

class FdWriter final : public Writer {
 public:
  FdWriter(int fd, std::string name, FdMode mode = FdMode::kBorrow);
  ~FdWriter() override;
  FdWriter(const FdWriter&) = delete;
  FdWriter& operator=(const FdWriter&) = delete;

  Status write(std::string_view data) override;
  // Closes an owned descriptor, reporting what close(2) says (a file system
  // may only tell of a failed write then); later writes fail. Does nothing
  // to a borrowed one.
  Status close() override;

 private:
  int fd_;
  std::string name_;
  FdMode mode_;
};

}  // namespace pellomar::platform::io

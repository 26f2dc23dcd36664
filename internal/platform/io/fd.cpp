/*
 * Turns read(2), write(2) and close(2) into Result and Status values, with one helper wording the
 * failures. In the writer a negative descriptor marks the closed state, which write(), close() and
 * the destructor all test.
 */
#include "internal/platform/io/fd.hpp"

#include <unistd.h>

#include <cerrno>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::platform::io {

namespace {

// `err` is a copy taken at the call, so the formatting here can't disturb the errno being
// reported.
Error sys_error(const char* verb, const std::string& name, int err) {
  return base::errno_error(base::strf("%s %s", verb, name), err);
}

}  // namespace

FdReader::FdReader(int fd, std::string name, FdMode mode) : fd_(fd), name_(std::move(name)), mode_(mode) {}

FdReader::~FdReader() {
  if (mode_ == FdMode::kOwn && fd_ >= 0) ::close(fd_);
}

Result<size_t> FdReader::read(char* buf, size_t n) {
  // An empty request gets 0 without a system call, so this 0 says nothing about the end of the
  // stream.
  if (n == 0) return size_t{0};
  for (;;) {
    const ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<size_t>(k);
    if (errno != EINTR) return sys_error("read", name_, errno);
  }
}

FdWriter::FdWriter(int fd, std::string name, FdMode mode) : fd_(fd), name_(std::move(name)), mode_(mode) {}

FdWriter::~FdWriter() {
  if (mode_ == FdMode::kOwn && fd_ >= 0) ::close(fd_);
}

Status FdWriter::write(std::string_view data) {
  if (fd_ < 0) return errorf("write %s: closed", name_);
  while (!data.empty()) {
    const ssize_t k = ::write(fd_, data.data(), data.size());
    if (k < 0) {
      if (errno == EINTR) continue;
      return sys_error("write", name_, errno);
    }
    // When 3 of 10 bytes went out, the next pass offers the other 7.
    data.remove_prefix(static_cast<size_t>(k));
  }
  return Status();
}

Status FdWriter::close() {
  if (mode_ != FdMode::kOwn || fd_ < 0) return Status();
  const int fd = fd_;
  // Cleared before close(2), so the destructor can't close a number that another open has been
  // given since.
  fd_ = -1;
  // The descriptor is gone even when close(2) fails (also on EINTR, on
  // Linux), so it is never retried.
  if (::close(fd) != 0) return sys_error("close", name_, errno);
  return Status();
}

}  // namespace pellomar::platform::io

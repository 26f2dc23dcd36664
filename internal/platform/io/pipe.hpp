// Pipe: a bounded in-memory pipe between two threads, the way a stream
// produced on one task (an encrypting copy of a dump) becomes the body that
// another task (an HTTP request) reads.
//
// The writer side blocks while `capacity` bytes wait unread; the reader side
// blocks while nothing waits. Either side ends the exchange for both:
//   close_write()        the reader gets the rest, then the end (0)
//   close_write(err)     the reader gets the rest, then `err`
//   close_read()         every later or waiting write fails with
//                        ErrPipeClosed, so the producer stops
// A close after the first of its side does nothing. writer() and reader()
// are views of one Pipe, which must outlive them; each side is used by one
// thread, the two sides by two threads at once.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::io {

inline constexpr Sentinel ErrPipeClosed{"write on a pipe whose reader is gone"};

class Pipe {
 public:
  explicit Pipe(size_t capacity = size_t{1} << 20);
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  Status write(std::string_view data);
  Result<size_t> read(char* buf, size_t n);
  void close_write(std::optional<Error> err = std::nullopt);
  void close_read();

  Writer& writer() { return writer_; }
  Reader& reader() { return reader_; }

 private:
  class WriteSide final : public Writer {
   public:
    explicit WriteSide(Pipe& p) : p_(p) {}
    Status write(std::string_view data) override { return p_.write(data); }
    Status close() override {
      p_.close_write();
      return Status();
    }

   private:
    Pipe& p_;
  };
  class ReadSide final : public Reader {
   public:
    explicit ReadSide(Pipe& p) : p_(p) {}
    Result<size_t> read(char* buf, size_t n) override { return p_.read(buf, n); }

   private:
    Pipe& p_;
  };

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string buf_;  // guarded by mu_; unread bytes from pos_ on
  size_t pos_ = 0;   // guarded by mu_
  bool write_closed_ = false;
  bool read_closed_ = false;
  std::optional<Error> write_err_;  // guarded by mu_
  WriteSide writer_{*this};
  ReadSide reader_{*this};
};

}  // namespace pellomar::platform::io

// dumpSource: the bytes of a dump's text through one buffer of fixed size,
// looked at in place, for scanners that walk many gigabytes byte by byte
// and must not copy them.
//
// window() is what is buffered from the current position on; consume()
// moves past bytes of it. fill(n) makes at least n bytes buffered unless
// the stream ends first; more() refills an empty window. A failure of the
// reader is kept and returned once the bytes read before it are used up,
// so a scanner sees every byte that came before a damaged part and then
// the error, never a quiet end. Not safe for concurrent use; the reader
// must outlive the source.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::agent::rowcount {

class dumpSource {
 public:
  dumpSource(Reader& src, size_t capacity);

  size_t capacity() const { return cap_; }
  std::string_view window() const { return {buf_.get() + pos_, end_ - pos_}; }
  void consume(size_t n) { pos_ += n < end_ - pos_ ? n : end_ - pos_; }

  // True when the window holds at least one byte afterwards; false at the
  // end; the reader's error once nothing before it is left.
  Result<bool> fill(size_t n);
  Result<bool> more() { return end_ > pos_ ? Result<bool>(true) : fill(1); }

  // One line: appends at most `keep` of its bytes to `line` (its line feed
  // included), passes over the rest.
  struct lineRead {
    bool any = false;  // a line was there (else the input had ended)
    bool cut = false;  // it was longer than `keep`
    bool eof = false;  // no line feed ended it: the input ended
  };
  Result<lineRead> readLine(std::string& line, size_t keep);

 private:
  Reader& src_;
  std::unique_ptr<char[]> buf_;
  size_t cap_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::optional<Error> err_;
};

}  // namespace pellomar::agent::rowcount

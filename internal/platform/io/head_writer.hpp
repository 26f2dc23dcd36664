// HeadWriter: the counterpart of TailWriter (io.hpp), apart so that the
// many users of io.hpp do not rebuild for it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/platform/io/io.hpp"

namespace pellomar::platform::io {

// A Writer that keeps only the first `limit` bytes written to it and drops
// the rest (a peer's answer read up to a cap: it is cut, then fails to
// parse, rather than held whole).
class HeadWriter final : public Writer {
 public:
  explicit HeadWriter(size_t limit) : limit_(limit) {}
  Status write(std::string_view data) override {
    if (out_.size() < limit_) out_.append(data.substr(0, limit_ - out_.size()));
    return Status();
  }
  std::string& str() { return out_; }

 private:
  size_t limit_;
  std::string out_;
};

}  // namespace pellomar::platform::io

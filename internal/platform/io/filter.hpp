// Filter: one stage of a streaming chain (compress, encrypt, count, hash).
//
// A filter takes input bytes in process() and writes what it makes of them
// into `out`, the next stage; finish() tells it the input has ended, so it
// writes what it still holds (a last chunk, a trailer). A pass-through stage
// forwards its input unchanged and keeps a result (a count, a digest) to be
// read after finish(). The input view is valid only during the call, and so
// is every view a filter hands to `out`: a stage that needs bytes later
// copies them into a buffer of its own, which it keeps bounded.
//
// A filter never closes `out`. After finish() has been called, process()
// fails and finish() does nothing and succeeds. A filter that sees `out`
// fail may keep that error for every later call. Filters are not safe for
// concurrent use; separate filters are independent.
//
// FilterWriter drives one filter as a Writer; Pipeline (pipeline.hpp) drives
// a chain of them into a final Writer.
#pragma once

#include <memory>
#include <string_view>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::io {

class Filter {
 public:
  virtual ~Filter() = default;
  virtual Status process(std::string_view in, Writer& out) = 0;
  virtual Status finish(Writer& out) = 0;
};

// A Writer whose bytes go through `filter` into `dst`: write() is process(),
// close() is finish(); `dst` (which must outlive this) is not closed. The
// filter's own answers come back unchanged, so the writer behaves as the
// filter does after a failure or after close().
class FilterWriter final : public Writer {
 public:
  FilterWriter(std::unique_ptr<Filter> filter, Writer& dst) : filter_(std::move(filter)), dst_(dst) {}

  Status write(std::string_view data) override { return filter_->process(data, dst_); }
  Status close() override { return filter_->finish(dst_); }

 private:
  std::unique_ptr<Filter> filter_;
  Writer& dst_;
};

}  // namespace pellomar::platform::io

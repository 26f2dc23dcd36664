// ParallelFilter: a stage that runs a compressor on worker threads for a
// format whose streams may follow one another (gzip members, zstd frames).
// The input is cut into blocks of `block_size` bytes; each block becomes a
// whole stream of its own, made by a fresh filter from `make` on one of
// `workers` threads; the streams are written to `out` in input order, on
// the caller's thread, so the output is one valid multi-member stream
// whatever the workers' timing.
//
// Memory stays bounded: at most workers + 1 blocks are out at once (being
// compressed or waiting for their turn to be written), each with its input
// and its output; process() waits for the oldest block when that many are
// out, writing what is done meanwhile. A failure of `make`, of a block's
// filter or of `out` is kept and returned by every later call; the
// workers are stopped and joined by the destructor. Follows the Filter
// contract (filter.hpp); used by one thread at a time.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/base/error.hpp"
#include "internal/platform/io/filter.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::platform::io {

class ParallelFilter final : public Filter {
 public:
  using Factory = std::function<Result<std::unique_ptr<Filter>>()>;

  // `workers` at least 1 and `block_size` at least 1 (smaller values are
  // raised to that).
  ParallelFilter(Factory make, int workers, size_t block_size);
  ~ParallelFilter() override;
  ParallelFilter(const ParallelFilter&) = delete;
  ParallelFilter& operator=(const ParallelFilter&) = delete;

  Status process(std::string_view in, Writer& out) override;
  Status finish(Writer& out) override;

  // The most blocks that were out at once so far.
  size_t peak_blocks() const;

 private:
  struct Block {
    std::string in;
    std::string out;
    bool taken = false;
    bool done = false;
    std::optional<Error> err;
  };

  void work();
  // Hands the current block to the workers, waiting while too many are out.
  Status submit(Writer& out);
  // Writes the finished blocks at the front; with `all`, waits for every
  // block.
  Status drain(Writer& out, bool all);
  Status fail(Error e);

  const Factory make_;
  const size_t block_size_;
  const size_t limit_;
  std::string filling_;
  bool any_ = false;  // a block was handed over
  bool finished_ = false;
  std::optional<Error> err_;

  mutable std::mutex mu_;
  std::condition_variable work_ready_, block_done_;
  std::deque<std::shared_ptr<Block>> blocks_;  // guarded by mu_, in input order
  size_t peak_ = 0;                            // guarded by mu_
  bool stop_ = false;                          // guarded by mu_
  std::vector<std::jthread> workers_;          // last: started once the rest is built
};

}  // namespace pellomar::platform::io

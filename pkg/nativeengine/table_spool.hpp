// One table's place in a parallel data copy: the worker that copies the
// table writes into it, and the dump's main thread drains it onto the dump
// when the table's turn comes (at once for the table at the head, which is
// then streamed while it is still being copied).
//
// Bytes wait in memory up to a per-table limit and a budget shared by all
// tables, then in an anonymous spool file in a private directory, so memory
// stays flat however far the workers run ahead, and nothing of a table's
// rows is left on disk once the process ends, however it ends.
//
// Thread safety: one writer thread (write, flush, finish) and one reader
// thread (drainTo) at a time; wake() from any thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "internal/platform/base/context.hpp"
#include "internal/platform/base/error.hpp"
#include "internal/platform/io/io.hpp"

namespace pellomar::pkg::nativeengine {

// Memory that all tables of one dump may hold at once.
class SpoolBudget {
 public:
  explicit SpoolBudget(int64_t limit) : limit_(limit) {}
  bool take(int64_t n);
  void give(int64_t n) { used_.fetch_sub(n); }
  // Bytes that went to spool files rather than memory.
  std::atomic<int64_t> spooledBytes{0};

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
};

// An unnamed file for spooled bytes in `dir`: O_TMPFILE where the file
// system has it, else a "pellomar-tbl-" name created exclusively, owner
// only, and unlinked at once.
Result<int> openSpoolFile(const std::string& dir);

class TableSpool final : public platform::io::Writer {
 public:
  static constexpr size_t kChunk = size_t{1} << 20;
  static constexpr size_t kMemoryLimit = size_t{4} << 20;

  TableSpool(std::string dir, SpoolBudget& budget, size_t memoryLimit = kMemoryLimit);
  ~TableSpool() override;
  TableSpool(const TableSpool&) = delete;
  TableSpool& operator=(const TableSpool&) = delete;

  // Writer side.
  Status write(std::string_view data) override;
  // Ends the table: what is still buffered is handed over, then `result`
  // (the copy's outcome, or a hand-over failure) is what drainTo returns.
  void finish(Status result, int64_t bytes);

  // Reader side: every byte in order onto `out`, waiting for more while
  // the table is still copying. The table's own result once all is out;
  // `writerError` is set when `out` failed (its error is returned), and
  // the context's error when it ended the wait.
  Status drainTo(const Context& ctx, platform::io::Writer& out, bool& writerError);
  int64_t bytes() const { return bytes_; }
  void wake();

 private:
  Status handOver(std::string& chunk);

  const std::string dir_;
  SpoolBudget& budget_;
  const size_t memoryLimit_;
  std::string pending_;  // the writer's own, not yet handed over

  std::mutex mu_;
  std::condition_variable cv_;
  std::string mem_;
  int fd_ = -1;
  int64_t readOff_ = 0, writeOff_ = 0;
  bool done_ = false;
  std::optional<Error> result_;
  int64_t bytes_ = 0;
};

}  // namespace pellomar::pkg::nativeengine

/*
 * Carries a table's bytes from the copying thread to the dumping thread. The writer gathers them
 * in pending_, which needs no lock, and handOver moves a full chunk under mu_ into mem_ or the
 * spool file. drainTo takes memory first, then the file, and sleeps on cv_ when both are empty.
 * finish must follow the last write: it passes on the remainder and sets done_, without which the
 * reader would keep waiting.
 */
#include "pkg/nativeengine/table_spool.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/base/errno_text.hpp"
#include "internal/platform/base/format.hpp"

namespace pellomar::pkg::nativeengine {

namespace {

// Turns 12 bytes into 24 lowercase hex digits. A short read from getrandom continues where it
// stopped.
std::string randomHex() {
  unsigned char b[12];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    // High half first: the byte 0x3f becomes "3", then "f".
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// pwrite may store fewer bytes than asked, so pointer, count and offset move on together until
// nothing is left. The explicit offset leaves the descriptor's own file position out of play.
Status writeAll(int fd, const char* p, size_t n, int64_t off) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, off);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errorf("write spool file: %s", platform::base::errno_text(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return Status();
}

}  // namespace

// Reserves all of n or nothing. When another thread changes used_ in between, the failed exchange
// reloads cur and the limit is tested again. With a limit of 10 and 6 in use, take(4) succeeds and
// a following take(1) fails.
bool SpoolBudget::take(int64_t n) {
  int64_t cur = used_.load();
  while (cur + n <= limit_) {
    if (used_.compare_exchange_weak(cur, cur + n)) return true;
  }
  return false;
}

Result<int> openSpoolFile(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // These three codes can mean that O_TMPFILE is not supported here, so the named file is tried.
  // Others, such as a missing directory, are returned at once.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return errorf("%s: %s", dir, platform::base::errno_text(errno));
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    const std::string path = dir + "/pellomar-tbl-" + randomHex() + ".sql";
    fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::unlink(path.c_str());
      return fd;
    }
    if (errno != EEXIST) return errorf("%s: %s", path, platform::base::errno_text(errno));
  }
  return errorf("%s: no unused spool file name", dir);
}

TableSpool::TableSpool(std::string dir, SpoolBudget& budget, size_t memoryLimit)
    : dir_(std::move(dir)), budget_(budget), memoryLimit_(memoryLimit) {}

// Memory that was never drained goes back to the shared budget, or the other tables would lose
// that share. Closing the descriptor frees the unlinked file.
TableSpool::~TableSpool() {
  budget_.give(static_cast<int64_t>(mem_.size()));
  if (fd_ >= 0) ::close(fd_);
}

Status TableSpool::write(std::string_view data) {
  pending_.append(data);
  if (pending_.size() < kChunk) return Status();
  return handOver(pending_);
}

// The budget is asked last in the condition below, because a successful take reserves memory. The
// chunk is cleared only after it has been stored.
Status TableSpool::handOver(std::string& chunk) {
  if (chunk.empty()) return Status();
  const auto n = static_cast<int64_t>(chunk.size());
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Memory only while nothing waits in the file, so the order holds:
    // memory first, then the file.
    if (readOff_ == writeOff_ && mem_.size() + chunk.size() <= memoryLimit_ && budget_.take(n)) {
      mem_.append(chunk);
    } else {
      if (fd_ < 0) {
        auto fd = openSpoolFile(dir_);
        if (!fd.ok()) return errorf("create temp file: %w", fd.error());
        fd_ = *fd;
      }
      PLM_TRY(writeAll(fd_, chunk.data(), chunk.size(), writeOff_));
      // Moves on after the whole chunk is written, so the reader never sees part of a failed
      // write.
      writeOff_ += n;
      budget_.spooledBytes.fetch_add(n);
    }
  }
  chunk.clear();
  cv_.notify_all();
  return Status();
}

void TableSpool::finish(Status result, int64_t bytes) {
  // Runs before the lock below, since handOver takes mu_ itself and the mutex is not recursive.
  Status handed = handOver(pending_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    bytes_ = bytes;
    if (!result.ok()) {
      result_ = result.error();
    } else if (!handed.ok()) {
      result_ = handed.error();
    }
  }
  cv_.notify_all();
}

// The reader holds mu_ from its context check until it sleeps. Passing through the lock first
// keeps the notification from falling into that gap and being lost.
void TableSpool::wake() {
  { std::lock_guard<std::mutex> lock(mu_); }
  cv_.notify_all();
}

Status TableSpool::drainTo(const Context& ctx, platform::io::Writer& out, bool& writerError) {
  writerError = false;
  std::string chunk;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        if (!mem_.empty() || readOff_ < writeOff_) break;
        // Reached only when memory and file are both empty, so the table's result comes after its
        // last byte.
        if (done_) return result_ ? Status(*result_) : Status();
        if (Status st = ctx.err(); !st.ok()) return st;
        if (ctx.has_deadline()) {
          cv_.wait_until(lock, ctx.deadline());
        } else {
          cv_.wait(lock);
        }
      }
      if (!mem_.empty()) {
        // Takes everything in memory at once and returns its share to the budget before the bytes
        // are written out.
        chunk.swap(mem_);
        mem_.clear();
        budget_.give(static_cast<int64_t>(chunk.size()));
      } else {
        const int64_t n = std::min<int64_t>(writeOff_ - readOff_, static_cast<int64_t>(kChunk));
        chunk.resize(static_cast<size_t>(n));
        int64_t got = 0;
        while (got < n) {
          const ssize_t r = ::pread(fd_, chunk.data() + got, static_cast<size_t>(n - got), readOff_ + got);
          if (r < 0 && errno == EINTR) continue;
          // End of file before n bytes is reported as EIO, as errno is not set in that case.
          if (r <= 0) return errorf("read spool file: %s", platform::base::errno_text(r < 0 ? errno : EIO));
          got += r;
        }
        readOff_ += n;
        if (readOff_ == writeOff_) {
          // All read: the file starts over, so a long table needs no more
          // disk than the lead its copy has over the dump.
          readOff_ = writeOff_ = 0;
          (void)::ftruncate(fd_, 0);
        }
      }
    }
    // Written without the lock, so a slow dump does not block the copying thread.
    if (Status st = out.write(chunk); !st.ok()) {
      writerError = true;
      return st;
    }
    chunk.clear();
  }
}

}  // namespace pellomar::pkg::nativeengine
